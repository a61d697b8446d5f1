gleanstack_require(PostgreSQL)
gleanstack_test(log_relay
  LIBS gleanstack_log_relay gleanstack_logging spdlog::spdlog PkgConfig::GLIB LibXml2::LibXml2
    PostgreSQL::PostgreSQL CURL::libcurl)
