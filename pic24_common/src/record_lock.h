// The record lock that keeps processes apart on a device file.
//
// Both device libraries lock the whole device file with open file description
// locks (F_OFD_SETLKW, F_OFD_SETLK). Such a lock belongs to the open file
// description the library opened, not to the process, so
// - closing another descriptor of the same file (a program that talks to
//   another chip on the bus) does not release it,
// - the two libraries of one process, each on its own description, are two
//   owners: the kernel's deadlock detection, which treats a process as one
//   owner of classic locks, never refuses a wait that is no deadlock,
// - it conflicts with a classic fcntl lock of another program on the file.
// A description is shared over fork(): a child that kept the parent's would
// own the parent's lock. fork_generation() changes in every child, and a
// library that sees it differ from the one it opened its device in opens the
// device anew before it locks (own_description in each library).
#pragma once

#include <fcntl.h>

#include "pic24_common/pic24_common.h"

namespace pic24 {

enum class LockCommand { Wait, Try, Release };

// Locks (F_WRLCK), or releases, the whole file open on fd through the
// platform seam; a call interrupted by a signal is repeated. 0, or -1 with
// errno (EAGAIN or EACCES: another description holds a conflicting lock).
PIC24_API int device_record_lock(int fd, LockCommand command);

// The number of fork() calls between the process's start and this one (0 in
// the first process); a descriptor opened at another count is shared with
// the parent. Registers the fork handler the first time it is called, which
// the libraries do at open.
PIC24_API unsigned fork_generation();

}  // namespace pic24
