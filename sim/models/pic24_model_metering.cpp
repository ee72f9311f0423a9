// The metering requests of the simulated PIC24: current bursts of the
// converter and captures of the mains detectors.
#include <cmath>
#include <cstdlib>

#include "frame.h"
#include "models/metering_model.h"
#include "models/pic24_model.h"

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
// One count is 3.3/4.096, about 0.806 mV. Results are clamped to 0..kFullScale, with 0 mV mapped
// to kMidScale.
constexpr double kMillivoltsPerCount = 3.3 / 4.096;
constexpr int kMidScale = 2048;
constexpr int kFullScale = 4095;

// Splits "L1:a:b:..." into the phase index and the fields after it.
bool split_phase(const std::string &text, int *phase, std::vector<std::string> *fields) {
  // Only "L1" to "L3" are accepted, giving phase indexes 0 to 2.
  if (text.size() < 2 || text[0] != 'L' || text[1] < '1' || text[1] > '3') return false;
  *phase = text[1] - '1';
  fields->clear();
  size_t at = 2;
  // Each field must start with ':'. For example, "L2:5:0.1" gives phase 1 and fields {"5","0.1"}.
  // "L1" alone gives no fields, and "L1:" gives one empty field, which parse_number rejects.
  while (at < text.size()) {
    if (text[at] != ':') return false;
    const size_t next = text.find(':', at + 1);
    fields->push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next == std::string::npos ? text.size() : next;
  }
  return true;
}

bool parse_number(const std::string &text, double *out) {
  char *end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  // strtod must consume the whole text. Empty text and non-finite results such as inf or nan are
  // rejected.
  return !text.empty() && *end == '\0' && std::isfinite(*out);
}

}  // namespace

uint16_t MeteringModel::convert(double millivolts) {
  // Worked example: 100 mV is 2048 + 124.1, which rounds to 2172. Large positive or negative
  // inputs clamp to 4095 or 0.
  const long counts = std::lround(kMidScale + millivolts / kMillivoltsPerCount);
  return static_cast<uint16_t>(counts < 0 ? 0 : counts > kFullScale ? kFullScale : counts);
}

void MeteringModel::take_burst() {
  for (int p = 0; p < kPhases; ++p) {
    const PhaseCurrent &c = currents_[static_cast<size_t>(p)];
    // The standard deviation must be positive, so 1.0 is used when noise is off. The distribution
    // is then never sampled.
    std::normal_distribution<double> noise(0.0, c.noise_mv > 0 ? c.noise_mv : 1.0);
    for (int i = 0; i < kSamplesPerPhase; ++i) {
      double value = c.amplitude_mv * std::sin(2 * kPi * c.frequency_hz * i / kSamplesPerSecond + c.phase_rad) +
                     c.offset_mv;
      if (c.noise_mv > 0) value += noise(noise_source_);
      // The burst is laid out phase by phase, with phase p's samples starting at
      // p*kSamplesPerPhase.
      burst_[static_cast<size_t>(p * kSamplesPerPhase + i)] = convert(value);
    }
  }
}

std::vector<uint8_t> MeteringModel::burst_bytes() const {
  // Two bytes per sample, each written by put_le16 in burst order.
  std::vector<uint8_t> bytes(burst_.size() * 2);
  for (size_t i = 0; i < burst_.size(); ++i) pic24::put_le16(&bytes[2 * i], burst_[i]);
  return bytes;
}

void MeteringModel::take_capture() {
  for (int i = 0; i < kCaptureSamples; ++i) {
    uint8_t byte = 0;
    for (int p = 0; p < kPhases; ++p) {
      const MainsPhase &m = mains_[static_cast<size_t>(p)];
      // A StuckHigh input is active on every sample and an Absent input on none; a Wave input is
      // computed below.
      bool active = m.input == MainsPhase::Input::StuckHigh;
      if (m.input == MainsPhase::Input::Wave) {
        // Active during the half period before each falling edge.
        const double period = kCaptureSamplesPerSecond / m.frequency_hz;
        // The double fmod keeps the result in [0, period) even before the edge. For example, with
        // period 100 and edge 30, sample 10 gives 80 (active), sample 30 gives 0 (inactive) and
        // sample 80 gives 50 (active).
        const double since_edge = std::fmod(std::fmod(i - m.falling_edge, period) + period, period);
        active = since_edge >= period / 2;
      }
      // Each active phase sets its own bit from kMainsMasks in the sample byte.
      if (active) byte |= kMainsMasks[p];
    }
    capture_[static_cast<size_t>(i)] = byte;
  }
}

bool parse_phase_current(const std::string &text, int *phase, PhaseCurrent *current) {
  std::vector<std::string> fields;
  // Up to five numbers, in the order amplitude, phase, frequency, offset and noise. Fields left
  // out keep PhaseCurrent's defaults.
  if (!split_phase(text, phase, &fields) || fields.empty() || fields.size() > 5) return false;
  PhaseCurrent parsed;
  double *targets[] = {&parsed.amplitude_mv, &parsed.phase_rad, &parsed.frequency_hz, &parsed.offset_mv,
                       &parsed.noise_mv};
  for (size_t i = 0; i < fields.size(); ++i)
    if (!parse_number(fields[i], targets[i])) return false;
  // *current is written only after every check passes.
  if (parsed.frequency_hz <= 0 || parsed.noise_mv < 0) return false;
  *current = parsed;
  return true;
}

bool parse_mains_phase(const std::string &text, int *phase, MainsPhase *mains) {
  std::vector<std::string> fields;
  if (!split_phase(text, phase, &fields) || fields.empty() || fields.size() > 2) return false;
  MainsPhase parsed;
  // The keyword forms take no further field.
  if (fields[0] == "absent" || fields[0] == "high") {
    if (fields.size() != 1) return false;
    parsed.input = fields[0] == "absent" ? MainsPhase::Input::Absent : MainsPhase::Input::StuckHigh;
  } else {
    double edge = 0;
    // The edge must be a whole, non-negative sample index. An optional second field sets the
    // frequency; otherwise the MainsPhase default is used.
    if (!parse_number(fields[0], &edge) || edge < 0 || edge != std::floor(edge)) return false;
    if (fields.size() == 2 && (!parse_number(fields[1], &parsed.frequency_hz) || parsed.frequency_hz <= 0)) return false;
    parsed.input = MainsPhase::Input::Wave;
    parsed.falling_edge = static_cast<int>(edge);
  }
  *mains = parsed;
  return true;
}

// --- Requests of the firmware ---------------------------------------------------------

void Pic24Model::on_start_measurement(const Message &, Replies &out) {
  // A new burst is computed only here. on_get_current_samples returns the last burst taken.
  metering_.take_burst();
  out.ack();
}

void Pic24Model::on_get_current_samples(const Message &, Replies &out) {
  out.ack();
  out.data(metering_.burst_bytes());
}

void Pic24Model::on_capture_mains(const Message &, Replies &out) {
  // The capture is likewise taken here and only returned by on_get_mains_capture.
  metering_.take_capture();
  out.ack();
}

void Pic24Model::on_get_mains_capture(const Message &, Replies &out) {
  out.ack();
  out.data(metering_.capture());
}

}  // namespace sim
