// The energy meter: configuration, getters and their lock, the integration
// arithmetic with the monotonic clock through the seam, and the meter on a
// real event_base with the simulated board.
#include <gtest/gtest.h>

#include <event2/event.h>
#include <event2/thread.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "metering_fixture.h"

using metering_test::FakeClock;
using metering_test::Sine;
using metering_test::store_amplitudes;
using metering_test::workers_done;

namespace {

constexpr int64_t kSecond = 1000000000;

// An event_base usable from several threads, freed at the end of the test.
struct EventBase {
  EventBase() {
    static const int threads = evthread_use_pthreads();
    EXPECT_EQ(threads, 0);
    base = event_base_new();
    EXPECT_NE(base, nullptr);
  }
  ~EventBase() {
    pic24_stop_metering();
    event_base_free(base);
  }
  int timers() const { return event_base_get_num_events(base, EVENT_BASE_COUNT_ADDED); }
  event_base *base;
};

// Energy-update callbacks: how many, with what argument, from which thread.
struct Updates {
  static inline std::mutex mu;
  static inline std::condition_variable changed;
  static inline int count = 0;
  static inline int failures = 0;
  static inline bool on_caller_thread = false;
  static inline pthread_t caller{};

  static void reset() {
    std::lock_guard<std::mutex> lock(mu);
    count = failures = 0;
    on_caller_thread = false;
    caller = pthread_self();
  }
  static void callback(int failed) {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    failures += failed;
    if (pthread_equal(pthread_self(), caller)) on_caller_thread = true;
    changed.notify_all();
  }
  static bool wait_for(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [n] { return count >= n; });
  }
};

class MeterTest : public metering_test::StandardBoardTest {
 protected:
  void SetUp() override {
    StandardBoardTest::SetUp();
    Updates::reset();
  }
  void TearDown() override {
    // Back to the defaults for the next test.
    EventBase defaults;
    EXPECT_EQ(pic24_set_grid_frequency(defaults.base, 0, 0, 0, nullptr, nullptr), PIC24_OK);
    pic24_stop_metering();
    StandardBoardTest::TearDown();
  }
  // Runs one tick's worker as the event loop would and waits for it.
  void tick() {
    metering_timer_callback(-1, 0, nullptr);
    ASSERT_TRUE(workers_done());
  }
};

// One worker's increment in Wh for a peak amplitude over dt seconds.
double energy_increment(double dt, unsigned volts, double amplitude) {
  const double x = dt * volts * 0.030003000300030006;
  return x * amplitude / 5091.168824543142;
}

}  // namespace

TEST_F(MeterTest, ConfigurationChecks) {
  EventBase loop;
  struct Case {
    uint32_t frequency;
    pic24_status status;
  };
  const Case cases[] = {{0, PIC24_OK}, {50, PIC24_OK}, {99, PIC24_OK}, {49, PIC24_ERR_INVALID_ARG},
                        {100, PIC24_ERR_INVALID_ARG}, {1000, PIC24_ERR_INVALID_ARG}};
  for (const Case &c : cases) {
    EXPECT_EQ(pic24_set_grid_frequency(loop.base, 0, 0, c.frequency, nullptr, nullptr), c.status) << c.frequency;
    if (c.status != PIC24_OK) {
      EXPECT_STREQ(pic24_last_error(), "pic24_set_grid_frequency() failed (grid frequency must be between 50 and 100 Hz\n)");
    }
  }
  EXPECT_EQ(metering_grid_frequency(), 99u);  // the failures left it
  EXPECT_EQ(pic24_set_grid_frequency(loop.base, 0, 0, 0, nullptr, nullptr), PIC24_OK);
  EXPECT_EQ(metering_grid_frequency(), 50u);
  EXPECT_EQ(pic24_set_grid_frequency(nullptr, 0, 0, 0, nullptr, nullptr), PIC24_ERR_INVALID_ARG);
  EXPECT_STREQ(pic24_last_error(), "invalid argument");
}

