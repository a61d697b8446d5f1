// Settings records that tell the database writer and the record cache which server to reach and
// which table to work on.
#pragma once

#include <string>

namespace gleanstack::config {

// Base of every settings kind.
class DatabaseConfig {
 public:
  virtual ~DatabaseConfig() = default;
  // The connection text of the database kind.
  virtual std::string connection_string() const = 0;
  // Raises ValueError when a setting is missing or invalid.
  virtual void validate() const = 0;

  bool operator==(const DatabaseConfig&) const = default;
};

// PostgreSQL settings. Built checked; fields stay writable afterwards and are read anew by every
// user, so a reassigned field is seen at its next use.
class PostgreSQLConfig : public DatabaseConfig {
 public:
  // Stores the fields, then runs validate().
  PostgreSQLConfig(std::string host, std::string password, std::string db, std::string table,
                   int port = 5432, std::string user = "postgres", std::string schema = "public");

  // "postgresql://user:password@host:port/db", user, password and db percent-encoded.
  std::string connection_string() const override;
  // Checks, in order: host, db, table and password non-empty, port within 1..65535.
  void validate() const override;
  // The record's text form, with the password masked.
  std::string repr() const;

  bool operator==(const PostgreSQLConfig&) const = default;

  std::string host;
  std::string password;
  std::string db;
  std::string table;
  int port = 5432;
  std::string user = "postgres";
  std::string schema = "public";
};

// Placeholder: validate() and connection_string() raise NotImplementedError.
class MySQLConfig : public DatabaseConfig {
 public:
  MySQLConfig(std::string host, std::string password, std::string db, std::string table,
              int port = 3306, std::string user = "root");

  std::string connection_string() const override;
  void validate() const override;
  // The record's text form, with the password masked.
  std::string repr() const;

  bool operator==(const MySQLConfig&) const = default;

  std::string host;
  std::string password;
  std::string db;
  std::string table;
  int port = 3306;
  std::string user = "root";
};

// Placeholder: validate() and connection_string() raise NotImplementedError.
class SQLiteConfig : public DatabaseConfig {
 public:
  SQLiteConfig(std::string db_path, std::string table);

  std::string connection_string() const override;
  void validate() const override;
  std::string repr() const;

  bool operator==(const SQLiteConfig&) const = default;

  std::string db_path;
  std::string table;
};

}  // namespace gleanstack::config
