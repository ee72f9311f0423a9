// The buzzer of QRV boards: sequences of up to 128 steps.
#include "message.h"

namespace {

constexpr long kBuzzerAckTimeoutUs = 200000;
constexpr unsigned kMaxSteps = 128;
constexpr uint8_t kMaxStepKind = 3;

// What a null record stands for.
constexpr buzzer_sequence kEmptySequence = {0, nullptr, nullptr, 0};

// Every check runs before the first frame goes out, so a null array, a count above 128, a zero
// duration or a step kind above 3 fails with nothing sent to the device. The order on the link is
// the opcode, then a two-byte message of the count and 0, then the step message.
pic24_status request_buzzer(const buzzer_sequence &sequence) {
  // Durations, then the low 8 bits of the step kinds, then the trailing byte.
  Message<2 * kMaxSteps + 1> steps;
  // With a count of 0 neither array is read, so null pointers are accepted there; this is how the
  // empty sequence passes.
  if (sequence.count >= 1) {
    if (!sequence.durations || !sequence.step_kinds) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
    if (sequence.count > kMaxSteps) return fail(PIC24_ERR_INVALID_ARG, "buzzer sequence too short or too long");
    for (unsigned i = 0; i < sequence.count; ++i) {
      if (sequence.durations[i] == 0) return fail(PIC24_ERR_INVALID_ARG, "buzzer duration of 0 not allowed");
      steps.put(sequence.durations[i]);
    }
    for (unsigned i = 0; i < sequence.count; ++i) {
      // The kind is cut to its low 8 bits before the range check: a step kind of 258 is checked
      // and sent as 2.
      const auto kind = static_cast<uint8_t>(sequence.step_kinds[i]);
      if (kind > kMaxStepKind) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
      steps.put(kind);
    }
    steps.put(sequence.param_byte);
  }
  if (pic24_status status = send_opcode(CMD_BUZZER); status != PIC24_OK) return status;
  if (pic24_status status = Message<2>().put(sequence.count).put(0).send(kBuzzerAckTimeoutUs); status != PIC24_OK)
    return status;
  // An empty sequence ends after the two-byte count message, with no step message.
  return sequence.count >= 1 ? steps.send(kBuzzerAckTimeoutUs) : PIC24_OK;
}

pic24_status set_buzzer(bool blocking, const buzzer_sequence *sequence) {
  // The board check comes before any lock is taken, so non-QRV boards fail at once, even in the
  // blocking call.
  if (!qrv_board()) return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  // A null record becomes kEmptySequence, count 0.
  const buzzer_sequence &steps = sequence ? *sequence : kEmptySequence;
  return run_serialized(blocking, [&] { return request_buzzer(steps); });
}

}  // namespace

extern "C" {
pic24_status pic24_set_buzzer(const buzzer_sequence *sequence) { return set_buzzer(true, sequence); }
pic24_status pic24_try_set_buzzer(const buzzer_sequence *sequence) { return set_buzzer(false, sequence); }
}
