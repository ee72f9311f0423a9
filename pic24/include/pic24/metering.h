/* PIC24 metering: the phase currents sampled by the PIC24, a three-phase
 * energy meter on the caller's libevent loop, and the mains phase check.
 * Included by pic24/pic24.h.
 *
 * The sampling and the meter exist on the board variant without the QRV
 * code, the phase check on the QRV variant; elsewhere the calls return
 * PIC24_ERR_UNSUPPORTED.
 *
 * Threading of the meter: the timer callback runs in the thread that runs the
 * event loop and starts one detached worker thread per tick; the worker
 * measures, integrates and calls the energy-update callback, in that worker
 * thread and without any library lock held. pic24_set_grid_frequency,
 * pic24_stop_metering and pic24_close add and free the timer; called from
 * another thread than the loop's, they need libevent's thread support
 * (evthread_use_pthreads() before the event_base is created). */
#ifndef PIC24_METERING_H
#define PIC24_METERING_H

#include <stdint.h>

#include "pic24_common/pic24_common.h"

#ifdef __cplusplus
extern "C" {
#endif

struct event_base;

/* Samples per phase in one burst and in one sample set (L1, L2, L3). */
#define PIC24_SAMPLES_PER_PHASE 64
#define PIC24_SAMPLE_SET_SIZE   192

/* --- Current sampling ------------------------------------------------------- */

/* Starts one burst of 64 samples per phase. */
PIC24_API pic24_status pic24_start_current_measurement(void);
PIC24_API pic24_status pic24_try_start_current_measurement(void);

/* The last burst in millivolts: L1 in 0..63, L2 in 64..127, L3 in 128..191. */
PIC24_API pic24_status pic24_get_raw_current_samples(int32_t samples[PIC24_SAMPLE_SET_SIZE]);
PIC24_API pic24_status pic24_try_get_raw_current_samples(int32_t samples[PIC24_SAMPLE_SET_SIZE]);

/* The last burst in amperes; written only on success. */
PIC24_API pic24_status pic24_get_current_samples(double samples[PIC24_SAMPLE_SET_SIZE]);
PIC24_API pic24_status pic24_try_get_current_samples(double samples[PIC24_SAMPLE_SET_SIZE]);

/* --- Energy meter ------------------------------------------------------------- */

/* Called by each metering worker after its integration: 0, or 1 when the
 * measurement failed (the device did not start a burst or deliver its
 * samples) or the worker could not take the meter's lock. A failed
 * measurement counts like a fit that found no grid sine: the last currents are
 * integrated for 12 failed ticks in a row, then they read 0. Runs in the
 * worker thread. A tick whose worker cannot be started (no thread, or too
 * little stack for the program's thread-local storage) is reported with 1
 * as well, in the thread that runs the event loop, with the cause in
 * pic24_last_error(); the next tick tries again.
 *
 * The worker's stack is 256 KiB, out of which the program's static
 * thread-local storage also comes: the gate and the callback may use up to
 * 128 KiB of stack, enough for stdio and formatted messages of several
 * kilobytes (a callback that writes a 2 KiB message to stderr, in a program
 * with 48 KiB of TLS, reaches some 65 KiB below the top of the stack).
 * Deeper work belongs in a thread of the program's. */
typedef void (*pic24_energy_update_callback)(int failed);

/* Asked before each measurement; 0 means that no measurement is to be taken
 * now (the stored amplitudes then read 0). Runs in the worker thread. */
typedef int (*pic24_measurement_gate)(int do_measure, int crosstalk_check, unsigned grid_frequency);

/* Configures and starts the meter: a persistent 5-second timer on `base`.
 * voltage and frequency 0 mean 230 V and 50 Hz; frequencies 50 to 99 Hz.
 * Zeroes the energies. A timer of an earlier call is freed first. Both
 * callbacks may be NULL; without a gate every tick measures. */
PIC24_API pic24_status pic24_set_grid_frequency(struct event_base *base, uint8_t crosstalk_check, uint32_t voltage,
                                                uint32_t frequency, pic24_energy_update_callback energy_update_callback,
                                                pic24_measurement_gate measurement_gate);

/* Frees the timer, then waits until the workers already started have
 * finished (a measurement takes some 30 ms, more while another thread holds
 * the device): once it has returned, neither callback is called again until
 * the meter is configured anew. Called from a worker (the gate or the
 * energy-update callback) it does not wait, and the calling worker and any
 * other running one complete afterwards. pic24_close does the same. Do not
 * call either while holding a lock that the callbacks take. Settings,
 * energies and amplitudes stay. */
PIC24_API void pic24_stop_metering(void);

/* RMS currents of L1, L2, L3 in amperes, and their sum. */
PIC24_API pic24_status pic24_get_currents(double currents[3]);
PIC24_API pic24_status pic24_try_get_currents(double currents[3]);
PIC24_API pic24_status pic24_get_total_current(double *current);
PIC24_API pic24_status pic24_try_get_total_current(double *current);

/* Powers of L1, L2, L3 in watts at the configured voltage, and their sum. */
PIC24_API pic24_status pic24_get_powers(double powers[3]);
PIC24_API pic24_status pic24_try_get_powers(double powers[3]);
PIC24_API pic24_status pic24_get_total_power(double *power);
PIC24_API pic24_status pic24_try_get_total_power(double *power);

/* Powers from one fresh burst: RMS of one grid period, offset removed. */
PIC24_API pic24_status pic24_get_sampled_powers(double powers[3]);
PIC24_API pic24_status pic24_try_get_sampled_powers(double powers[3]);

/* Energies of L1, L2, L3 in kilowatt-hours, their sum, and their reset. */
PIC24_API pic24_status pic24_get_energies(double energies[3]);
PIC24_API pic24_status pic24_try_get_energies(double energies[3]);
PIC24_API pic24_status pic24_get_total_energy(double *energy);
PIC24_API pic24_status pic24_try_get_total_energy(double *energy);
/* Zeroes the energies; the next tick integrates only the time since the reset. */
PIC24_API pic24_status pic24_reset_energies(void);
PIC24_API pic24_status pic24_try_reset_energies(void);

/* --- Mains phase check -------------------------------------------------------- */

enum pic24_phase_state {
  PHASE_NONE = 0,
  PHASE_L1_ONLY = 1,
  PHASE_L2_ONLY = 2,
  PHASE_L3_ONLY = 3,
  PHASE_L1_L2 = 4,
  PHASE_L1_L3 = 5,
  PHASE_L2_L3 = 6,
  PHASE_ROTATION_CORRECT = 7,
  PHASE_ROTATION_REVERSE = 8,
  PHASE_ALL_SAME = 9,
  PHASE_L1_L2_SAME = 10,
  PHASE_L1_L3_SAME = 11,
  PHASE_L2_L3_SAME = 12
};

/* Captures 30 ms of the mains detectors and classifies them (enum above). */
PIC24_API pic24_status pic24_get_phase_state(int32_t *state);
PIC24_API pic24_status pic24_try_get_phase_state(int32_t *state);

/* Text of a phase state, NULL for a code outside 0..12. */
PIC24_API const char *pic24_phase_state_text(int code);

/* Position of value in the device's code list, -1 when it is not listed. */
PIC24_API int pic24_code_index(int value);

#ifdef __cplusplus
}
#endif

#endif
