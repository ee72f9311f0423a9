// The simple firmware commands: one request each, with an optional two-byte
// parameter message and an optional reply, described by one table.
#include <iterator>

#include "message.h"

namespace {

// Which board variants have a command.
enum class Variant : uint8_t { Any, NotOnQrv, QrvOnly };
// What a command answers with after its acknowledge.
enum class Reply : uint8_t { None, Flag, Word };
// Indexed by the value of Reply, so its order must follow the enum: None 0 bytes, Flag 1 byte,
// Word 4 bytes.
constexpr size_t kReplyBytes[] = {0, 1, 4};

struct Command {
  uint8_t opcode;
  Variant variant;
  bool parameters;     // a two-byte parameter message follows the request
  Reply reply;
  // Checked against args.a only. Integer arguments from int parameters arrive already cut to 8
  // bits; the percent values arrive whole, so they are checked before any cutting.
  unsigned max_value;  // largest first argument, 0 for no limit
};

// Each name indexes kCommands, so the rows must stay in this order.
enum Member { kWord0A, kWord0B, kFlag12, kPair13, kByte14, kByte15, kCommand16, kCommand17, kPercent22, kPercent23 };
constexpr Command kCommands[] = {
    {CMD_GET_WORD_0A, Variant::NotOnQrv, false, Reply::Word, 0},
    {CMD_GET_WORD_0B, Variant::NotOnQrv, false, Reply::Word, 0},
    {CMD_QUERY_FLAG_12, Variant::Any, true, Reply::Flag, 0},
    {CMD_SET_PAIR_13, Variant::Any, true, Reply::None, 0},
    {CMD_SET_BYTE_14, Variant::Any, true, Reply::None, 0},
    {CMD_SET_BYTE_15, Variant::Any, true, Reply::None, 0},
    {CMD_COMMAND_16, Variant::NotOnQrv, false, Reply::None, 0},
    {CMD_COMMAND_17, Variant::NotOnQrv, false, Reply::None, 0},
    {CMD_SET_PERCENT_22, Variant::QrvOnly, true, Reply::None, 100},
    {CMD_SET_PERCENT_23, Variant::QrvOnly, true, Reply::None, 100},
};
// This checks the row count and that the kCommand16 row carries its opcode; the other rows'
// positions are not checked.
static_assert(std::size(kCommands) == kPercent23 + 1 && kCommands[kCommand16].opcode == CMD_COMMAND_16,
              "one row per member, in the order of Member");

// The arguments of one call: the parameter bytes (sent as their low 8 bits)
// and where the reply goes.
struct Arguments {
  unsigned a = 0;
  unsigned b = 0;
  int32_t *word = nullptr;
  uint8_t *flag = nullptr;
};

// The opcode is sent first. A command with parameters then sends a two-byte message and waits for
// its acknowledge. A command with a reply then reads one frame of the reply bytes plus the CRC
// bytes. A result is written only after that read succeeds.
pic24_status request_command(const Command &command, const Arguments &args) {
  if (pic24_status status = send_opcode(command.opcode); status != PIC24_OK) return status;
  if (command.parameters) {
    Message<2> parameters;
    parameters.put(static_cast<uint8_t>(args.a)).put(static_cast<uint8_t>(args.b));
    if (pic24_status status = parameters.send(kAckTimeoutUs); status != PIC24_OK) return status;
  }
  if (command.reply == Reply::None) return PIC24_OK;
  // Sized for the largest reply, a 4-byte word, plus the CRC.
  uint8_t reply[4 + pic24::kCrcBytes];
  const size_t bytes = kReplyBytes[static_cast<size_t>(command.reply)];
  // For a flag this reads 1 + kCrcBytes bytes, for a word 4 + kCrcBytes.
  if (pic24_status status = pic24_read_frame(reply, bytes + pic24::kCrcBytes, kAckTimeoutUs); status != PIC24_OK)
    return status;
  if (command.reply == Reply::Word)
    *args.word = static_cast<int32_t>(pic24::get_le32(reply));
  else
    *args.flag = reply[0] != 0 ? 1 : 0;
  return PIC24_OK;
}

// 0x16 and 0x17 are one command of the firmware with a flag.
pic24_status request_command_16_17(bool flag) { return request_command(kCommands[flag ? kCommand16 : kCommand17], {}); }

// The checks that need no device, then the serialized transaction.
template <class Transaction>
pic24_status run_command(bool blocking, const Command &command, const Arguments &args, Transaction &&transaction) {
  // Variant, result pointer and range are checked before the device is locked, so a wrong call
  // never waits or sends.
  const bool qrv = qrv_board();
  if ((command.variant == Variant::NotOnQrv && qrv) || (command.variant == Variant::QrvOnly && !qrv))
    return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  // A null result pointer is refused here, so request_command never writes through one.
  const bool result_missing = (command.reply == Reply::Word && !args.word) || (command.reply == Reply::Flag && !args.flag);
  // A max_value of 0 means no limit. For the percent commands 100 passes and 101 fails.
  if (result_missing || (command.max_value != 0 && args.a > command.max_value))
    return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return run_serialized(blocking, transaction);
}

pic24_status run_command(bool blocking, Member member, const Arguments &args) {
  const Command &command = kCommands[member];
  return run_command(blocking, command, args, [&] { return request_command(command, args); });
}

// Both commands go through one request template. The flag picks the row, and the arguments are
// empty: no parameters and no reply.
pic24_status command_16_17(bool blocking, bool flag) {
  return run_command(blocking, kCommands[flag ? kCommand16 : kCommand17], {},
                     [flag] { return request_command_16_17(flag); });
}

// -1 gives 255 and 300 gives 44.
unsigned low_byte(int value) { return static_cast<unsigned>(value) & 0xFF; }

}  // namespace

