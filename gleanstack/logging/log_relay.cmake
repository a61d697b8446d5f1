gleanstack_module(log_relay SOURCES log_relay.cpp HEADERS log_relay.h
  DEPS CURL::libcurl
  PRIVATE_DEPS gleanstack_core gleanstack_logging spdlog::spdlog PkgConfig::GLIB LibXml2::LibXml2)
