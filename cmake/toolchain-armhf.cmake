# Cross build for the board's 32-bit ARM processor (armhf, hard-float EABI)
# with Debian's cross compiler and multiarch packages:
#
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# Target libraries come from the armhf multiarch directories
# (/usr/lib/arm-linux-gnueabihf, headers shared in /usr/include), the C and C++
# runtime to link with from the cross compiler's tree /usr/arm-linux-gnueabihf,
# and packages
# built here for the target (GoogleTest) from PIC24_ARMHF_DEPS, by default
# build/armhf-deps (scripts/setup-armhf.sh fills it).
#
# Test executables run under qemu user-mode emulation; ctest and test discovery
# prepend CMAKE_CROSSCOMPILING_EMULATOR. Programs that a test starts with
# fork/exec reach the emulator through binfmt_misc (scripts/setup-armhf.sh
# registers it). Emulated programs load the armhf multiarch runtime
# (/lib/ld-linux-armhf.so.3, libc6:armhf, libstdc++6:armhf), the same layout as
# on a Debian board. The emulator gets no -L /usr/arm-linux-gnueabihf: the
# dynamic loader of the cross tree would take libc from the multiarch
# directories named in the host's ld.so.cache, a different build of glibc than
# its own, and crash.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PIC24_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${PIC24_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PIC24_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PIC24_ARMHF_TRIPLET})
# g++ notes every use of a standard container iterator whose passing changed
# in GCC 7.1; all code on the board is built by one compiler, so the notes
# only hide real diagnostics.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

if(NOT DEFINED PIC24_ARMHF_DEPS)
  get_filename_component(PIC24_ARMHF_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/armhf-deps" ABSOLUTE)
endif()
set(PIC24_ARMHF_DEPS "${PIC24_ARMHF_DEPS}" CACHE PATH "Prefix of the packages built for the armhf target")
# try_compile projects read this file again; hand the setting down to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PIC24_ARMHF_DEPS)

# The cross runtime tree, the target packages built here, and the host root,
# whose multiarch directories lib/arm-linux-gnueabihf hold the armhf packages.
# CMAKE_LIBRARY_ARCHITECTURE keeps the searches in the armhf directories:
# the host's own libraries live in lib/x86_64-linux-gnu, which is never
# searched.
set(CMAKE_FIND_ROOT_PATH /usr/${PIC24_ARMHF_TRIPLET} ${PIC24_ARMHF_DEPS} /)
list(APPEND CMAKE_PREFIX_PATH ${PIC24_ARMHF_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Nothing from /usr/local: whatever is there was built for the host.
list(APPEND CMAKE_IGNORE_PREFIX_PATH /usr/local)

# pkg-config (host program) reports the armhf packages only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PIC24_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "${PIC24_ARMHF_DEPS}/lib/pkgconfig")

# The static build of qemu is preferred: a dynamically linked emulator would
# itself take up the LD_PRELOAD meant for the emulated program, and complain
# about its word size on standard error.
find_program(PIC24_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(PIC24_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PIC24_QEMU_ARM})
endif()