TEST_F(MeterTest, QrvBoardHasNoMeter) {
  pic24_close();
  board().set_variant("QRV");
  ASSERT_EQ(pic24_open(), PIC24_OK);
  EventBase loop;
  double three[3], one;
  const pic24_status statuses[] = {
      pic24_set_grid_frequency(loop.base, 0, 0, 0, nullptr, nullptr),
      pic24_get_currents(three), pic24_try_get_currents(three), pic24_get_total_current(&one),
      pic24_try_get_total_current(&one), pic24_get_powers(three), pic24_try_get_powers(three),
      pic24_get_total_power(&one), pic24_try_get_total_power(&one), pic24_get_sampled_powers(three),
      pic24_try_get_sampled_powers(three), pic24_get_energies(three), pic24_try_get_energies(three),
      pic24_get_total_energy(&one), pic24_try_get_total_energy(&one), pic24_reset_energies(),
      pic24_try_reset_energies()};
  for (pic24_status status : statuses) EXPECT_EQ(status, PIC24_ERR_UNSUPPORTED);
  EXPECT_STREQ(pic24_last_error(), "unsupported function");
  EXPECT_EQ(loop.timers(), 0);
  EXPECT_TRUE(sent().empty());
  pic24_close();
  board().set_variant("OVR");
  ASSERT_EQ(pic24_open(), PIC24_OK);
}

TEST_F(MeterTest, NullOutputs) {
  for (pic24_status status :
       {pic24_get_currents(nullptr), pic24_try_get_total_current(nullptr), pic24_get_powers(nullptr),
        pic24_try_get_total_power(nullptr), pic24_get_sampled_powers(nullptr), pic24_try_get_energies(nullptr),
        pic24_get_total_energy(nullptr)}) {
    EXPECT_EQ(status, PIC24_ERR_INVALID_ARG);
    EXPECT_STREQ(pic24_last_error(), "invalid argument");
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(MeterTest, CurrentsAndPowersOfTheStoredAmplitudes) {
  EventBase loop;
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 0, 50, nullptr, nullptr), PIC24_OK);  // 230 V
  store_amplitudes(1000, 0, 500);
  double currents[3], powers[3], total_current, total_power;
  ASSERT_EQ(pic24_get_currents(currents), PIC24_OK);
  ASSERT_EQ(pic24_try_get_powers(powers), PIC24_OK);
  ASSERT_EQ(pic24_get_total_current(&total_current), PIC24_OK);
  ASSERT_EQ(pic24_try_get_total_power(&total_power), PIC24_OK);
  EXPECT_EQ(currents[0], 21.215324968093235);
  EXPECT_EQ(currents[1], 0);
  EXPECT_EQ(currents[2], 500 * 0.021215324968093235);
  EXPECT_EQ(powers[0], 4879.524742661444);
  EXPECT_EQ(total_current, 0 + currents[0] + currents[1] + currents[2]);
  EXPECT_EQ(total_power, 0 + powers[0] + powers[1] + powers[2]);
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 110, 50, nullptr, nullptr), PIC24_OK);
  ASSERT_EQ(pic24_get_powers(powers), PIC24_OK);
  EXPECT_EQ(powers[0], 1000 * (110 * 0.021215324968093235));
}

TEST_F(MeterTest, OneTickOfFiveSecondsAt230Volts) {
  EventBase loop;
  FakeClock::install(1000 * kSecond + 123456789);
  pic24_close();  // measurements fail: the held amplitudes are integrated
  store_amplitudes(1000, 0, 0);
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, Updates::callback, nullptr), PIC24_OK);
  FakeClock::now_ns += 5 * kSecond;
  tick();
  EXPECT_EQ(Updates::count, 1);
  EXPECT_EQ(Updates::failures, 1);
  EXPECT_FALSE(Updates::on_caller_thread);
  double energies[3], total;
  ASSERT_EQ(pic24_get_energies(energies), PIC24_OK);
  EXPECT_EQ(energies[0] * 1000, 6.777117698140895);
  EXPECT_EQ(energies[0], 0.006777117698140895);
  EXPECT_EQ(energies[1], 0);
  EXPECT_EQ(energies[2], 0);
  ASSERT_EQ(pic24_try_get_total_energy(&total), PIC24_OK);
  EXPECT_EQ(total, energies[0]);
  // The next tick integrates from the end of this one; a reset zeroes.
  FakeClock::now_ns += 2500000000;
  tick();
  ASSERT_EQ(pic24_get_energies(energies), PIC24_OK);
  EXPECT_EQ(energies[0], (6.777117698140895 + energy_increment(2.5, 230, 1000)) * 0.001);
  ASSERT_EQ(pic24_try_reset_energies(), PIC24_OK);
  ASSERT_EQ(pic24_get_energies(energies), PIC24_OK);
  EXPECT_EQ(energies[0], 0);
}

