// The adapters keep their settings by reference. Built as it is, this file shows that adapters
// take a settings record that outlives them; built with GLEANSTACK_FROM_TEMPORARY naming an
// adapter, it builds that adapter from a temporary record, which the compiler must refuse.
#include "gleanstack/config/storage_settings.h"
#include "gleanstack/writer/adapters/postgresql.h"

namespace gleanstack::writer {

void build_adapters_from_settings() {
  config::PostgreSQLConfig settings("127.0.0.1", "pw", "db", "items");
  PostgreSQLAdapter writer(settings);
  PostgreSQLCacheAdapter cache(settings);
  settings.table = "other";  // seen by both at their next use
#ifdef GLEANSTACK_FROM_TEMPORARY
  GLEANSTACK_FROM_TEMPORARY dangling(config::PostgreSQLConfig("127.0.0.1", "pw", "db", "items"));
#endif
}

}  // namespace gleanstack::writer
