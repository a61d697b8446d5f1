gleanstack_module(script_library
  SOURCES script_library.cpp HEADERS script_library.h
  DEPS gleanstack_core
  PRIVATE_DEPS ${CMAKE_DL_LIBS})
target_compile_definitions(gleanstack_script_library PRIVATE
  GLEANSTACK_SOURCE_PACKAGE_DIR="${PROJECT_SOURCE_DIR}/gleanstack")
# The script folders are installed beside the libraries, where package_root() looks first.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/gleanstack/browser/js_scripts
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/gleanstack/browser)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/gleanstack/actions/js_templates
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/gleanstack/actions)
