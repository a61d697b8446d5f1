# The Playwright driver runs as `<node> <cli.js> run-driver`, both by absolute path: node as
# found now, cli.js from the source tree's node_modules (npm ci). Both can be overridden at
# run time through PlaywrightOptions.
find_program(GLEANSTACK_NODE_EXECUTABLE node DOC "Absolute path of node for the Playwright driver")
if(GLEANSTACK_NODE_EXECUTABLE)
  set(_gs_node_path "${GLEANSTACK_NODE_EXECUTABLE}")
else()
  set(_gs_node_path "")
endif()

gleanstack_module(playwright_client
  SOURCES playwright_client.cpp playwright_client_connection.cpp playwright_client_json.cpp
    playwright_client_process.cpp playwright_client_values.cpp
  HEADERS playwright_client.h playwright_client_connection.h
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_json_reader gleanstack_logging Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(gleanstack_playwright_client PRIVATE
  GLEANSTACK_NODE_PATH="${_gs_node_path}"
  GLEANSTACK_PLAYWRIGHT_CLI="${PROJECT_SOURCE_DIR}/node_modules/playwright-core/cli.js")
# Installed beside the libraries, where an installed client looks first.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/node_modules/playwright-core
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/gleanstack/node_modules OPTIONAL)
