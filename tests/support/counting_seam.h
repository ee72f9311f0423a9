// A platform seam in front of another one that counts what the library does
// on the calling thread: the calls it makes through the seam (each one a
// system call on the board), the thread CPU time spent inside them, and the
// heap allocations the library makes outside them. Linking counting_seam.cpp
// replaces malloc, calloc and realloc in the program, so it is not for
// sanitizer builds.
#pragma once

#include "platform.h"

namespace counting_seam {

struct Counts {
  long calls = 0;            // calls through the seam
  long allocations = 0;      // heap allocations outside the seam
  long long seam_cpu_ns = 0; // thread CPU time inside the seam
};

// Puts the counting seam in front of the table in force.
void install();
// Restores the table that was in force before install().
void uninstall();

// Counting runs on the calling thread between start() and stop().
void start();
Counts stop();

long long thread_cpu_ns();

}  // namespace counting_seam
