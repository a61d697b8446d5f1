# gleanstack_module(<name> SOURCES <files...> [HEADERS <files...>] [DEPS <targets...>]
#                   [PRIVATE_DEPS <targets...>] [PLUGIN])
#
# Makes the shared library gleanstack_<name> (alias gleanstack::<name>) with the project's flags;
# it requires C++20 of whatever uses it.
# SOURCES and HEADERS are relative to the calling fragment's folder (absolute paths are taken as
# they are); each must be an existing file. HEADERS are the module's public headers: they are
# installed under include/gleanstack/<folder>/, nothing else is. DEPS are public (the module's
# headers use them), PRIVATE_DEPS are used by its sources only. PLUGIN marks a library that is
# loaded with dlopen and never linked (no umbrella membership).
function(gleanstack_module name)
  cmake_parse_arguments(ARG "PLUGIN" "" "SOURCES;HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target gleanstack_${name})
  gleanstack_resolve_files(_sources ${ARG_SOURCES})
  gleanstack_resolve_files(_headers ${ARG_HEADERS})
  add_library(${target} ${_sources} ${_headers})
  add_library(gleanstack::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} EXPORT_NAME ${name})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The public headers are C++20: the requirement reaches every consumer, installed ones too.
  target_compile_features(${target} PUBLIC cxx_std_20)
  gleanstack_flags(${target})
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  install(TARGETS ${target} EXPORT gleanstackTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  gleanstack_install_headers(${_headers})
  if(NOT ARG_PLUGIN)
    set_property(GLOBAL APPEND PROPERTY GLEANSTACK_MODULES ${target})
  endif()
endfunction()

# gleanstack_interface(<name> [HEADERS <files...>] [DEPS <targets...>])
# A header-only module: an INTERFACE library gleanstack_<name> carrying its dependencies and
# the C++20 requirement.
function(gleanstack_interface name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(target gleanstack_${name})
  gleanstack_resolve_files(_headers ${ARG_HEADERS})
  add_library(${target} INTERFACE)
  add_library(gleanstack::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  target_include_directories(${target} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  target_compile_features(${target} INTERFACE cxx_std_20)
  install(TARGETS ${target} EXPORT gleanstackTargets)
  gleanstack_install_headers(${_headers})
  set_property(GLOBAL APPEND PROPERTY GLEANSTACK_MODULES ${target})
endfunction()

# Absolute paths of files named relative to the calling fragment; a name that is not an
# existing file stops the configuration.
function(gleanstack_resolve_files out)
  set(result "")
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE "${f}")
      set(path "${f}")
    else()
      set(path "${CMAKE_CURRENT_LIST_DIR}/${f}")
    endif()
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      message(FATAL_ERROR "gleanstack: '${f}' is not a file (in ${CMAKE_CURRENT_LIST_FILE})")
    endif()
    list(APPEND result "${path}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Installs public headers under include/, keeping their place below the package folder.
function(gleanstack_install_headers)
  foreach(h IN LISTS ARGN)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${h}" NORMALIZE _in_tree)
    if(_in_tree)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${h}")
    else()
      # Generated headers live under <binary dir>/generated/gleanstack/...
      string(REGEX REPLACE "^.*/generated/" "" rel "${h}")
    endif()
    cmake_path(GET rel PARENT_PATH dir)
    install(FILES "${h}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
  endforeach()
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
