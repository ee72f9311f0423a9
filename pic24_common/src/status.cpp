/*
 * Maps the device's reply status bytes, and the library's status codes, to texts. reply_status
 * looks a byte up in kReplyIndex, which make_reply_index builds at compile time from the table and
 * the fallback status passed with it. pic24_status_name indexes kStatusNames by the negated code.
 */
#include <array>

#include "frame.h"

namespace pic24 {
namespace {

// Status bytes of the device's 3-byte reply frame.
constexpr ReplyRow kReplyTable[] = {
    {kAck, {PIC24_OK, nullptr}},
    {0x80, {PIC24_ERR_COMM, "PIC24 reports communication error"}},
    {0x81, {PIC24_ERR_COMM, "PIC24 reports CRC16 error"}},
    {0x82, {PIC24_ERR_UNSUPPORTED, "PIC24 reports invalid command"}},
    {0x83, {PIC24_ERR_INVALID_ARG, "PIC24 reports invalid argument"}},
    {0x84, {PIC24_ERR_COMM, "PIC24 reports garbled data"}},
    {0x86, {PIC24_ERR_NO_PROGRAM, "PIC24 reports no program to start available"}},
    {0x87, {PIC24_ERR_PROGRAM_TOO_LONG, "PIC24 reports program to flash too long"}},
    {0x88, {PIC24_ERR_PROGRAM_INVALID, "PIC24 reports errors in program to flash"}},
    {0x89, {PIC24_ERR_UART_BUSY, "PIC24 is busy transmitting data via UART"}},
};
constexpr ReplyStatus kUndefinedReply = {PIC24_ERR_COMM, "Communication with PIC24 failed"};

constexpr ReplyIndex kReplyIndex = make_reply_index(kReplyTable, kUndefinedReply);

constexpr const char *kStatusNames[] = {
    "PIC24_OK",
    "PIC24_ERR_FAILED",
    "PIC24_ERR_LED_SET",
    "PIC24_ERR_INVALID_ARG",
    "PIC24_ERR_UNSUPPORTED",
    "PIC24_ERR_COMM",
    "PIC24_ERR_PATH",
    "PIC24_ERR_GPIO",
    "PIC24_ERR_FLASH_FILE",
    "PIC24_ERR_FLASH_EOF",
    "PIC24_ERR_FLASH_DATA",
    "PIC24_ERR_PACKET_TOO_LONG",
    "PIC24_ERR_NO_PROGRAM",
    "PIC24_ERR_PROGRAM_TOO_LONG",
    "PIC24_ERR_PROGRAM_INVALID",
    "PIC24_ERR_MODE_SWITCH",
    "PIC24_ERR_DATE_TIME",
    "PIC24_ERR_BUSY",
    "PIC24_ERR_EVENT",
    "PIC24_ERR_TIMER",
    "PIC24_ERR_MUTEX",
    "PIC24_ERR_UART_BUSY",
    "PIC24_ERR_FILE_LOCK",
    "PIC24_ERR_NOT_OPEN",
    "PIC24_ERR_SYSTEM",
};
// Codes run from 0 down to PIC24_ERR_SYSTEM, so there is one name per code, in that order, and
// they number 1 - PIC24_ERR_SYSTEM. The 25 names listed here pass this check only if
// PIC24_ERR_SYSTEM is -24.
static_assert(sizeof kStatusNames / sizeof kStatusNames[0] == 1 - PIC24_ERR_SYSTEM, "one name per code");

}  // namespace

const ReplyStatus &reply_status(uint8_t byte) { return kReplyIndex[byte]; }

}  // namespace pic24

extern "C" const char *pic24_status_name(pic24_status status) {
  constexpr int count = sizeof pic24::kStatusNames / sizeof pic24::kStatusNames[0];
  // With 25 names, a status of -5 gives kStatusNames[5], "PIC24_ERR_COMM". Any positive code, or
  // any code of -25 or below, is unknown.
  if (status > 0 || status <= -count) return "unknown status";
  return pic24::kStatusNames[-status];
}
