#include "gleanstack/config/storage_settings.h"

#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::config {
namespace {

// A password is never shown: '***' when one is set.
std::string masked(const std::string& password) { return password.empty() ? "''" : "'***'"; }

}  // namespace

PostgreSQLConfig::PostgreSQLConfig(std::string host, std::string password, std::string db,
                                   std::string table, int port, std::string user,
                                   std::string schema)
    : host(std::move(host)),
      password(std::move(password)),
      db(std::move(db)),
      table(std::move(table)),
      port(port),
      user(std::move(user)),
      schema(std::move(schema)) {
  validate();
}

std::string PostgreSQLConfig::connection_string() const {
  return "postgresql://" + utils::quote(user, "") + ":" + utils::quote(password, "") + "@" + host +
         ":" + std::to_string(port) + "/" + utils::quote(db, "");
}

void PostgreSQLConfig::validate() const {
  if (host.empty()) throw ValueError("host is required");
  if (db.empty()) throw ValueError("db (database name) is required");
  if (table.empty()) throw ValueError("table is required");
  if (password.empty()) throw ValueError("password is required");
  if (port < 1 || port > 65535) throw ValueError("port must be between 1 and 65535");
}

std::string PostgreSQLConfig::repr() const {
  return "PostgreSQLConfig(host=" + repr_form(host) + ", password=" + masked(password) +
         ", db=" + repr_form(db) + ", table=" + repr_form(table) +
         ", port=" + std::to_string(port) + ", user=" + repr_form(user) +
         ", schema=" + repr_form(schema) + ")";
}

MySQLConfig::MySQLConfig(std::string host, std::string password, std::string db, std::string table,
                         int port, std::string user)
    : host(std::move(host)),
      password(std::move(password)),
      db(std::move(db)),
      table(std::move(table)),
      port(port),
      user(std::move(user)) {}

std::string MySQLConfig::connection_string() const {
  throw NotImplementedError("MySQL support is not implemented yet");
}

void MySQLConfig::validate() const {
  throw NotImplementedError("MySQL support is not implemented yet");
}

std::string MySQLConfig::repr() const {
  return "MySQLConfig(host=" + repr_form(host) + ", password=" + masked(password) +
         ", db=" + repr_form(db) + ", table=" + repr_form(table) +
         ", port=" + std::to_string(port) + ", user=" + repr_form(user) + ")";
}

SQLiteConfig::SQLiteConfig(std::string db_path, std::string table)
    : db_path(std::move(db_path)), table(std::move(table)) {}

std::string SQLiteConfig::connection_string() const {
  throw NotImplementedError("SQLite support is not implemented yet");
}

void SQLiteConfig::validate() const {
  throw NotImplementedError("SQLite support is not implemented yet");
}

std::string SQLiteConfig::repr() const {
  return "SQLiteConfig(db_path=" + repr_form(db_path) + ", table=" + repr_form(table) + ")";
}

}  // namespace gleanstack::config
