# The CMake package of the installed libraries: find_package(pic24 CONFIG)
# gives pic24::<library> for every library built here.
include(CMakePackageConfigHelpers)

set(PIC24_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pic24)
# pic24::pic24 links libevent_core (the meter's timer) through the imported
# target Pic24::libevent_core, which the package makes again from the
# libevent installed beside it.
set(PIC24_CONFIG_DEPENDENCIES "")
if(TARGET Pic24::libevent_core)
  set(PIC24_CONFIG_DEPENDENCIES [=[
if(NOT TARGET Pic24::libevent_core)
  find_library(PIC24_LIBEVENT_CORE event_core)
  find_path(PIC24_LIBEVENT_INCLUDE_DIR event2/event.h)
  if(NOT PIC24_LIBEVENT_CORE OR NOT PIC24_LIBEVENT_INCLUDE_DIR)
    set(pic24_FOUND FALSE)
    set(pic24_NOT_FOUND_MESSAGE "libevent_core, which pic24::pic24 links, was not found (Debian: libevent-dev)")
    return()
  endif()
  add_library(Pic24::libevent_core UNKNOWN IMPORTED)
  set_target_properties(Pic24::libevent_core PROPERTIES
    IMPORTED_LOCATION "${PIC24_LIBEVENT_CORE}"
    INTERFACE_INCLUDE_DIRECTORIES "${PIC24_LIBEVENT_INCLUDE_DIR}")
endif()]=])
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pic24Config.cmake.in
  ${PROJECT_BINARY_DIR}/pic24Config.cmake
  INSTALL_DESTINATION ${PIC24_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pic24ConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(EXPORT pic24Targets NAMESPACE pic24:: DESTINATION ${PIC24_CMAKE_DIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/pic24Config.cmake ${PROJECT_BINARY_DIR}/pic24ConfigVersion.cmake
  DESTINATION ${PIC24_CMAKE_DIR} COMPONENT dev)
