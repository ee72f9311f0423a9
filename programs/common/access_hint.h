// What a program or tool adds to a failure whose text shows that the kernel
// refused a device file or GPIO sysfs file (EACCES): the file, and the group
// whose members the packages' udev rules give access (a member need not be
// root). The libraries' texts stay as they are; the hint is a line of its own.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef PIC24_DEVICE_GROUP
#define PIC24_DEVICE_GROUP "pic24"
#endif

namespace access_hint {

// The file a library text names: an absolute path in single quotes (the PIC24 library's
// texts), or in "open(...)" (the KX_PIC24 library's); empty if none.
inline std::string named_file(const std::string &text) {
  const size_t quote = text.find("'/");
  if (quote != std::string::npos) {
    const size_t end = text.find('\'', quote + 1);
    if (end != std::string::npos) return text.substr(quote + 1, end - quote - 1);
  }
  const size_t call = text.find("open(");
  if (call != std::string::npos) {
    const size_t end = text.find(')', call);
    if (end != std::string::npos) return text.substr(call + 5, end - call - 5);
  }
  return {};
}

// The hint line for a library's error text, or empty when the text tells of
// no refused access.
inline std::string line(const char *program, const char *text) {
  const std::string error = text ? text : "";
  const std::string refused = std::string("(") + strerror(EACCES) + ")";
  if (error.find(refused) == std::string::npos) return {};
  const std::string file = named_file(error);
  // Device nodes and GPIO sysfs only: a firmware file of the user's is none
  // of the group's business.
  if (file.rfind("/dev/", 0) != 0 && file.rfind("/sys/class/gpio/", 0) != 0) return {};
  return std::string(program) + ": access to " + file + " was refused: run it as root or as a member of the group '" +
         PIC24_DEVICE_GROUP "'\n";
}

inline void print(const char *program, const char *text) {
  const std::string hint = line(program, text);
  if (!hint.empty()) fputs(hint.c_str(), stderr);
}

}  // namespace access_hint
