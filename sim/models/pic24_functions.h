// State of the PIC24 firmware's device functions (LEDs, buzzer, UART relay
// and the simple commands) and the record of the requests it accepted.
// Plain data: the behaviour is in pic24_model_functions.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clock/board_clock.h"
namespace sim {

// A device-function request as the firmware accepted it: its opcode and the
// payloads of the messages that followed it, reassembled from their frames.
struct Pic24Request {
  uint8_t opcode;
  std::vector<std::vector<uint8_t>> messages;
  bool operator==(const Pic24Request &other) const { return opcode == other.opcode && messages == other.messages; }
};

struct Pic24Functions {
  using Clock = BoardClock;

  bool qrv = false;  // the firmware of a QRV board: one LED set, a buzzer, no UART relay

  // The request in progress and the message it waits for.
  uint8_t opcode = 0;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<uint8_t> partial;  // frames of the awaited message so far
  size_t awaited = 0;            // its payload size; 0 when nothing is awaited

  std::vector<Pic24Request> accepted;

  // What the LED sets (by device index) and the buzzer show, as text.
  std::array<std::string, 3> leds;
  std::string buzzer;
  unsigned led_level_mask = 0;
  unsigned led_level = 0;

  // UART: bytes received on the serial port that wait for the host, bytes
  // delivered to the host that go once it acknowledges them, bytes sent.
  std::deque<uint8_t> uart_input;
  size_t uart_delivered = 0;
  std::vector<uint8_t> uart_output;
  std::chrono::microseconds uart_byte_time{87};  // 115200 baud, 10 bits a byte
  Clock::time_point uart_busy_until{};
  // A loopback peer on the serial port: every byte sent comes back as a
  // received byte once it has been transmitted. The bytes on their way back,
  // each with the time it has gone out, until release_uart_echo() moves them
  // to uart_input.
  bool uart_echo = false;
  std::deque<std::pair<Clock::time_point, uint8_t>> uart_echo_pending;

  // Simple commands: the 32-bit words of 0x0A and 0x0B, the flags of 0x12
  // by argument, and the last arguments of 0x13 to 0x15, 0x22, 0x23.
  std::map<uint8_t, uint32_t> words{{0x0A, 0}, {0x0B, 0}};
  std::array<uint8_t, 256> flags{};
  std::map<uint8_t, std::vector<uint8_t>> settings;
  unsigned commands_16 = 0;
  unsigned commands_17 = 0;
};

// Moves the echoed bytes transmitted by `now` to uart_input, in order.
void release_uart_echo(Pic24Functions &s, Pic24Functions::Clock::time_point now);

}  // namespace sim
