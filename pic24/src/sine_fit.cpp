// Sine fit of one phase's samples: the least-squares cost of a sine model and
// a downhill-simplex (Nelder-Mead) search. Everything lives on the stack.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "metering_impl.h"

// Sum of squared residuals of amplitude * sin(step * i + phase) + offset over the samples. A
// negative amplitude or step returns DBL_MAX, which keeps the search in the nonnegative region. A
// count of zero or less costs 0.
double sine_cost(const double *params, const void *data) {
  const double amplitude = params[0], step = params[1], phase = params[2], offset = params[3];
  if (amplitude < 0 || step < 0) return DBL_MAX;
  const SineData &samples = *static_cast<const SineData *>(data);
  if (samples.count <= 0) return 0;
  double sum = 0;
  for (int i = 0; i < samples.count; ++i) {
    const double difference = amplitude * std::sin(step * i + phase) + offset - samples.samples[i];
    sum += difference * difference;
  }
  return sum;
}

namespace {

using Point = double[kMaxSimplexDimensions];

// Holds n + 1 vertices x with their costs f. evaluations counts every call of the cost function.
struct Simplex {
  Simplex(int dimensions, const void *cost_data, CostFunction cost_function)
      : n(dimensions), data(cost_data), cost(cost_function) {}
  int n;
  const void *data;
  CostFunction cost;
  long evaluations = 0;
  Point x[kMaxSimplexDimensions + 1];
  double f[kMaxSimplexDimensions + 1];

  double evaluate(const double *point) {
    ++evaluations;
    return cost(point, data);
  }
  void take(int j, const double *point, double value) {
    memcpy(x[j], point, sizeof(double) * static_cast<size_t>(n));
    f[j] = value;
  }
  // Relative spread of the vertex costs: their standard deviation over the
  // absolute value of their mean.
  double spread() const {
    const int vertices = n + 1;
    double s1 = 0, s2 = 0;
    for (int j = 0; j < vertices; ++j) {
      s1 += f[j];
      s2 += f[j] * f[j];
    }
    // Dividing by n uses the n + 1 vertices. For costs 1, 2, 3 with n = 2: s1 = 6, s2 = 14, the
    // variance is (14 - 12) / 2 = 1, and 3 * 1 / 6 gives 0.5.
    return vertices * std::sqrt((s2 - s1 * s1 / vertices) / n) / std::fabs(s1);
  }
  bool all_costs_zero() const {
    for (int j = 0; j <= n; ++j)
      if (f[j] != 0) return false;
    return true;
  }
};

}  // namespace

double nelder_mead_minimize(int n, double *params, const double *steps, const void *data, CostFunction cost,
                            double tolerance, long *evaluations) {
  // An out-of-range n returns DBL_MAX with params untouched.
  if (n < 1 || n > kMaxSimplexDimensions) return DBL_MAX;
  Simplex s(n, data, cost);
  const size_t bytes = sizeof(double) * static_cast<size_t>(n);
  // Vertex j is params shifted by steps[j] along axis j; the last vertex is params itself.
  for (int j = 0; j <= n; ++j) {
    memcpy(s.x[j], params, bytes);
    if (j < n) s.x[j][j] += steps[j];
    s.f[j] = s.evaluate(s.x[j]);
  }

  for (long iteration = 0; iteration < kMaxSimplexIterations; ++iteration) {
    // Lowest, highest and second-highest cost.
    int lo = s.f[0] < s.f[1] ? 0 : 1;
    int hi = 1 - lo;
    // second starts as the lower of the first two costs and is then raised by the scan.
    double second = s.f[lo];
    for (int j = 2; j <= n; ++j) {
      if (s.f[j] < s.f[lo]) lo = j;
      if (s.f[j] > s.f[hi]) {
        second = s.f[hi];
        hi = j;
      } else if (s.f[j] > second) {
        second = s.f[j];
      }
    }

    // Centroid of every vertex except the worst.
    Point m = {};
    for (int j = 0; j <= n; ++j)
      if (j != hi)
        for (int i = 0; i < n; ++i) m[i] += s.x[j][i];
    for (int i = 0; i < n; ++i) m[i] /= n;

    Point trial;
    for (int i = 0; i < n; ++i) trial[i] = 2 * m[i] - s.x[hi][i];  // reflection
    const double reflected = s.evaluate(trial);
    bool contract = true;
    // A reflection better than the worst replaces it. If it also beats the best, an expansion to m
    // + 2(m - x_hi) is tried, and the better of the two is kept.
    if (reflected < s.f[hi]) {
      s.take(hi, trial, reflected);
      if (reflected < s.f[lo]) {
        Point expanded;
        for (int i = 0; i < n; ++i) expanded[i] = 2 * trial[i] - m[i];
        const double value = s.evaluate(expanded);
        if (value < reflected) s.take(hi, expanded, value);
        contract = false;
      } else if (reflected < second) {
        contract = false;
      }
    }
    if (contract) {
      // Contracts halfway between the centroid and the current worst vertex, which may already be
      // the accepted reflection. If that fails, every vertex is halved toward the best.
      for (int i = 0; i < n; ++i) trial[i] = 0.5 * m[i] + 0.5 * s.x[hi][i];
      const double value = s.evaluate(trial);
      if (value < s.f[hi]) {
        s.take(hi, trial, value);
      } else {
        for (int j = 0; j <= n; ++j) {  // shrink toward the lowest vertex
          if (j == lo) continue;
          for (int i = 0; i < n; ++i) s.x[j][i] = (s.x[lo][i] + s.x[j][i]) * 0.5;
          s.f[j] = s.evaluate(s.x[j]);
        }
      }
    }

    // All costs zero: every vertex fits exactly, and the spread is 0 / 0.
    if (tolerance > s.spread() || s.all_costs_zero()) break;
  }

  int best = 0;
  for (int j = 1; j <= n; ++j)
    if (s.f[j] < s.f[best]) best = j;
  // The best vertex is copied back into params, and its cost is returned.
  memcpy(params, s.x[best], bytes);
  if (evaluations) *evaluations = s.evaluations;
  return s.f[best];
}
