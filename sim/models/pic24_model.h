// Firmware model of the main PIC24: run modes, the loader and program
// versions, and the requests it answers. Requests are dispatched through a
// table by opcode; a request whose parameters follow in further messages sets
// the handler for the next message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include "models/pic24_lifecycle.h"

#include "wires/frame_device.h"
#include "models/metering_model.h"
#include "models/pic24_functions.h"

namespace sim {

struct Pic24ModelConfig {
  bool has_program = true;
  uint32_t loader_version = 0x00010203;
  uint32_t firmware_version = 0x00020001;
  uint8_t variant_byte = 0;
  // Device time from the acknowledge of a reset or a start to the new run
  // mode (the host pauses 50 ms and 100 ms before it asks).
  long reset_time_us = 20000;
  long start_time_us = 60000;
};

class Pic24Model : public FrameDevice {
 public:
  static constexpr unsigned kModeLoader = 1;
  static constexpr unsigned kModeProgram = 2;

  explicit Pic24Model(const Pic24ModelConfig &config);

  FrameOutcome receive(const uint8_t *frame, size_t n) override;

  unsigned run_mode() const { return mode_; }
  MeteringModel &metering() { return metering_; }
  void set_has_program(bool has_program) { config_.has_program = has_program; }
  void set_ack_all(bool ack_all) { ack_all_ = ack_all; }
  // The next `count` requests with this opcode are answered with status_byte
  // alone: no data frame follows and the request has no effect.
  void override_status(uint8_t opcode, uint8_t status_byte, int count);
  // The next `count` run-mode replies carry mode_byte.
  void override_run_mode(uint8_t mode_byte, int count);

  // A request (or parameter message) without its CRC.
  struct Message {
    const uint8_t *payload;
    size_t size;
  };
  // Collects the frames of one answer.
  class Replies {
   public:
    void status(uint8_t byte) { data({byte}); }
    void ack();
    void data(Frame payload);  // appends the CRC
    // A change of state that takes effect after_us after this frame.
    void later(long after_us, std::function<void()> effect) { later_.push_back({after_us, std::move(effect)}); }
    std::vector<Frame> take() { return std::move(frames_); }
    std::vector<DeferredEffect> take_later() { return std::move(later_); }

   private:
    std::vector<Frame> frames_;
    std::vector<DeferredEffect> later_;
  };
  using Handler = void (Pic24Model::*)(const Message &, Replies &);

  // Life cycle: RTC, variant byte, uptime, reset info and the flash loader
  // (pic24_model_lifecycle.cpp).
  Pic24Lifecycle &lifecycle() { return lifecycle_; }
  const Pic24Lifecycle &lifecycle() const { return lifecycle_; }
  uint32_t firmware_version() const { return config_.firmware_version; }
  void set_firmware_version(uint32_t version) { config_.firmware_version = version; }
  bool has_program() const { return config_.has_program; }
  uint8_t variant_byte() const { return config_.variant_byte; }
  void set_variant_byte(uint8_t byte) { config_.variant_byte = byte; }
  // The program restarts (as after a watchdog reset) with this reset information.
  void restart_program(int32_t reset_info);

  // Device functions: LEDs, buzzer, UART relay and the simple commands
  // (pic24_model_functions.cpp).
  Pic24Functions &functions() { return functions_; }
  const Pic24Functions &functions() const { return functions_; }
  std::string functions_text() const;  // what the LEDs, buzzer and UART show

 private:
  void on_reset(const Message &, Replies &);
  void on_run_program(const Message &, Replies &);
  void on_get_run_mode(const Message &, Replies &);
  void on_keep_alive(const Message &, Replies &);
  void on_get_version(const Message &, Replies &);
  void on_get_uptime(const Message &, Replies &);
  void on_get_reset_info(const Message &, Replies &);
  void on_get_variant_byte(const Message &, Replies &);
  void on_get_rtc_time(const Message &, Replies &);
  void on_set_rtc_time(const Message &, Replies &);
  void on_rtc_time_parameters(const Message &, Replies &);
  void on_set_rtc_source(const Message &, Replies &);
  void on_rtc_source_parameters(const Message &, Replies &);
  void on_get_rtc_source(const Message &, Replies &);
  void on_start_flash(const Message &, Replies &);
  void on_flash_unit(const Message &, Replies &);
  void finish_flash_run();
  static const std::vector<std::pair<uint8_t, Handler>> &lifecycle_requests();
  // Answers a request (not a parameter message): status override, handler or
  // "invalid command".
  void dispatch(const Message &message, Replies &replies);
  void on_start_measurement(const Message &, Replies &);
  void on_get_current_samples(const Message &, Replies &);
  void on_capture_mains(const Message &, Replies &);
  void on_get_mains_capture(const Message &, Replies &);

  static const std::array<Handler, 256> &handlers();

  static void add_function_handlers(std::array<Handler, 256> &table);
  void on_function_request(const Message &, Replies &);
  void on_function_message(const Message &, Replies &);
  void on_host_ack(const Message &, Replies &);
  void advance_function(Replies &);

  struct Override {
    uint8_t byte;
    int count;
  };

  Pic24ModelConfig config_;
  unsigned mode_ = kModeLoader;
  bool ack_all_ = false;
  Handler next_message_ = nullptr;  // handler of a parameter message that follows a request
  std::map<uint8_t, Override> status_overrides_;
  Override run_mode_override_{0, 0};
  MeteringModel metering_;
  Pic24Lifecycle lifecycle_;
  Pic24Functions functions_;
};

}  // namespace sim
