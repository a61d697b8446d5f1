# gleanstack_module(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#
# Makes the shared library gleanstack_<name> with the project's flags. DEPS are public
# (the module's headers use them), PRIVATE_DEPS are used by its sources only.
function(gleanstack_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target gleanstack_${name})
  add_library(${target} ${ARG_SOURCES})
  add_library(gleanstack::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  gleanstack_flags(${target})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  install(TARGETS ${target} EXPORT gleanstackTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# Warnings for every target of the project.
function(gleanstack_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(GLEANSTACK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Every *.cmake file of the calling folder declares the modules of that folder.
macro(gleanstack_include_fragments)
  file(GLOB _gs_fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _gs_fragments)
  foreach(_gs_fragment IN LISTS _gs_fragments)
    include(${_gs_fragment})
  endforeach()
endmacro()

# A folder of the package: its *.cmake fragments, then every subfolder that has a CMakeLists.txt.
macro(gleanstack_folder)
  gleanstack_include_fragments()
  file(GLOB _gs_children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _gs_children)
  foreach(_gs_child IN LISTS _gs_children)
    if(IS_DIRECTORY ${_gs_child} AND EXISTS ${_gs_child}/CMakeLists.txt)
      add_subdirectory(${_gs_child})
    endif()
  endforeach()
endmacro()