extern "C" {
pic24_status pic24_get_word_0a(int32_t *value) { return run_command(true, kWord0A, {0, 0, value, nullptr}); }
pic24_status pic24_try_get_word_0a(int32_t *value) { return run_command(false, kWord0A, {0, 0, value, nullptr}); }
pic24_status pic24_get_word_0b(int32_t *value) { return run_command(true, kWord0B, {0, 0, value, nullptr}); }
pic24_status pic24_try_get_word_0b(int32_t *value) { return run_command(false, kWord0B, {0, 0, value, nullptr}); }
pic24_status pic24_query_flag_12(int a, uint8_t *flag) {
  return run_command(true, kFlag12, {low_byte(a), 0, nullptr, flag});
}
pic24_status pic24_try_query_flag_12(int a, uint8_t *flag) {
  return run_command(false, kFlag12, {low_byte(a), 0, nullptr, flag});
}
// Both arguments are cut to 8 bits before the call, so no range check applies to them.
pic24_status pic24_set_pair_13(int a, int b) { return run_command(true, kPair13, {low_byte(a), low_byte(b)}); }
pic24_status pic24_try_set_pair_13(int a, int b) { return run_command(false, kPair13, {low_byte(a), low_byte(b)}); }
pic24_status pic24_set_byte_14(int a) { return run_command(true, kByte14, {low_byte(a)}); }
pic24_status pic24_try_set_byte_14(int a) { return run_command(false, kByte14, {low_byte(a)}); }
pic24_status pic24_set_byte_15(int a) { return run_command(true, kByte15, {low_byte(a)}); }
pic24_status pic24_try_set_byte_15(int a) { return run_command(false, kByte15, {low_byte(a)}); }
pic24_status pic24_command_16(void) { return command_16_17(true, true); }
pic24_status pic24_try_command_16(void) { return command_16_17(false, true); }
pic24_status pic24_command_17(void) { return command_16_17(true, false); }
pic24_status pic24_try_command_17(void) { return command_16_17(false, false); }
// The value is passed uncut, so 300 is refused rather than sent as 44.
pic24_status pic24_set_percent_22(unsigned value) { return run_command(true, kPercent22, {value}); }
pic24_status pic24_try_set_percent_22(unsigned value) { return run_command(false, kPercent22, {value}); }
pic24_status pic24_set_percent_23(unsigned value) { return run_command(true, kPercent23, {value}); }
pic24_status pic24_try_set_percent_23(unsigned value) { return run_command(false, kPercent23, {value}); }
}
