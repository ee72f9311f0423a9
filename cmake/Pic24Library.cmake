# pic24_add_library(<name> SOURCES ... [LINK ...] [PKG_REQUIRES "..."] [DESCRIPTION "..."])
#
# Builds <name>_objs once, then the installed shared library <name> and a static
# <name>_static from the same objects. Tests link the static form so that they
# can reach the library-internal functions that the shared object hides.
function(pic24_add_library name)
  cmake_parse_arguments(A "" "DESCRIPTION;PKG_REQUIRES" "SOURCES;LINK;STATIC_LINK" ${ARGN})
  add_library(${name}_objs OBJECT ${A_SOURCES})
  target_include_directories(${name}_objs
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${name}_objs PRIVATE PIC24_BUILDING_LIBRARY)
  foreach(dep IN LISTS A_LINK)
    target_include_directories(${name}_objs PUBLIC $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objs>)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${A_LINK} Threads::Threads)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objs>)
  target_include_directories(${name}_static PUBLIC
    ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_static PUBLIC ${A_STATIC_LINK} Threads::Threads)

  # The shared object is a component of its own, named after the library (one
  # Debian package per shared library); its development link, headers,
  # pkg-config file and CMake targets go with the headers (dev).
  install(TARGETS ${name} EXPORT pic24Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${name} NAMELINK_COMPONENT dev)
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

  # The prefix as seen from the installed .pc file, also for a multiarch
  # library directory (lib/<triplet>/pkgconfig is three levels deep).
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    set(PC_PREFIX "\${pcfiledir}")
    string(REPLACE "/" ";" levels "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
    foreach(level IN LISTS levels)
      string(APPEND PC_PREFIX "/..")
    endforeach()
  endif()
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${A_DESCRIPTION}")
  set(PC_REQUIRES "${A_PKG_REQUIRES}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
