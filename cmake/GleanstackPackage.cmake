# The installed package: every module under gleanstack::, the umbrella gleanstack::gleanstack,
# a CMake config with its version file, and a pkg-config file.
include(CMakePackageConfigHelpers)

get_property(_gs_modules GLOBAL PROPERTY GLEANSTACK_MODULES)
add_library(gleanstack_gleanstack INTERFACE)
add_library(gleanstack::gleanstack ALIAS gleanstack_gleanstack)
set_target_properties(gleanstack_gleanstack PROPERTIES EXPORT_NAME gleanstack)
target_link_libraries(gleanstack_gleanstack INTERFACE ${_gs_modules})
target_compile_features(gleanstack_gleanstack INTERFACE cxx_std_20)
install(TARGETS gleanstack_gleanstack EXPORT gleanstackTargets)

set(GLEANSTACK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gleanstack)
install(EXPORT gleanstackTargets NAMESPACE gleanstack:: DESTINATION ${GLEANSTACK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gleanstackConfig.cmake.in
  ${CMAKE_BINARY_DIR}/gleanstackConfig.cmake INSTALL_DESTINATION ${GLEANSTACK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/gleanstackConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/gleanstackConfig.cmake
  ${CMAKE_BINARY_DIR}/gleanstackConfigVersion.cmake DESTINATION ${GLEANSTACK_CMAKE_DIR})

# pkg-config: every linked module (plug-ins are loaded at run time, not linked).
set(_gs_libs "")
foreach(_gs_target IN LISTS _gs_modules)
  get_target_property(_gs_type ${_gs_target} TYPE)
  if(NOT _gs_type STREQUAL "INTERFACE_LIBRARY")
    string(APPEND _gs_libs " -l${_gs_target}")
  endif()
endforeach()
# The libraries of a sanitizer build need the sanitizer runtimes in the program that loads them.
if(GLEANSTACK_SANITIZE)
  target_link_options(gleanstack_gleanstack INTERFACE -fsanitize=address,undefined)
  string(APPEND _gs_libs " -fsanitize=address,undefined")
endif()
file(RELATIVE_PATH _gs_pc_prefix /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_CURRENT_LIST_DIR}/gleanstack.pc.in ${CMAKE_BINARY_DIR}/gleanstack.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/gleanstack.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
