# The CMake package of the installed libraries: find_package(pic24 CONFIG)
# gives pic24::<library> for every library built here.
include(CMakePackageConfigHelpers)

set(PIC24_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pic24)
set(PIC24_CONFIG_DEPENDENCIES "")
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pic24Config.cmake.in
  ${PROJECT_BINARY_DIR}/pic24Config.cmake
  INSTALL_DESTINATION ${PIC24_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pic24ConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(EXPORT pic24Targets NAMESPACE pic24:: DESTINATION ${PIC24_CMAKE_DIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/pic24Config.cmake ${PROJECT_BINARY_DIR}/pic24ConfigVersion.cmake
  DESTINATION ${PIC24_CMAKE_DIR} COMPONENT dev)
