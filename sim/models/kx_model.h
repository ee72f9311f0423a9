// Firmware model of the KX_PIC24, the I2C slave at 0x77: run modes, loader and
// program versions, uptime and reset information, and the requests it
// answers. Requests are dispatched through a table by opcode; a request whose
// parameters follow in further messages sets the handler for the next one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "clock/board_clock.h"
#include "models/flash_loader.h"
#include "wires/frame_device.h"
#include "models/pic24_model.h"

namespace sim {

constexpr uint16_t kKxAddress = 0x77;

struct KxModelConfig {
  bool has_program = true;
  uint32_t loader_version = 0x00000102;    // 0.1.2
  uint32_t firmware_version = 0x00000800;  // 0.8.0
};

class KxModel : public FrameDevice {
 public:
  static constexpr unsigned kModeLoader = 1;
  static constexpr unsigned kModeProgram = 2;
  static constexpr int32_t kPowerOnReset = 0x0003;   // reset information after power-up
  static constexpr int32_t kSoftwareReset = 0x0040;  // after a reset request
  static constexpr uint32_t kFlashEnd = 0xAC00;      // end of program memory

  explicit KxModel(const KxModelConfig &config);

  FrameOutcome receive(const uint8_t *frame, size_t n) override;

  unsigned run_mode() const { return mode_; }
  void set_has_program(bool has_program) { config_.has_program = has_program; }
  void set_ack_all(bool ack_all) { ack_all_ = ack_all; }
  // After `skip` requests with this opcode, the next `count` ones are answered
  // with status_byte alone: no data reply follows and the request has no effect.
  void override_status(uint8_t opcode, uint8_t status_byte, int count, int skip = 0);
  // The next `count` run-mode replies carry mode_byte.
  void override_run_mode(uint8_t mode_byte, int count);
  // The device restarts on its own (watchdog, brown-out): loader mode, uptime
  // from 0, the given reset information.
  void restart(int32_t reset_info);
  // The next uptime queries are answered with these values, one each.
  void script_uptime(const std::vector<uint32_t> &values) { uptime_script_.assign(values.begin(), values.end()); }

  using Message = Pic24Model::Message;
  using Replies = Pic24Model::Replies;
  using Handler = void (KxModel::*)(const Message &, Replies &);
  // Handles a parameter or sequence message once all its frames are in.
  using MessageHandler = void (KxModel::*)(const std::vector<uint8_t> &, Replies &);

  // What the device shows: the last buzzer and LED settings it accepted.
  struct Buzzer {
    std::vector<uint8_t> units;  // durations in 25 ms units
    std::vector<uint8_t> kinds;
    uint8_t param_byte = 0;
  };
  const Buzzer &buzzer() const { return buzzer_; }
  uint8_t led_level(unsigned position) const;  // position 1, 2, 4 or 8
  uint32_t firmware_version() const { return config_.firmware_version; }
  FlashLoader &loader() { return loader_; }

 private:
  void on_reset(const Message &, Replies &);
  void on_run_program(const Message &, Replies &);
  void on_get_run_mode(const Message &, Replies &);
  void on_keep_alive(const Message &, Replies &);
  void on_get_version(const Message &, Replies &);
  void on_get_uptime(const Message &, Replies &);
  void on_get_reset_info(const Message &, Replies &);
  void on_led_color(const Message &, Replies &);
  void on_led_sequence(const Message &, Replies &);
  void on_led_two_color(const Message &, Replies &);
  void on_led_level(const Message &, Replies &);
  void on_buzzer(const Message &, Replies &);
  void on_start_flash(const Message &, Replies &);
  void led_color_params(const std::vector<uint8_t> &, Replies &);
  void led_sequence_params(const std::vector<uint8_t> &, Replies &);
  void led_sequence_steps(const std::vector<uint8_t> &, Replies &);
  void led_two_color_params(const std::vector<uint8_t> &, Replies &);
  void led_level_params(const std::vector<uint8_t> &, Replies &);
  void buzzer_params(const std::vector<uint8_t> &, Replies &);
  void buzzer_steps(const std::vector<uint8_t> &, Replies &);
  void reply_word(uint32_t word, Replies &out);
  // Acknowledges a request whose message of `payload` bytes follows.
  void expect(size_t payload, MessageHandler done, Replies &out);
  // Takes a frame as part of the expected message; false when it cannot be one.
  bool collect(const Message &message, Replies &out);

  static const std::array<Handler, 256> &handlers();

  struct Override {
    uint8_t byte;
    int count;
    int skip = 0;
  };

  KxModelConfig config_;
  unsigned mode_ = kModeLoader;
  BoardClock::time_point restarted_ = BoardClock::now();
  int32_t reset_info_ = kPowerOnReset;
  std::deque<uint32_t> uptime_script_;
  bool ack_all_ = false;
  // The message that follows a request: its size, the bytes in so far, its handler.
  size_t expected_ = 0;
  std::vector<uint8_t> collected_;
  MessageHandler collect_done_ = nullptr;
  uint8_t pending_led_ = 0;    // position of an LED sequence whose steps follow
  uint8_t pending_count_ = 0;  // steps of the sequence that follows
  Buzzer buzzer_;
  // The KX loader takes data up to the end of program memory, its own area
  // included: the host's check keeps programs below it unless told not to.
  FlashLoader loader_{kFlashEnd};
  bool flashing_ = false;  // frames go to the loader until the next request
  std::array<uint8_t, 4> led_levels_{};
  std::map<uint8_t, Override> status_overrides_;
  Override run_mode_override_{0, 0};
};

}  // namespace sim
