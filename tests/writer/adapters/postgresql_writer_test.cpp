#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gleanstack/config/storage_settings.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/logging/log_relay.h"
#include "gleanstack/writer/adapters/postgresql.h"
#include "tests/support/log_capture.h"
#include "tests/support/postgres.h"
#include "tests/writer/adapters/pq_test_client.h"

namespace gleanstack::writer {
namespace {

using config::PostgreSQLConfig;
using testing::Cell;
using testing::LogCapture;
using testing::LoggedStatement;
using testing::PostgresServer;
using testing::PqTestClient;
using testing::Row;

std::vector<std::string> texts_of(const std::vector<LoggedStatement>& statements) {
  std::vector<std::string> out;
  for (const auto& s : statements) out.push_back(s.text);
  return out;
}

// The INSERT statements among `statements`, each with its count of rows.
[[maybe_unused]] std::vector<std::size_t> insert_pages(
    const std::vector<LoggedStatement>& statements) {
  std::vector<std::size_t> rows;
  for (const auto& s : statements) {
    if (s.text.rfind("INSERT INTO", 0) != 0) continue;
    rows.push_back(static_cast<std::size_t>(std::count(s.text.begin(), s.text.end(), '(')) - 1);
  }
  return rows;
}

// Each test writes into a schema of its own in one database of the shared server.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_POSTGRES();
    server_ = &testing::shared_postgres();
    static const std::string database = server_->create_database("writer");
    static int schemas = 0;
    database_ = database;
    schema_ = "s" + std::to_string(++schemas);
    client_ = std::make_unique<PqTestClient>(*server_, database_);
    client_->exec("CREATE SCHEMA \"" + schema_ + "\"");
    config_ =
        std::make_unique<PostgreSQLConfig>(server_->host(), server_->password(), database_, "items",
                                           server_->port(), server_->user(), schema_);
    adapter_ = std::make_unique<PostgreSQLAdapter>(*config_);
  }

  std::string table() const { return "\"" + schema_ + "\".\"items\""; }
  std::string count_rows() { return *client_->value("SELECT count(*) FROM " + table()); }
  std::vector<Row> rows(const std::string& columns) {
    return client_->query("SELECT " + columns + " FROM " + table() + " ORDER BY id");
  }
  // Runs `action` and answers the statements the server ran meanwhile.
  template <class F>
  std::vector<LoggedStatement> statements_of(F&& action) {
    const auto mark = server_->log_mark();
    action();
    return testing::logged_statements(server_->log_since(mark));
  }

  PostgresServer* server_ = nullptr;
  std::string database_;
  std::string schema_;
  std::unique_ptr<PqTestClient> client_;
  std::unique_ptr<PostgreSQLConfig> config_;
  std::unique_ptr<PostgreSQLAdapter> adapter_;
};

TEST_F(WriterTest, CreatesTheTableFromTheRecordWithATypePerValue) {
  LogCapture logs;
  const Json records = Json::parse(R"([
    {"title": "Lamp", "price": 19.5, "stock": 3, "active": true, "tags": ["a", 1],
     "extra": null, "meta": {"x": 1, "名": "值"}}])");
  std::vector<LoggedStatement> statements;
  std::int64_t written = -1;
  statements = statements_of([&] { written = adapter_->write(records); });
  EXPECT_EQ(written, 1);
  EXPECT_FALSE(adapter_->connected());

  using Columns = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(client_->columns(schema_, "items"), (Columns{{"id", "integer"},
                                                         {"title", "text"},
                                                         {"price", "double precision"},
                                                         {"stock", "bigint"},
                                                         {"active", "boolean"},
                                                         {"tags", "jsonb"},
                                                         {"extra", "text"},
                                                         {"meta", "jsonb"}}));
  EXPECT_EQ(rows("id, title, price, stock, active, tags, extra, meta"),
            (std::vector<Row>{{"1", "Lamp", "19.5", "3", "t", R"(["a", 1])", std::nullopt,
                               R"({"x": 1, "名": "值"})"}}));

  const std::string port = std::to_string(server_->port());
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "Writing data to " + database_ + ".items",
                              "Connected to PostgreSQL at 127.0.0.1:" + port,
                              "Created table " + schema_ + ".items", "Inserted 1 rows",
                              "Successfully wrote 1 records", "PostgreSQL connection closed"}));
  const std::string t = table();
  EXPECT_EQ(
      texts_of(statements),
      (std::vector<std::string>{
          "BEGIN",
          "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema = $1 AND "
          "table_name = $2)",
          "CREATE TABLE " + t +
              " (id SERIAL PRIMARY KEY, \"title\" TEXT, \"price\" DOUBLE PRECISION, \"stock\" "
              "BIGINT, \"active\" BOOLEAN, \"tags\" JSONB, \"extra\" TEXT, \"meta\" JSONB)",
          "COMMIT", "BEGIN",
          "INSERT INTO " + t +
              " (\"active\", \"extra\", \"meta\", \"price\", \"stock\", \"tags\", \"title\") "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
          "COMMIT"}));
  EXPECT_EQ(statements[1].parameters, (std::vector<std::string>{"'" + schema_ + "'", "'items'"}));
  EXPECT_EQ(statements[5].parameters,
            (std::vector<std::string>{"'t'", "NULL", R"('{"x": 1, "名": "值"}')", "'19.5'", "'3'",
                                      R"('["a", 1]')", "'Lamp'"}));
}

}  // namespace
}  // namespace gleanstack::writer
