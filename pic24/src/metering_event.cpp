// The meter's only contact with libevent: its persistent timer. This file is
// built with the time_t of the installed libevent (the build checks its
// layout), since the time-outs cross into libevent as struct timeval; it
// shares no other type that holds a time with the rest of the library.
#include <event2/event-config.h>
#include <event2/event.h>

#include <ctime>
#include <type_traits>

#include "metering_impl.h"

static_assert(sizeof(time_t) == EVENT__SIZEOF_TIME_T, "struct timeval must have the layout libevent was built with");
static_assert(std::is_same<evutil_socket_t, int>::value, "libevent sockets are descriptors");

struct event *metering_timer_new(struct event_base *base, MeteringTimerCallback callback) {
  return event_new(base, -1, EV_PERSIST, callback, nullptr);
}

int metering_timer_add(struct event *timer, long seconds, long microseconds) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds);
  timeout.tv_usec = static_cast<suseconds_t>(microseconds);
  return event_add(timer, &timeout);
}

void metering_timer_free(struct event *timer) { event_free(timer); }

long long metering_timer_remaining_us(struct event *timer) {
  timeval expiry{}, now{};
  if (!event_pending(timer, EV_TIMEOUT, &expiry)) return -1;
  if (event_base_gettimeofday_cached(event_get_base(timer), &now) != 0) return -1;
  return (static_cast<long long>(expiry.tv_sec) - now.tv_sec) * 1000000 + (expiry.tv_usec - now.tv_usec);
}