// A device that stops answering: each tick reports the failure; the last
// currents are integrated while they are held (12 ticks), then nothing more.
TEST_F(MeterTest, FailingMeasurementsStopAccruingAndReportFailure) {
  struct Case {
    const char *name;
    uint8_t refused;  // 0: the device is closed
  };
  const Case cases[] = {{"start refused", CMD_START_MEASUREMENT},
                        {"fetch refused", CMD_GET_CURRENT_SAMPLES},
                        {"device closed", 0}};
  EventBase loop;
  FakeClock::install(0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refused == 0) pic24_close();
    else board().reply_status(c.refused, 0x83, 20);
    store_amplitudes(1000, 400, 0);
    ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, Updates::callback, nullptr), PIC24_OK);
    Updates::reset();
    double expected[2] = {0, 0};
    for (int t = 1; t <= 15; ++t) {
      FakeClock::now_ns += 5 * kSecond;
      tick();
      if (t <= 12) {
        expected[0] += 5 * 230 * 0.030003000300030006 * 1000 / 5091.168824543142;
        expected[1] += 5 * 230 * 0.030003000300030006 * 400 / 5091.168824543142;
      }
    }
    EXPECT_EQ(Updates::count, 15);
    EXPECT_EQ(Updates::failures, 15);
    double energies[3];
    ASSERT_EQ(pic24_get_energies(energies), PIC24_OK);
    EXPECT_EQ(energies[0], expected[0] * 0.001);
    EXPECT_EQ(energies[1], expected[1] * 0.001);
    EXPECT_EQ(energies[2], 0);
    EXPECT_EQ(metering_test::stored_amplitudes(), (std::vector<double>{0, 0, 0}));
    pic24_stop_metering();
    if (c.refused != 0) board().reply_status(c.refused, 0x9E, 0);
  }
}

// A reset starts a new interval: the next tick adds only the time since.
TEST_F(MeterTest, ResetEnergiesRestartsTheInterval) {
  EventBase loop;
  FakeClock::install(0);
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, Updates::callback, nullptr), PIC24_OK);
  pic24_close();  // the measurement fails once: the stored amplitude is held
  store_amplitudes(1000, 0, 0);
  FakeClock::now_ns += 60 * kSecond;
  ASSERT_EQ(pic24_reset_energies(), PIC24_OK);
  FakeClock::now_ns += 5 * kSecond;
  tick();
  double energies[3];
  ASSERT_EQ(pic24_get_energies(energies), PIC24_OK);
  EXPECT_EQ(energies[0], 0.006777117698140895);
}

// The seam's sample wait (20 ms between burst and fetch) holds the worker
// until the test releases it, or half a second at most.
struct SampleWait {
  static inline std::mutex mu;
  static inline std::condition_variable changed;
  static inline bool entered = false;
  static inline std::atomic<bool> released{false};
  static inline const pic24_platform *inner = nullptr;
  static inline pic24_platform table{};

  SampleWait() {
    entered = false;
    released = false;
    inner = &pic24::platform();
    table = *inner;
    table.sleep_us = [](long us) {
      if (us == 20000) {
        std::unique_lock<std::mutex> lock(mu);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::milliseconds(500), [] { return released.load(); });
      }
      return inner->sleep_us(us);
    };
    pic24_platform_install(&table);
  }
  ~SampleWait() { pic24_platform_install(inner); }
  static bool wait_entered() {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [] { return entered; });
  }
  static void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    changed.notify_all();
  }
};

// Stop and close called while a worker waits for its samples return only
// once the worker is done: a context the caller frees after them is never
// touched again (under ASan a use after free otherwise).
TEST_F(MeterTest, StopAndCloseWaitForARunningWorker) {
  struct Case {
    const char *name;
    void (*stop)();
  };
  const Case cases[] = {{"stop", [] { pic24_stop_metering(); }}, {"close", [] { pic24_close(); }}};
  static int *context = nullptr;
  static std::atomic<int> late_calls{0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pic24_open(), PIC24_OK);
    set_current(0, Sine{1000, 50, 0, 0, 0});
    EventBase loop;
    context = new int(0);
    late_calls = 0;
    const pic24_energy_update_callback callback = [](int failed) {
      if (SampleWait::released) ++late_calls;  // released only after stop or close returned
      *context += 1 + failed;
    };
    ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, callback, nullptr), PIC24_OK);
    {
      SampleWait wait;
      metering_timer_callback(-1, 0, nullptr);
      ASSERT_TRUE(SampleWait::wait_entered());
      c.stop();
      EXPECT_EQ(*context, 1);  // one call, a success, before stop or close returned
      delete context;
      SampleWait::release();
      ASSERT_TRUE(workers_done());
    }
    EXPECT_EQ(late_calls, 0);
  }
}

