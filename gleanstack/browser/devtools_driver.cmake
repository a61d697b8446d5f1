# The built-in copies of the in-page scripts come from the js_scripts files themselves: they are
# read into a generated header, again whenever one of them changes.
set(_gs_js_dir ${CMAKE_CURRENT_LIST_DIR}/js_scripts)
set(_gs_js_include ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_gs_js_header ${_gs_js_include}/gleanstack/browser/builtin_scripts.h)
set(_gs_js_body "// Generated from gleanstack/browser/js_scripts; do not edit.\n#pragma once\n\n")
string(APPEND _gs_js_body "#include <string_view>\n\nnamespace gleanstack::browser::builtin {\n\n")
foreach(_gs_js light_dom probe_repeated_nodes probe_ecom_products)
  set(_gs_js_file ${_gs_js_dir}/${_gs_js}.js)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_gs_js_file})
  file(READ ${_gs_js_file} _gs_js_text)
  string(FIND "${_gs_js_text}" ")gs_js\"" _gs_js_clash)
  if(NOT _gs_js_clash EQUAL -1)
    message(FATAL_ERROR "${_gs_js_file} contains the raw-string delimiter )gs_js\"")
  endif()
  string(APPEND _gs_js_body
    "inline constexpr std::string_view ${_gs_js} = R\"gs_js(${_gs_js_text})gs_js\";\n\n")
endforeach()
string(APPEND _gs_js_body "}  // namespace gleanstack::browser::builtin\n")
set(_gs_js_old "")
if(EXISTS ${_gs_js_header})
  file(READ ${_gs_js_header} _gs_js_old)
endif()
if(NOT _gs_js_old STREQUAL _gs_js_body)
  file(WRITE ${_gs_js_header} "${_gs_js_body}")
endif()

gleanstack_module(devtools_driver
  SOURCES devtools_driver.cpp devtools_driver_eval.cpp devtools_driver_actions.cpp
    devtools_driver_cookies.cpp ${_gs_js_header}
  HEADERS devtools_driver.h
  DEPS gleanstack_browser_base gleanstack_types gleanstack_core gleanstack_cdp_client
  PRIVATE_DEPS gleanstack_driver_input gleanstack_json_reader gleanstack_logging gleanstack_page_height
    gleanstack_script_library)
target_include_directories(gleanstack_devtools_driver PRIVATE ${_gs_js_include})
