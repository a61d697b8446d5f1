gleanstack_require(PostgreSQL)
gleanstack_module(postgresql
  SOURCES postgresql.cpp postgresql_cache.cpp pq_connection.cpp pq_connection.h
  HEADERS postgresql.h
  DEPS gleanstack_adapters_base gleanstack_storage_settings gleanstack_core
  PRIVATE_DEPS PostgreSQL::PostgreSQL gleanstack_logging gleanstack_log_relay)