// Stop and close called from the callback or the gate, on the worker, do not
// wait for that worker.
TEST_F(MeterTest, StopAndCloseFromTheWorkerDoNotDeadlock) {
  static std::atomic<int> calls{0};
  const pic24_energy_update_callback close_in_callback = [](int) {
    pic24_close();
    ++calls;
  };
  const pic24_measurement_gate stop_in_gate = [](int, int, unsigned) {
    pic24_stop_metering();
    ++calls;
    return 0;
  };
  EventBase loop;
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, close_in_callback, stop_in_gate), PIC24_OK);
  metering_timer_callback(-1, 0, nullptr);
  ASSERT_TRUE(workers_done());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(pic24_is_open(), 0);
  EXPECT_EQ(loop.timers(), 0);
}

TEST_F(MeterTest, ClosedGateAddsNothing) {
  EventBase loop;
  FakeClock::install(0);
  store_amplitudes(1000, 1000, 1000);
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, Updates::callback, [](int, int, unsigned) { return 0; }),
            PIC24_OK);
  FakeClock::now_ns += 5 * kSecond;
  tick();
  double energy = -1;
  ASSERT_EQ(pic24_get_total_energy(&energy), PIC24_OK);
  EXPECT_EQ(energy, 0);
  EXPECT_TRUE(sent().empty());
}

// Workers that overlap (a measurement longer than the period) integrate
// consecutive intervals: the energy is that of the whole time, once. Two
// workers are held at the meter's lock after their measurement: neither has
// taken its time yet (a time taken before the lock, or stored after it, lets
// one worker integrate an interval that another has already counted); each
// reading then ends one interval of one second.
TEST_F(MeterTest, OverlappingWorkersCountEachIntervalOnce) {
  static std::atomic<int> measured{0};
  const pic24_measurement_gate count_gate = [](int, int, unsigned) { return ++measured, 1; };
  EventBase loop;
  FakeClock::install(0, kSecond);  // every reading one second later
  pic24_close();                   // measurements fail at once
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    store_amplitudes(1000, 0, 0);
    measured = 0;
    ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, Updates::callback, count_gate), PIC24_OK);
    ASSERT_EQ(pthread_mutex_lock(&metering_mutex), 0);
    metering_timer_callback(-1, 0, nullptr);
    metering_timer_callback(-1, 0, nullptr);
    while (measured.load() < 2) std::this_thread::yield();
    const int readings = FakeClock::readings;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // both wait for the lock
    EXPECT_EQ(FakeClock::readings, readings);
    pthread_mutex_unlock(&metering_mutex);
    ASSERT_TRUE(workers_done());
    double energies[3];
    ASSERT_EQ(pic24_get_energies(energies), PIC24_OK);
    EXPECT_EQ(energies[0], (energy_increment(1, 230, 1000) + energy_increment(1, 230, 1000)) * 0.001);
  }
}

TEST_F(MeterTest, TryGettersAreBusyWhileTheMeterIsLocked) {
  store_amplitudes(1000, 0, 0);
  pic24_set_error("before");
  ASSERT_EQ(pthread_mutex_lock(&metering_mutex), 0);
  double three[3] = {-1, -1, -1}, one = -1;
  const pic24_status statuses[] = {pic24_try_get_currents(three),  pic24_try_get_total_current(&one),
                                   pic24_try_get_powers(three),    pic24_try_get_total_power(&one),
                                   pic24_try_get_energies(three),  pic24_try_get_total_energy(&one),
                                   pic24_try_reset_energies()};
  for (pic24_status status : statuses) EXPECT_EQ(status, PIC24_ERR_BUSY);
  EXPECT_STREQ(pic24_last_error(), "before");
  EXPECT_EQ(three[0], -1);
  EXPECT_EQ(one, -1);
  // The blocking form waits for the lock.
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    EXPECT_EQ(pic24_get_currents(three), PIC24_OK);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  pthread_mutex_unlock(&metering_mutex);
  reader.join();
  EXPECT_EQ(three[0], 21.215324968093235);
  // The sampled powers use the device locks, not the meter's.
  ASSERT_EQ(pthread_mutex_lock(&metering_mutex), 0);
  EXPECT_EQ(pic24_try_get_sampled_powers(three), PIC24_OK) << pic24_last_error();
  pthread_mutex_unlock(&metering_mutex);
}

