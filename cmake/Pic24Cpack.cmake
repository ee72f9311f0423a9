# Debian packages (cpack -G DEB): the runtime package pic24 (shared libraries
# under their SONAMEs, programs, tools, systemd units, section 1 pages) and
# pic24-dev (headers, development links, pkg-config files, CMake package,
# section 3 pages). scripts/package.sh builds them for amd64 and armhf.
set(CPACK_PACKAGE_NAME pic24)
set(CPACK_PACKAGE_VENDOR "pic24 board software")
set(CPACK_PACKAGE_CONTACT "pic24 board software maintainers <root@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Device software of the PIC24 controller board")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION embedded)

# Debian architecture of the target: armhf in the cross build, else the host's.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(PIC24_DEB_ARCH armhf)
else()
  find_program(PIC24_DPKG dpkg)
  if(PIC24_DPKG)
    execute_process(COMMAND ${PIC24_DPKG} --print-architecture OUTPUT_VARIABLE PIC24_DEB_ARCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PIC24_DEB_ARCH})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME pic24)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION embedded)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Device libraries, programs and tools of the PIC24 controller board\n"
  "Shared libraries of the PIC24 and the thread library, the daemons with\n"
  "their systemd units, pic24ctl and pic24_flashdata.")
# Dependencies from the SONAMEs the binaries need (dpkg-shlibdeps), and a
# shlibs file with an ldconfig trigger for the libraries.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, in its staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME pic24-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files of the PIC24 controller board's libraries\n"
  "Headers, pkg-config files, the CMake package (find_package(pic24 CONFIG))\n"
  "and the section 3 manual pages.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "pic24 (= ${PROJECT_VERSION})")

# libevent: pic24.pc requires libevent_core.pc (libevent-dev). The cross
# build links a libevent that is unpacked, not installed, so dpkg-shlibdeps
# finds its file but no package: the runtime package then names it after the
# library's SONAME, as Debian names library packages.
if(TARGET Pic24::libevent_core)
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libevent-dev")
  if(CMAKE_CROSSCOMPILING)
    get_filename_component(_pic24_event_dir "${PIC24_LIB_event_core}" DIRECTORY)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_pic24_event_dir}")
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${PIC24_LIB_event_core}" OUTPUT_VARIABLE _pic24_event_headers)
    if(NOT _pic24_event_headers MATCHES "SONAME +lib([^ \n]+)\.so\.([0-9]+)")
      message(FATAL_ERROR "no SONAME in ${PIC24_LIB_event_core}")
    endif()
    set(_pic24_event_name "${CMAKE_MATCH_1}")
    set(_pic24_event_soversion "${CMAKE_MATCH_2}")
    # libevent_core-2.1.so.7: libevent-core-2.1-7 (a name that ends in a
    # digit takes a hyphen before the SONAME version).
    string(TOLOWER "lib${_pic24_event_name}" _pic24_event_package)
    string(REPLACE "_" "-" _pic24_event_package "${_pic24_event_package}")
    if(_pic24_event_package MATCHES "[0-9]$")
      string(APPEND _pic24_event_package "-")
    endif()
    string(APPEND _pic24_event_package "${_pic24_event_soversion}")
    # Where that package is installed for the target, dpkg-shlibdeps names it
    # itself, with its version.
    execute_process(COMMAND dpkg-query -W -f=\${Status} "${_pic24_event_package}:${PIC24_DEB_ARCH}"
                    OUTPUT_VARIABLE _pic24_event_status ERROR_QUIET)
    if(NOT _pic24_event_status MATCHES "install ok installed")
      set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_pic24_event_package}")
    endif()
  endif()
endif()

include(CPack)
