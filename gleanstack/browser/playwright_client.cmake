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
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/playwright_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playwright_client_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playwright_client_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playwright_client_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playwright_client_values.cpp
  DEPS gleanstack_core
  PRIVATE_DEPS gleanstack_logging Threads::Threads)
target_compile_definitions(gleanstack_playwright_client PRIVATE
  GLEANSTACK_NODE_PATH="${_gs_node_path}"
  GLEANSTACK_PLAYWRIGHT_CLI="${PROJECT_SOURCE_DIR}/node_modules/playwright-core/cli.js")
