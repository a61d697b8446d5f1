gleanstack_require(PostgreSQL)
gleanstack_test(postgresql_writer
  LIBS gleanstack_postgresql gleanstack_storage_settings gleanstack_logging gleanstack_log_relay
    PostgreSQL::PostgreSQL
  LABELS postgres)
gleanstack_test(postgresql_cache
  LIBS gleanstack_postgresql gleanstack_storage_settings gleanstack_logging PostgreSQL::PostgreSQL
  LABELS postgres)
