gleanstack_module(core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/values.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interrupt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/warnings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/regex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS PkgConfig::GLIB PkgConfig::PCRE2 Threads::Threads)
