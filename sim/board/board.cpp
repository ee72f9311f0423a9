// The board: its configuration, the firmware models and links it is made of,
// and the PIC24's state as tests see and change it.
#include <cerrno>
#include <cstdio>

#include "board/board_impl.h"
#include "wires/vpath.h"

namespace sim {

// --- Impl ----------------------------------------------------------------------

Board::Impl::Impl(const BoardConfig &config)
    : variant(config.variant),
      variant_present(config.variant_present),
      spidev_present(config.spidev_present),
      spidev_bufsiz(config.spidev_bufsiz),
      pic24([&config] {
        // An immediately invoked lambda builds the model's config, so the member can be
        // initialised from the board config inside the initialiser list.
        Pic24ModelConfig model;
        model.has_program = config.pic24_has_program;
        model.loader_version = config.pic24_loader_version;
        model.firmware_version = config.pic24_firmware_version;
        // A non-negative pic24_variant_byte is used as given; -1 derives it from the variant text:
        // one whose first three characters equal kQrv gives 1, any other gives 0.
        model.variant_byte = static_cast<uint8_t>(config.pic24_variant_byte >= 0   ? config.pic24_variant_byte
                                                  : config.variant.compare(0, 3, kQrv) == 0 ? 1
                                                                                            : 0);
        return model;
      }()),
      spi(
          pic24, [this] { toggle_irq_locked(); },
          [this](bool to_device, const uint8_t *bytes, size_t n, bool cut_short) {
            // The link reports frames while the board is already locked, which is why the _locked
            // recorder is used here.
            record_locked(to_device, bytes, n, "spi", cut_short);
          },
          [&config] {
            LinkTiming timing;
            // A negative scale is clamped to 0, the answer-at-once pace, so no negative scale
            // reaches the link.
            timing.scale = config.time_scale < 0 ? 0 : config.time_scale;
            return timing;
          }()),
      i2c_present(config.i2c_present),
      kx(KxModelConfig{config.kx_has_program, config.kx_loader_version, config.kx_firmware_version}),
      i2c([this](bool to_device, const uint8_t *bytes, size_t n) { record_locked(to_device, bytes, n, "i2c"); }) {
  // The KX model is attached at its bus address before any transfer can be served.
  i2c.attach(kKxAddress, kx);
  // Zero means never restart, so the reset information is copied only together with a nonzero
  // restart uptime.
  if (config.pic24_restart_at_uptime) {
    pic24.lifecycle().restart_at_uptime = config.pic24_restart_at_uptime;
    pic24.lifecycle().restart_reset_info = config.pic24_restart_reset_info;
  }
  // Pre-exported pins start at generation 1 with visible_at left at the clock's epoch, so their
  // directories are present at once.
  for (unsigned pin : config.preexported_pins) {
    Pin &p = pins[pin];
    p.exported = true;
    p.generation = 1;
  }
  // The firmware model's qrv flag follows from which IRQ pin the board uses.
  pic24.functions().qrv = irq_pin_locked() == kIrqPinQrv;
  pic24.functions().uart_input.assign(config.pic24_uart_input.begin(), config.pic24_uart_input.end());
  pic24.functions().uart_echo = config.pic24_uart_echo;
}

// Only Root's requests are recorded; any other caller gets -EPERM and the list stays unchanged.
int Board::Impl::record_settimeofday(const timeval &tv) {
  std::lock_guard<std::mutex> lock(mu);
  if (caller != Caller::Root) return -EPERM;
  settimeofday_calls.push_back(tv);
  return 0;
}

void Board::Impl::advance() {
  std::lock_guard<std::mutex> lock(mu);
  advance_locked();
}

std::optional<BoardClock::time_point> Board::Impl::next_event() {
  std::lock_guard<std::mutex> lock(mu);
  return spi.next_event();
}

// --- Board ---------------------------------------------------------------------

Board::Board(BoardConfig config) : impl_(std::make_unique<Impl>(config)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Board::~Board() = default;

namespace {
// Holds the board mutex for the scope of a public call.
using Guard = std::unique_lock<std::mutex>;
}  // namespace

// Runs what has come due first, so a mode switch whose time has passed shows in the mode returned.
unsigned Board::pic24_run_mode() const {
  const Guard lock(impl_->mu);
  impl_->advance_locked();
  return impl_->pic24.run_mode();
}

void Board::set_pic24_has_program(bool has_program) {
  const Guard lock(impl_->mu);
  impl_->pic24.set_has_program(has_program);
}

void Board::set_pic24_ack_all(bool ack_all) {
  const Guard lock(impl_->mu);
  impl_->pic24.set_ack_all(ack_all);
}

// Works on a copy: release_uart_echo moves echoed bytes that have come back by now into the copy's
// received bytes, and the board's own state is left as it is.
Pic24Functions Board::pic24_functions() const {
  const Guard lock(impl_->mu);
  Pic24Functions copy = impl_->pic24.functions();
  release_uart_echo(copy, Pic24Functions::Clock::now());
  return copy;
}

// Unlike pic24_functions, no echo release is applied: only the accepted requests are copied out.
std::vector<Pic24Request> Board::pic24_requests() const {
  const Guard lock(impl_->mu);
  return impl_->pic24.functions().accepted;
}

// change runs with the board mutex held; std::mutex is not recursive, so it must not call any
// Board method that locks.
void Board::update_pic24_functions(const std::function<void(Pic24Functions &)> &change) {
  const Guard lock(impl_->mu);
  change(impl_->pic24.functions());
}

std::vector<timeval> Board::settimeofday_calls() const {
  const Guard lock(impl_->mu);
  return impl_->settimeofday_calls;
}

// Each part is taken under its own lock, so the text is not one atomic snapshot; pic24_run_mode
// also advances the device first.
std::string Board::state_text() const {
  const std::vector<unsigned> pins = exported_pins();
  const std::vector<timeval> times = settimeofday_calls();
  const unsigned mode = pic24_run_mode();
  std::string functions;
  {
    const Guard lock(impl_->mu);
    functions = impl_->pic24.functions_text();
  }
  // Any mode other than kModeProgram is labelled loader.
  std::string text = "run mode " + std::to_string(mode) + (mode == Pic24Model::kModeProgram ? " (program)" : " (loader)");
  text += "\nexported pins:";
  for (unsigned pin : pins) text += " " + std::to_string(pin);
  text += "\n";
  for (const timeval &tv : times) {
    char line[64];
    // snprintf truncates rather than overruns if a line were ever longer than the buffer.
    snprintf(line, sizeof line, "settimeofday %lld.%06ld\n", static_cast<long long>(tv.tv_sec),
             static_cast<long>(tv.tv_usec));
    text += line;
  }
  return text + functions;
}

// Only the metering state changes; the device is not advanced here.
void Board::set_phase_current(int phase, const PhaseCurrent &current) {
  const std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pic24.metering().set_current(phase, current);
}

void Board::set_mains_phase(int phase, const MainsPhase &mains) {
  const std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pic24.metering().set_mains(phase, mains);
}

}  // namespace sim