TEST_F(MeterTest, SampledPowersOverOneGridPeriod) {
  EventBase loop;
  set_current(0, Sine{1000, 50, 0.3, 200, 0});
  set_current(2, Sine{1000, 60, 0.3, 0, 0});
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 50, nullptr, nullptr), PIC24_OK);
  double powers[3];
  ASSERT_EQ(pic24_get_sampled_powers(powers), PIC24_OK) << pic24_last_error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"0C 3C 54", "0D BC 51"}));
  // RMS of one period with the offset removed: 1000 / sqrt(2) mV.
  EXPECT_NEAR(powers[0], 4879.5, 5);
  EXPECT_EQ(powers[1], 0);

  // At 60 Hz one period is 53 samples: what follows them does not count.
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 230, 60, nullptr, nullptr), PIC24_OK);
  int32_t samples[kSampleSetSize] = {};
  for (int i = 53; i < kSamplesPerPhase; ++i) samples[i] = 1000;
  phase_rms_powers(samples, powers);
  EXPECT_EQ(powers[0], 0);
  samples[52] = 530;  // mean 10, squares 520^2 + 52 * 10^2
  phase_rms_powers(samples, powers);
  EXPECT_EQ(powers[0], std::sqrt((520.0 * 520 + 52 * 100) / 53) * 0.030003000300030006 * 230);
  ASSERT_EQ(pic24_get_sampled_powers(powers), PIC24_OK);
  EXPECT_NEAR(powers[2], 4879.5, 20);  // 53 samples are not quite one 60 Hz period
}

TEST_F(MeterTest, TimerTimeOutHasLibeventsLayout) {
  // A time-out with microseconds tells a wrong struct timeval layout apart:
  // libevent would see 1 s, and the expiry read back would be far off.
  // libevent's wall-clock view of its timers may be off by a few ms.
  EventBase loop;
  struct event *timer = metering_timer_new(loop.base, [](int, short, void *) {});
  ASSERT_NE(timer, nullptr);
  ASSERT_EQ(metering_timer_add(timer, 1, 500000), 0);
  const long long remaining = metering_timer_remaining_us(timer);
  EXPECT_GT(remaining, 1200000);
  EXPECT_LT(remaining, 1800000);
  EXPECT_EQ(loop.timers(), 1);
  metering_timer_free(timer);
  EXPECT_EQ(loop.timers(), 0);
}

TEST_F(MeterTest, ReconfigurationReplacesTheTimer) {
  EventBase loop;
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 0, 50, nullptr, nullptr), PIC24_OK);
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 1, 0, 60, nullptr, nullptr), PIC24_OK);
  EXPECT_EQ(loop.timers(), 1);  // the first one is freed, not left firing
  pic24_stop_metering();
  EXPECT_EQ(loop.timers(), 0);
  pic24_stop_metering();  // nothing left to free
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 0, 0, 50, nullptr, nullptr), PIC24_OK);
  EXPECT_EQ(pic24_close(), PIC24_OK);
  EXPECT_EQ(loop.timers(), 0);
}

TEST_F(MeterTest, TicksOnARealEventLoop) {
  set_current(0, Sine{1000, 50, 0, 0, 3});
  set_current(1, Sine{500, 50, 2.1, 0, 3});
  EventBase loop;
  ASSERT_EQ(pic24_set_grid_frequency(loop.base, 1, 230, 50, Updates::callback, nullptr), PIC24_OK);
  double previous = 0;
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_EQ(event_base_loop(loop.base, EVLOOP_ONCE), 0);  // one 5-second tick
    ASSERT_TRUE(Updates::wait_for(tick));
    ASSERT_TRUE(workers_done());
    double energies[3], currents[3];
    ASSERT_EQ(pic24_get_energies(energies), PIC24_OK);
    ASSERT_EQ(pic24_get_currents(currents), PIC24_OK);
    EXPECT_NEAR(currents[0], 21.2, 0.2);
    EXPECT_NEAR(currents[1], 10.6, 0.2);
    EXPECT_EQ(currents[2], 0);
    // About 5 s at 4.88 kW: 6.78 Wh per tick on L1.
    EXPECT_NEAR(energies[0] - previous, 0.00678, 0.0005) << tick;
    EXPECT_GT(energies[1], 0);
    previous = energies[0];
  }
  EXPECT_EQ(Updates::failures, 0);
  EXPECT_FALSE(Updates::on_caller_thread);
  EXPECT_EQ(sent().size(), 4u);  // start and fetch per tick
  pic24_stop_metering();
  EXPECT_EQ(loop.timers(), 0);
}
