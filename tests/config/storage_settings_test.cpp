#include "gleanstack/config/storage_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gleanstack/core/errors.h"

namespace gleanstack::config {
namespace {

TEST(PostgreSQLConfig, FillsFieldsByPositionWithDefaults) {
  const PostgreSQLConfig c("db.local", "pw", "crawl", "items");
  EXPECT_EQ(c.host, "db.local");
  EXPECT_EQ(c.password, "pw");
  EXPECT_EQ(c.db, "crawl");
  EXPECT_EQ(c.table, "items");
  EXPECT_EQ(c.port, 5432);
  EXPECT_EQ(c.user, "postgres");
  EXPECT_EQ(c.schema, "public");
  EXPECT_EQ(c, PostgreSQLConfig("db.local", "pw", "crawl", "items", 5432, "postgres", "public"));
  EXPECT_NE(c, PostgreSQLConfig("db.local", "pw", "crawl", "items", 5433));
  // Blank host, empty user and schema pass.
  EXPECT_NO_THROW(PostgreSQLConfig("  ", "pw", "crawl", "items", 1, "", ""));
  EXPECT_NO_THROW(PostgreSQLConfig("h", "pw", "crawl", "items", 65535));
}

TEST(PostgreSQLConfig, ChecksItsFieldsInOrder) {
  struct Case {
    std::string host, password, db, table;
    int port;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "", "", "", 5432, "host is required"},
      {"h", "", "", "", 5432, "db (database name) is required"},
      {"h", "", "d", "", 5432, "table is required"},
      {"h", "", "d", "t", 0, "password is required"},
      {"h", "p", "d", "t", 0, "port must be between 1 and 65535"},
      {"h", "p", "d", "t", -5, "port must be between 1 and 65535"},
      {"h", "p", "d", "t", 65536, "port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      PostgreSQLConfig(c.host, c.password, c.db, c.table, c.port);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Fields stay writable; validate checks them again when asked.
  PostgreSQLConfig c("h", "p", "d", "t");
  c.host = "";
  try {
    c.validate();
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "host is required");
  }
}

TEST(PostgreSQLConfig, ConnectionTextEncodesUserPasswordAndDatabase) {
  PostgreSQLConfig c("db.example", "p@ss:w/rd-._~ü", "my db", "t");
  EXPECT_EQ(c.connection_string(),
            "postgresql://postgres:p%40ss%3Aw%2Frd-._~%C3%BC@db.example:5432/my%20db");
  c.user = "a b";
  c.port = 0;  // shown as it is, unchecked
  EXPECT_EQ(c.connection_string(),
            "postgresql://a%20b:p%40ss%3Aw%2Frd-._~%C3%BC@db.example:0/my%20db");
}

TEST(PostgreSQLConfig, TextFormMasksThePassword) {
  const PostgreSQLConfig c("h", "hunter2", "d", "t");
  EXPECT_EQ(c.repr(),
            "PostgreSQLConfig(host='h', password='***', db='d', table='t', port=5432, "
            "user='postgres', schema='public')");
  EXPECT_EQ(MySQLConfig("h", "hunter2", "d", "t").repr(),
            "MySQLConfig(host='h', password='***', db='d', table='t', port=3306, user='root')");
}

TEST(PlaceholderConfigs, BuildWithoutChecksAndRefuseToWork) {
  const MySQLConfig mysql("", "", "", "");
  EXPECT_EQ(mysql.port, 3306);
  EXPECT_EQ(mysql.user, "root");
  const SQLiteConfig sqlite("", "");
  const std::vector<std::pair<const DatabaseConfig*, std::string>> cases = {
      {&mysql, "MySQL support is not implemented yet"},
      {&sqlite, "SQLite support is not implemented yet"}};
  for (const auto& [config, message] : cases) {
    try {
      config->validate();
      ADD_FAILURE() << "no error";
    } catch (const NotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    try {
      (void)config->connection_string();
      ADD_FAILURE() << "no error";
    } catch (const NotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace gleanstack::config
