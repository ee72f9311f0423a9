// The size of a program's static thread-local storage, read from its TLS
// segment: tests that need a given amount of it check that the build kept it.
#pragma once

#include <elf.h>
#include <sys/auxv.h>

#include <cstddef>
#include <cstdint>

namespace program_tls {

inline size_t executable_tls_bytes() {
#if UINTPTR_MAX > 0xFFFFFFFFu
  using ProgramHeader = Elf64_Phdr;
#else
  using ProgramHeader = Elf32_Phdr;
#endif
  const auto *headers = reinterpret_cast<const ProgramHeader *>(getauxval(AT_PHDR));
  const unsigned long count = getauxval(AT_PHNUM);
  for (unsigned long i = 0; headers && i < count; ++i)
    if (headers[i].p_type == PT_TLS) return headers[i].p_memsz;
  return 0;
}

}  // namespace program_tls
