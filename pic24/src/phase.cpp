// Mains phase check: a 30 ms capture of the three mains detectors, the
// falling edge of each phase in it, and the phase state they make; and the
// lookup of the device's code list.
#include "link.h"
#include "metering_impl.h"
#include "platform.h"

namespace {

constexpr long kCaptureUs = 30000;
constexpr long kReplyUs = 200000;
constexpr int kCaptureBytes = 60;
constexpr unsigned kSamplesPerSecond = 2000;
constexpr int kRun = 5;           // samples that make a high or a low run
constexpr int kInPhaseSamples = 2;

constexpr uint8_t phase_masks[kPhases] = {0x01, 0x04, 0x02};  // L1, L2, L3

constexpr const char *kStateTexts[] = {
    "none of the three mains connected",
    "only L1 of mains connected",
    "only L2 of mains connected",
    "only L3 of mains connected",
    "only L1 and L2 of mains connected",
    "only L1 and L3 of mains connected",
    "only L2 and L3 of mains connected",
    "correct rotation direction",
    "reverse rotation direction",
    "all three mains connected but all with same phase",
    "all three mains connected but L1 and L2 with the same phase",
    "all three mains connected but L1 and L3 with the same phase",
    "all three mains connected but L2 and L3 with the same phase",
};

// State when not all three phases are present, by presence bits L1 1, L2 2, L3 4.
constexpr int kPartialStates[7] = {PHASE_NONE,    PHASE_L1_ONLY, PHASE_L2_ONLY, PHASE_L1_L2,
                                   PHASE_L3_ONLY, PHASE_L1_L3,   PHASE_L2_L3};

struct CodeRow {
  int value;
  int position;
};
constexpr CodeRow kCodes[] = {{1, 0},   {2, 1},   {3, 2},   {5, 3},   {6, 4},   {29, 5},  {31, 6},
                              {35, 7},  {37, 8},  {40, 9},  {43, 10}, {44, 11}, {45, 12}, {46, 13},
                              {49, 14}, {50, 15}, {53, 16}, {54, 17}, {55, 18}, {58, 19}, {59, 20},
                              {60, 21}, {61, 22}, {62, 23}, {63, 24}, {64, 25}};

// Samples start .. start + kRun - 1 all have the bit set (high) or clear.
bool run_at(const uint8_t *capture, int start, uint8_t mask, bool high) {
  for (int i = start; i < start + kRun; ++i)
    if (((capture[i] & mask) != 0) != high) return false;
  return true;
}

// First sample of the falling edge after the first high run, within one
// period; -1 when the capture shows no complete high-to-low transition.
int edge_position(const uint8_t *capture, uint8_t mask, int period) {
  constexpr int kLastStart = kCaptureBytes - kRun;
  int high = 0;
  while (high <= kLastStart && !run_at(capture, high, mask, true)) ++high;
  if (high > kLastStart) return -1;
  int low = high + 1;
  while (low <= kLastStart && !run_at(capture, low, mask, false)) ++low;
  if (low > kLastStart) return -1;
  return low >= period ? low - period : low;
}

bool in_phase(int a, int b) { return a - b >= -kInPhaseSamples && a - b <= kInPhaseSamples; }

pic24_status get_phase_state(bool blocking, int32_t *state) {
  if (pic24_variant_qrv.load(std::memory_order_relaxed) != 1)
    return fail(PIC24_ERR_UNSUPPORTED, "unsupported function");
  if (!state) return fail(PIC24_ERR_INVALID_ARG, "invalid argument");
  return run_serialized(blocking, [state] { return request_phase_state(state, metering_grid_frequency()); });
}

}  // namespace

int classify_phases(const int (&position)[kPhases]) {
  const int p1 = position[0], p2 = position[1], p3 = position[2];
  const int present = (p1 >= 0 ? 1 : 0) | (p2 >= 0 ? 2 : 0) | (p3 >= 0 ? 4 : 0);
  if (present != 7) return kPartialStates[present];
  if (in_phase(p1, p2)) return p1 == p3 ? PHASE_ALL_SAME : PHASE_L1_L2_SAME;
  if (in_phase(p1, p3)) return PHASE_L1_L3_SAME;
  if (in_phase(p2, p3)) return PHASE_L2_L3_SAME;
  const bool cyclic = (p1 < p2 && p2 < p3) || (p2 < p3 && p3 < p1) || (p3 < p1 && p1 < p2);
  return cyclic ? PHASE_ROTATION_CORRECT : PHASE_ROTATION_REVERSE;
}

int classify_capture(const uint8_t *capture, unsigned grid_frequency) {
  const int period = static_cast<int>(kSamplesPerSecond / grid_frequency);
  int position[kPhases];
  for (int p = 0; p < kPhases; ++p) position[p] = edge_position(capture, phase_masks[p], period);
  return classify_phases(position);
}

pic24_status request_phase_state(int32_t *state, unsigned grid_frequency) {
  if (pic24_status status = send_opcode(CMD_CAPTURE_MAINS); status != PIC24_OK) return status;
  pic24::platform().sleep_us(kCaptureUs);
  if (pic24_status status = send_opcode(CMD_GET_MAINS_CAPTURE); status != PIC24_OK) return status;
  uint8_t reply[kCaptureBytes + pic24::kCrcBytes];
  if (pic24_status status = pic24_read_frame(reply, sizeof reply, kReplyUs); status != PIC24_OK) return status;
  *state = classify_capture(reply, grid_frequency);
  return PIC24_OK;
}

extern "C" {

pic24_status pic24_get_phase_state(int32_t *state) { return get_phase_state(true, state); }
pic24_status pic24_try_get_phase_state(int32_t *state) { return get_phase_state(false, state); }

const char *pic24_phase_state_text(int code) {
  const unsigned index = static_cast<unsigned>(code);
  return index < sizeof kStateTexts / sizeof kStateTexts[0] ? kStateTexts[index] : nullptr;
}

int pic24_code_index(int value) {
  for (const CodeRow &row : kCodes)
    if (row.value == value) return row.position;
  return -1;
}

}  // extern "C"
