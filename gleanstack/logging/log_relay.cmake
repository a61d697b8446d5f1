gleanstack_module(log_relay SOURCES ${CMAKE_CURRENT_LIST_DIR} /
                  log_relay.cpp DEPS CURL::libcurl PRIVATE_DEPS gleanstack_core gleanstack_logging
                      spdlog::spdlog PkgConfig::GLIB LibXml2::LibXml2)
