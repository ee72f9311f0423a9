# libevent_core for the meter's timer, as the imported target Pic24::libevent_core
# (and Pic24::libevent_pthreads for programs that use libevent from several
# threads).
#
# The armhf cross build takes libevent from the target packages unpacked
# into ${PIC24_ARMHF_DEPS}/libevent (scripts/setup-armhf.sh): Debian's
# libevent-dev cannot be installed for two architectures at once.
#
# The project builds with a 64-bit time_t also on 32-bit targets, while a
# libevent built for such a target may use the 32-bit one; struct timeval,
# which the meter hands to event_add, must have libevent's layout. The check
# below compares libevent's recorded size of time_t with the project's, and
# PIC24_LIBEVENT_COMPILE_OPTIONS holds what the one source file that talks to
# libevent needs to see libevent's layout.
set(_pic24_libevent_root "")
if(CMAKE_CROSSCOMPILING AND PIC24_ARMHF_DEPS AND EXISTS "${PIC24_ARMHF_DEPS}/libevent/usr/include/event2/event.h")
  set(_pic24_libevent_root "${PIC24_ARMHF_DEPS}/libevent/usr")
endif()

# What was found under another root (before the target's packages were
# unpacked, say) is looked for again, and its layout checked again.
if(NOT "${_pic24_libevent_root}" STREQUAL "${PIC24_LIBEVENT_ROOT_SEARCHED}")
  foreach(_var PIC24_LIB_event_core PIC24_LIB_event_pthreads PIC24_LIBEVENT_INCLUDE_DIR PIC24_LIBEVENT_TIME64
               PIC24_LIBEVENT_TIME_NATIVE)
    unset(${_var} CACHE)
  endforeach()
endif()
set(PIC24_LIBEVENT_ROOT_SEARCHED "${_pic24_libevent_root}" CACHE INTERNAL "root of the last libevent search")

foreach(_lib event_core event_pthreads)
  if(_pic24_libevent_root)
    find_library(PIC24_LIB_${_lib} ${_lib}
      PATHS "${_pic24_libevent_root}/lib/${CMAKE_LIBRARY_ARCHITECTURE}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_library(PIC24_LIB_${_lib} ${_lib})
  endif()
endforeach()
if(_pic24_libevent_root)
  find_path(PIC24_LIBEVENT_INCLUDE_DIR event2/event.h
    PATHS "${_pic24_libevent_root}/include" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
else()
  find_path(PIC24_LIBEVENT_INCLUDE_DIR event2/event.h)
endif()
if(NOT PIC24_LIB_event_core OR NOT PIC24_LIB_event_pthreads OR NOT PIC24_LIBEVENT_INCLUDE_DIR)
  message(FATAL_ERROR "libevent not found (Debian: libevent-dev; armhf: scripts/setup-armhf.sh)")
endif()

foreach(_lib event_core event_pthreads)
  add_library(Pic24::lib${_lib} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Pic24::lib${_lib} PROPERTIES
    IMPORTED_LOCATION "${PIC24_LIB_${_lib}}"
    INTERFACE_INCLUDE_DIRECTORIES "${PIC24_LIBEVENT_INCLUDE_DIR}")
endforeach()

include(CheckCSourceCompiles)
set(_pic24_time_check "
#include <time.h>
#include <event2/event-config.h>
_Static_assert(sizeof(time_t) == EVENT__SIZEOF_TIME_T, \"time_t differs from libevent's\");
int main(void) { return 0; }")
set(CMAKE_REQUIRED_QUIET ON)
set(CMAKE_REQUIRED_INCLUDES "${PIC24_LIBEVENT_INCLUDE_DIR}")
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
check_c_source_compiles("${_pic24_time_check}" PIC24_LIBEVENT_TIME64)
if(PIC24_LIBEVENT_TIME64)
  set(PIC24_LIBEVENT_COMPILE_OPTIONS "")
  message(STATUS "libevent: ${PIC24_LIB_event_core}, 64-bit time_t")
else()
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64)
  check_c_source_compiles("${_pic24_time_check}" PIC24_LIBEVENT_TIME_NATIVE)
  if(NOT PIC24_LIBEVENT_TIME_NATIVE)
    message(FATAL_ERROR "libevent's time_t matches neither the 64-bit nor the target's own time_t")
  endif()
  set(PIC24_LIBEVENT_COMPILE_OPTIONS -U_TIME_BITS)
  message(STATUS "libevent: ${PIC24_LIB_event_core}, the target's own time_t (timer code built without _TIME_BITS=64)")
endif()
unset(CMAKE_REQUIRED_QUIET)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_DEFINITIONS)
