// Preload library for unmodified programs: when PIC24_SIM_DIR names a served
// board, the device libraries of the process talk to it instead of the
// hardware. PIC24_SIM_SLEEP_SCALE (a factor >= 0) scales their sleeps; the
// board's device times want the same factor (pic24_sim serve --time-scale).
#include <cstdlib>

#include "process/client.h"

namespace {

__attribute__((constructor)) void install_from_environment() {
  const char *dir = std::getenv("PIC24_SIM_DIR");
  if (!dir || !*dir) return;
  double scale = 1.0;
  if (const char *text = std::getenv("PIC24_SIM_SLEEP_SCALE"); text && *text) {
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end == '\0' && value >= 0) scale = value;
  }
  sim::install_client(dir, scale);
}

}  // namespace

// A preloaded library comes before the sanitizer runtime in the load order,
// which AddressSanitizer refuses unless told that this is intended.
#if defined(__SANITIZE_ADDRESS__)
#define PIC24_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PIC24_SIM_ASAN 1
#endif
#endif
#ifdef PIC24_SIM_ASAN
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
  return "verify_asan_link_order=0";
}
#endif
