/*
 * Runs the table writer against a live PostgreSQL server: creating and widening tables, binding
 * values, dropping duplicates, paging the inserts and reporting failures. A write first drops
 * duplicates within the batch, then creates or widens the table in one transaction, then checks
 * the keys against the stored rows and inserts what is left. Several tests pin this order by
 * looking at what remains after a failure. The fixture supplies a schema, a settings record, the
 * adapter and an independent client, and expected SQL is compared with the server's statement log.
 * The last test runs a server of its own because it stops it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gleanstack/config/storage_settings.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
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
std::vector<std::size_t> insert_pages(const std::vector<LoggedStatement>& statements) {
  std::vector<std::size_t> rows;
  for (const auto& s : statements) {
    // Searching from position 0 tests for a prefix; the SELECT, CREATE and transaction statements
    // are passed over.
    if (s.text.rfind("INSERT INTO", 0) != 0) continue;
    // Counts opening parentheses: one belongs to the column list and one to each row of values.
    // "(a) VALUES ($1), ($2)" has three, so two rows. This holds as long as no column name
    // contains a parenthesis; values can't disturb it, since they are bound and not part of the
    // text.
    rows.push_back(static_cast<std::size_t>(std::count(s.text.begin(), s.text.end(), '(')) - 1);
  }
  return rows;
}

// Each test writes into a schema of its own in one database of the shared server.
class WriterTest : public ::testing::Test {
 protected:
  // The statics belong to the process, not to the test: the database is created once, and the
  // counter gives s1, s2 and so on, one schema for each test. The schema has to be created here,
  // since the adapter makes tables but no schemas.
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

  // Always names "items". A test that sets another config_->table has to build its own qualified
  // name and can't use table(), count_rows() or rows().
  std::string table() const { return "\"" + schema_ + "\".\"items\""; }
  std::string count_rows() { return *client_->value("SELECT count(*) FROM " + table()); }
  // Ids come from a sequence, so ordering by them gives the rows in the order they were inserted.
  // The columns are raw SQL, which lets a test ask for expressions such as meta::text.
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
  // The adapter below refers to this record, so it is declared first and destroyed last.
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
  // The table's columns follow the key order of the record, after the id. A null gives no hint of
  // a type, so "extra" becomes text, and both lists and maps become jsonb.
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
  // The complete log of one write, in order. The messages are logged around the connection's life:
  // the first comes before connecting and the last after the result.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "Writing data to " + database_ + ".items",
                              "Connected to PostgreSQL at 127.0.0.1:" + port,
                              "Created table " + schema_ + ".items", "Inserted 1 rows",
                              "Successfully wrote 1 records", "PostgreSQL connection closed"}));
  const std::string t = table();
  // The table is made and committed before the insert's own transaction begins, so a batch that
  // fails while inserting leaves its table behind. The INSERT names the columns in byte order,
  // unlike CREATE TABLE, which keeps the record's order.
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
  // One value for each column in the INSERT's byte order: active, extra, meta, price, stock, tags,
  // title. All are sent as text, a boolean as 't' and a list or map as its JSON text.
  EXPECT_EQ(statements[5].parameters,
            (std::vector<std::string>{"'t'", "NULL", R"('{"x": 1, "名": "值"}')", "'19.5'", "'3'",
                                      R"('["a", 1]')", "'Lamp'"}));
}

TEST_F(WriterTest, WidensFromEveryKeyOfTheBatchAndNeverRetypesAColumn) {
  // The column n is INTEGER here, narrower than the BIGINT the adapter picks for a new integer
  // column, so a retyped column would be noticed.
  client_->exec("CREATE TABLE " + table() + " (id SERIAL PRIMARY KEY, title TEXT, n INTEGER)");
  LogCapture logs;
  // Later records bring new keys; the type comes from all of the batch's values for the key.
  const Json records = Json::parse(R"([
    {"title": "a", "n": 1},
    {"title": "b", "price": 2, "n": null},
    {"Title": "c", "price": 3.5, "stock": 3000000000, "n": 2}])");
  EXPECT_EQ(adapter_->write(records), 3);
  using Columns = std::vector<std::pair<std::string, std::string>>;
  // New columns are added in the order their keys first appear in the batch. "price" sees 2 and
  // 3.5 and becomes double precision. "Title" is a column apart from "title" because names are
  // quoted and keep their case.
  EXPECT_EQ(client_->columns(schema_, "items"), (Columns{{"id", "integer"},
                                                         {"title", "text"},
                                                         {"n", "integer"},
                                                         {"price", "double precision"},
                                                         {"Title", "text"},
                                                         {"stock", "bigint"}}));
  // The indexes start at 1 because another debug line comes before the first added column.
  EXPECT_EQ(logs.texts("debug")[1], "Added column price (DOUBLE PRECISION)");
  EXPECT_EQ(logs.texts("debug")[2], "Added column Title (TEXT)");
  EXPECT_EQ(logs.texts("debug")[3], "Added column stock (BIGINT)");
  EXPECT_EQ(logs.texts("debug")[4], "Aligned schema for table " + schema_ + ".items");
  EXPECT_EQ(rows("title, \"Title\", n, price, stock"),
            (std::vector<Row>{{"a", std::nullopt, "1", std::nullopt, std::nullopt},
                              {"b", std::nullopt, std::nullopt, "2", std::nullopt},
                              {std::nullopt, "c", "2", "3.5", "3000000000"}}));

  // A table that has every key: only the two queries, and the debug line.
  logs.clear();
  const auto statements = statements_of([&] { adapter_->write(Json::parse(R"([{"n": 7}])")); });
  // An ALTER TABLE would add to this count, so seven statements show that a table which already
  // has the keys is left alone.
  EXPECT_EQ(statements.size(), 7u);  // BEGIN, two queries, COMMIT, BEGIN, INSERT, COMMIT
  EXPECT_TRUE(logs.contains("Aligned schema for table " + schema_ + ".items"));

  // Existing columns keep their type: a value beyond INTEGER is refused, and nothing is stored.
  try {
    // The first record is valid and the second is not; the count of 4 below (three rows, then one)
    // shows that the valid one was rolled back with it.
    adapter_->write(Json::parse(R"([{"n": 1}, {"n": 3000000000}])"));
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Database write operation failed: Batch insert failed: Field 'n' of record 1 holds "
              "3000000000, which integer column 'n' of table " +
                  schema_ + ".items cannot hold: integer out of range");
    ASSERT_TRUE(e.cause());
  }
  EXPECT_EQ(count_rows(), "4");
}

// How each kind of value lands in a column of each type.
TEST_F(WriterTest, BindsEachKindOfValueByTheColumnType) {
  struct Case {
    std::string column_type;
    std::string value;   // JSON
    std::string stored;  // the column's text form, or "error: <message>"
  };
  // The existing column's type decides how a value is bound. A list going into TEXT is stored as
  // its JSON text, while the text "[1, 2]" going into JSONB remains a string and does not turn
  // into a list. 2.0 fits INTEGER because it has no fraction. For NUMERIC and TEXT a float must
  // arrive with as many digits as it takes to tell it from its neighbours, as 0.30000000000000004
  // shows.
  const std::vector<Case> cases = {
      {"INTEGER", R"("42")", "42"},
      {"BOOLEAN", R"("true")", "t"},
      {"BOOLEAN", "false", "f"},
      {"TEXT", R"([1, "a"])", R"([1, "a"])"},
      {"TEXT", "7", "7"},
      {"TEXT", R"("it's; DROP TABLE x; --")", "it's; DROP TABLE x; --"},
      {"JSONB", R"({"x": [1, null]})", R"({"x": [1, null]})"},
      // A JSON column takes every value as JSON: a text stays a JSON string.
      {"JSONB", R"("[1, 2]")", R"("[1, 2]")"},
      {"JSONB", R"("not json")", R"("not json")"},
      {"JSON", R"("123")", R"("123")"},
      {"JSONB", "5", "5"},
      {"JSONB", "true", "true"},
      {"INTEGER", "2.0", "2"},
      {"BIGINT", "9223372036854775807", "9223372036854775807"},
      {"DOUBLE PRECISION", "NaN", "NaN"},
      {"DOUBLE PRECISION", "-Infinity", "-Infinity"},
      {"DOUBLE PRECISION", "1e308", "1e+308"},
      // A numeric column takes a float as its exact decimal, not cut to 15 digits.
      {"NUMERIC", "0.30000000000000004", "0.30000000000000004"},
      {"NUMERIC", "123456789.12345679", "123456789.12345679"},
      {"TEXT", "0.30000000000000004", "0.30000000000000004"},
      {"TIMESTAMP", R"("2024-05-06 07:08:09")", "2024-05-06 07:08:09"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column_type + " <- " + c.value);
    // A fresh table per case, kind1, kind2 and so on, since each needs a column of another type.
    config_->table = "kind" + std::to_string(++n);
    const std::string t = "\"" + schema_ + "\".\"" + config_->table + "\"";
    client_->exec("CREATE TABLE " + t + " (id SERIAL PRIMARY KEY, v " + c.column_type + ")");
    Json record = Json::object();
    // JSON has no spelling for NaN or infinity, so the parser would refuse these two; they are
    // built as floating-point values instead.
    record["v"] = c.value == "NaN"         ? Json(std::nan(""))
                  : c.value == "-Infinity" ? Json(-INFINITY)
                                           : Json::parse(c.value);
    if (c.stored.rfind("error: ", 0) == 0) {
      try {
        adapter_->write(Json::array({record}));
        ADD_FAILURE() << "no error";
      } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Database write operation failed: Batch insert failed: " + c.stored.substr(7));
      }
      EXPECT_EQ(*client_->value("SELECT count(*) FROM " + t), "0");
    } else {
      EXPECT_EQ(adapter_->write(Json::array({record})), 1);
      EXPECT_EQ(client_->value("SELECT v FROM " + t), c.stored);
    }
  }
}

// A new column takes its type from all of the batch's values for its key, so no number is
// rounded; a fraction bound for an existing integer column fails the whole batch.
TEST_F(WriterTest, KeepsFractionsExactlyOrRefusesTheBatch) {
  struct Case {
    std::string values;  // JSON list of the key's values, record by record
    std::string type;
    std::vector<Cell> stored;
  };
  // Nulls are passed over when the type is chosen: [null, 5] gives bigint, and text is the answer
  // when there is nothing but nulls. One float among integers makes the column double precision,
  // in whichever order they come. Where kinds are mixed, a leading text gives text and 3.5 is
  // stored as "3.5", while a leading map gives jsonb and the text "t" is stored as a JSON string.
  const std::vector<Case> cases = {
      {"[2, 3.5, 19.99]", "double precision", {"2", "3.5", "19.99"}},
      {"[1.0, 2]", "double precision", {"1", "2"}},
      {"[null, 5]", "bigint", {std::nullopt, "5"}},
      {"[null, null]", "text", {std::nullopt, std::nullopt}},
      {R"(["a", 3.5])", "text", {"a", "3.5"}},
      {R"([null, {"x": 1}, "t"])", "jsonb", {std::nullopt, R"({"x": 1})", R"("t")"}},
      {"[true, null, false]", "boolean", {"t", std::nullopt, "f"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    config_->table = "new" + std::to_string(++n);
    Json records = Json::array();
    for (const auto& value : Json::parse(c.values)) records.push_back({{"v", value}});
    LogCapture logs;
    EXPECT_EQ(adapter_->write(records), static_cast<std::int64_t>(records.size()));
    EXPECT_TRUE(logs.contains("Successfully wrote " + std::to_string(records.size()) + " records"));
    // The key's column is the last one, since the adapter puts its own id column first.
    EXPECT_EQ(client_->columns(schema_, config_->table).back(),
              (std::pair<std::string, std::string>{"v", c.type}));
    std::vector<Cell> stored;
    for (const auto& row :
         client_->query("SELECT v FROM \"" + schema_ + "\"." + config_->table + " ORDER BY id")) {
      stored.push_back(row[0]);
    }
    EXPECT_EQ(stored, c.stored);
  }

  // Existing integer columns keep their type: a fraction there is an error naming the table, the
  // column and the record, and nothing of the batch is stored. Integral floats go in exactly.
  config_->table = "items";
  client_->exec("CREATE TABLE \"" + schema_ +
                "\".items (id SERIAL PRIMARY KEY, n INTEGER, s SMALLINT, b BIGINT, label TEXT)");
  // Puts in one good row, with floats that have no fraction going into integer columns. Every
  // refusal below must leave the table with exactly this row.
  ASSERT_EQ(adapter_->write(Json::parse(R"([{"n": 1, "s": 2.0, "b": -3.0}])")), 1);
  const std::string where = " of table " + schema_ + ".items cannot hold exactly";
  struct Refusal {
    Json records;
    std::string message;
  };
  // Records are numbered from 0, and the first offending value is the one reported: 3.5 in record
  // 1, not 19.99 in record 2. NaN and infinity have no integer form and are refused like a
  // fraction. The check covers the id column as well.
  std::vector<Refusal> refusals = {
      {Json::parse(R"([{"n": 2}, {"n": 3.5, "label": "x"}, {"n": 19.99}])"),
       "Field 'n' of record 1 holds 3.5, which integer column 'n'" + where},
      {Json::parse(R"([{"s": 1, "extra": "new"}, {"b": -0.25}])"),
       "Field 'b' of record 1 holds -0.25, which integer column 'b'" + where},
      {Json::array({{{"n", 1}}, {{"n", std::nan("")}}}),
       "Field 'n' of record 1 holds nan, which integer column 'n'" + where},
      {Json::array({{{"id", INFINITY}}}),
       "Field 'id' of record 0 holds inf, which integer column 'id'" + where},
  };
  // So is a number beyond the column type's range, integral floating-point numbers included.
  const std::string beyond = " of table " + schema_ + ".items cannot hold: ";
  // 9223372036854775807.0 can't be held exactly by a double and becomes 2^63, one more than
  // bigint's largest value, so it is refused although the written number looks like the limit.
  // Integers above the signed range, such as 18446744073709551615, must be reported with their
  // true value and not wrapped to a negative one. Floats keep a mark of their kind in the message,
  // as in -3000000000.0.
  const std::vector<std::pair<std::string, std::string>> out_of_range = {
      {R"({"b": 1e20})", "Field 'b' of record 1 holds 1e+20, which integer column 'b'" + beyond +
                             "bigint out of range"},
      {R"({"b": 18446744073709551615})",
       "Field 'b' of record 1 holds 18446744073709551615, which integer column 'b'" + beyond +
           "bigint out of range"},
      {R"({"b": 9223372036854775808})",
       "Field 'b' of record 1 holds 9223372036854775808, which integer column 'b'" + beyond +
           "bigint out of range"},
      {R"({"b": 9223372036854775807.0})",
       "Field 'b' of record 1 holds 9.223372036854776e+18, which integer column 'b'" + beyond +
           "bigint out of range"},
      {R"({"n": 2147483648})", "Field 'n' of record 1 holds 2147483648, which integer column 'n'" +
                                   beyond + "integer out of range"},
      {R"({"n": -2147483649})",
       "Field 'n' of record 1 holds -2147483649, which integer column 'n'" + beyond +
           "integer out of range"},
      {R"({"n": -3e9})", "Field 'n' of record 1 holds -3000000000.0, which integer column 'n'" +
                             beyond + "integer out of range"},
      {R"({"s": 32768})", "Field 's' of record 1 holds 32768, which integer column 's'" + beyond +
                              "smallint out of range"},
      {R"({"s": -32769.0})", "Field 's' of record 1 holds -32769.0, which integer column 's'" +
                                 beyond + "smallint out of range"},
  };
  // A valid record goes in front, so the refused one is always number 1, and a stored 5 would show
  // that part of the batch got through.
  for (const auto& [record, message] : out_of_range) {
    refusals.push_back({Json::array({{{"n", 5}}, Json::parse(record)}), message});
  }
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.message);
    LogCapture logs;
    try {
      adapter_->write(r.records);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Database write operation failed: Batch insert failed: " + r.message);
    }
    // A failed batch must not be reported as written in the log either.
    for (const auto& line : logs.texts("info")) EXPECT_NE(line.rfind("Successfully wrote", 0), 0u);
    EXPECT_EQ(rows("n, s, b"), (std::vector<Row>{{"1", "2", "-3"}}));
  }
  // The ends of each range go in.
  ASSERT_EQ(adapter_->write(Json::parse(R"([
    {"s": 32767, "n": 2147483647, "b": 9223372036854775807},
    {"s": -32768, "n": -2147483648, "b": -9223372036854775808},
    {"s": -32768.0, "n": 2147483647.0, "b": -9223372036854775808.0}])")),
            3);
  // The lowest bigint works as a float as well: -2^63 is a power of two, which a double holds
  // exactly, unlike the upper limit.
  EXPECT_EQ(rows("s, n, b"), (std::vector<Row>{{"2", "1", "-3"},
                                               {"32767", "2147483647", "9223372036854775807"},
                                               {"-32768", "-2147483648", "-9223372036854775808"},
                                               {"-32768", "2147483647", "-9223372036854775808"}}));
}

// A JSON column takes every value as JSON, so a text comes back as the same text.
TEST_F(WriterTest, KeepsATextInAJsonColumnAJsonString) {
  client_->exec("CREATE TABLE " + table() + " (id SERIAL PRIMARY KEY, meta JSONB, doc JSON)");
  ASSERT_EQ(adapter_->write(Json::parse(R"([
    {"meta": "123", "doc": "123"}, {"meta": {"a": [1, "2"]}, "doc": "{\"a\": 1}"},
    {"meta": 5, "doc": false}, {"meta": "not json", "doc": null}])")),
            4);
  // The typeof functions tell the string "123" from the number 123, which a look at the text alone
  // could blur. A null in the record is stored as SQL NULL, not as JSON null: json_typeof gives
  // NULL for the last row, where JSON null would give "null".
  EXPECT_EQ(rows("jsonb_typeof(meta), meta::text, json_typeof(doc), doc::text"),
            (std::vector<Row>{{"string", R"("123")", "string", R"("123")"},
                              {"object", R"({"a": [1, "2"]})", "string", R"("{\"a\": 1}")"},
                              {"number", "5", "boolean", "false"},
                              {"string", R"("not json")", std::nullopt, std::nullopt}}));

  // The duplicate check binds the same way, so the text finds its row again.
  LogCapture logs;
  // The string "123" is in the table from the first write and is dropped. The number 123 is a
  // different JSON value, so it counts as new and is stored, which makes one row written.
  EXPECT_EQ(adapter_->write(Json::parse(R"([{"meta": "123"}, {"meta": 123}])"), true, "meta"), 1);
  EXPECT_TRUE(logs.contains("Removed 1 records already in database"));
  EXPECT_EQ(rows("meta::text").back(), Row{"123"});
}

// The server cuts names to 63 bytes; keys and table names are compared as it cuts them.
TEST_F(WriterTest, ComparesLongNamesAsTheServerShortensThem) {
  // The three lengths to follow: a62 fits whole; long_key is cut to 63 bytes, that is 40 k, the
  // underscore and 22 x; the accented name has a two-byte letter at bytes 63 and 64, so just its
  // first 62 bytes are kept.
  const std::string a62(62, 'a');
  const std::string long_key = std::string(40, 'k') + "_" + std::string(40, 'x');  // 81 bytes
  const std::string accented = a62 + "\u00e9x";  // é would end at byte 64: the cut is before it
  config_->table = std::string(70, 't');
  LogCapture logs;
  // The first round creates the table and the next two must recognise its columns under their cut
  // names. Comparing the full key with the column list would find it missing and try to add a
  // column that exists.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(adapter_->write(Json::array({{{long_key, round}, {accented, "v"}, {"n", round}}})),
              1);
  }
  const std::string t63(63, 't');
  // The log shows the table name as configured, all 70 bytes, while the catalog below knows it by
  // the first 63.
  EXPECT_EQ(logs.texts("info")[1], "Created table " + schema_ + "." + config_->table);
  using Columns = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      client_->columns(schema_, t63),
      (Columns{
          {"id", "integer"}, {long_key.substr(0, 63), "bigint"}, {a62, "text"}, {"n", "bigint"}}));
  EXPECT_EQ(*client_->value("SELECT count(*) FROM \"" + schema_ + "\".\"" + t63 + "\""), "3");
  // The long key also finds its rows as a duplicate key field.
  logs.clear();
  // The value 2 was stored by the last round under the cut column name, so the check has to cut
  // the key field in the same way to find it.
  EXPECT_EQ(adapter_->write(Json::array({{{long_key, 2}, {"n", 9}}}), true, long_key), 0);
  EXPECT_TRUE(logs.contains("Removed 1 records already in database"));

  // Two keys that the server would cut to one name: an error naming both, and nothing changes.
  struct Case {
    std::string first;
    std::string second;
    std::string column;
  };
  // The first pair differs at byte 64, just past the cut. In the second pair é and ü both straddle
  // the limit and are dropped whole, which leaves a62 for both. In the third a short key is itself
  // what the longer one is cut to.
  const std::vector<Case> cases = {
      {long_key, long_key.substr(0, 63) + "y", long_key.substr(0, 63)},
      {a62 + "\u00e9", a62 + "\u00fc", a62},
      {a62, a62 + "\u00fc", a62},
  };
  // Tried with the table in place and without it, because the clash has to be found both before
  // columns are added and before a table is created.
  for (const bool table_exists : {true, false}) {
    config_->table = table_exists ? t63 : "fresh";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.second);
      logs.clear();
      try {
        // The two clashing keys sit in different records, so the check has to look at the keys of
        // the whole batch. The second record also brings a new key "m", which must not be added as
        // a column before the clash is found.
        adapter_->write(Json::array({{{"n", 1}, {c.first, 1}}, {{"m", 2}, {c.second, 2}}}));
        ADD_FAILURE() << "no error";
      } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Database write operation failed: Schema operation failed: Fields " +
                      repr_form(c.first) + " and " + repr_form(c.second) +
                      " would both be column " + repr_form(c.column) +
                      ": PostgreSQL keeps only the first 63 bytes of a name");
      }
      EXPECT_EQ(logs.texts("error").size(), 1u);
    }
  }
  EXPECT_EQ(client_->columns(schema_, t63).size(), 4u);  // no "m" column
  EXPECT_FALSE(client_->value("SELECT to_regclass('\"" + schema_ + "\".fresh')"));
}

// In a database whose encoding is not UTF-8 the server cuts names by its own bytes.
TEST_F(WriterTest, ComparesLongNamesInADatabaseOfAnotherEncoding) {
  const std::string latin1 = "latin1_writer";
  // PostgreSQL accepts an encoding other than the template's only from template0, and the C locale
  // goes with any encoding.
  server_->psql("CREATE DATABASE " + latin1 +
                " ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  // The fixture's schema lives in another database, so this one uses the public schema, which
  // exists from the start.
  PostgreSQLConfig settings(server_->host(), server_->password(), latin1, "items", server_->port(),
                            server_->user(), "public");
  PostgreSQLAdapter adapter(settings);
  // 62 + 1 Latin-1 bytes fit; in UTF-8 the same name takes 64 bytes.
  const std::string key = std::string(62, 'a') + "\u00e9";
  // The key with "x" added is 64 bytes in Latin-1, so the server cuts it to 63 and é survives.
  // Counting in UTF-8 would cut before é and miss the column in the second round.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(adapter.write(Json::array({{{key + "x", round}}})), 1);
  }
  PqTestClient client(*server_, latin1);
  using Columns = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(client.columns("public", "items"), (Columns{{"id", "integer"}, {key, "bigint"}}));
  EXPECT_EQ(*client.value("SELECT count(*) FROM items"), "2");
}

TEST_F(WriterTest, DropsDuplicatesWithinTheBatch) {
  struct Case {
    std::string name;
    Json drop_dup_on;
    std::string records;
    std::vector<std::string> survivors;  // the "n" of each stored row
    std::vector<std::string> info;       // the de-duplication lines
  };
  // With no fields given, the first record's keys decide, so the extra "c" of the second record
  // does not make it different. Key values compare by value: 1, 1.0 and true are one key and 0 and
  // false another, while the text "1" stands apart, which leaves n = 1, 4, 5 and 7. A missing
  // field equals an explicit null. When nothing is dropped, there is no "Removed" line.
  const std::vector<Case> cases = {
      {"by one field",
       "url",
       R"([{"url": "a", "n": 1}, {"url": "a", "n": 2}, {"url": "b", "n": 3}])",
       {"1", "3"},
       {"Removing duplicates based on fields: ['url']", "Removed 1 duplicate records"}},
      {"by the first record's keys",
       nullptr,
       R"([{"url": "a", "n": 1}, {"url": "a", "n": 1, "c": 3}, {"url": "a", "n": 2}])",
       {"1", "2"},
       {"Removing duplicates based on fields: ['url', 'n']", "Removed 1 duplicate records"}},
      {"numbers by value",
       Json::array({"k"}),
       R"([{"k": 1, "n": 1}, {"k": 1.0, "n": 2}, {"k": true, "n": 3}, {"k": "1", "n": 4},
           {"k": 0, "n": 5}, {"k": false, "n": 6}, {"k": 0.5, "n": 7}, {"k": 0.5, "n": 8}])",
       {"1", "4", "5", "7"},
       {"Removing duplicates based on fields: ['k']", "Removed 4 duplicate records"}},
      {"a missing field is none",
       "k",
       R"([{"n": 1}, {"n": 2}, {"k": null, "n": 3}])",
       {"1"},
       {"Removing duplicates based on fields: ['k']", "Removed 2 duplicate records"}},
      {"no duplicates",
       "url",
       R"([{"url": "a", "n": 1}, {"url": "b", "n": 2}])",
       {"1", "2"},
       {"Removing duplicates based on fields: ['url']"}},
  };
  int t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_->table = "dedup" + std::to_string(++t);
    LogCapture logs;
    EXPECT_EQ(adapter_->write(Json::parse(c.records), true, c.drop_dup_on),
              static_cast<std::int64_t>(c.survivors.size()));
    std::vector<std::string> info;
    for (const auto& line : logs.texts("info")) {
      // The stem matches both "Removing" and "Removed". The tables are new, so the line about
      // records already in the database does not turn up among them.
      if (line.rfind("Remov", 0) == 0) info.push_back(line);
    }
    EXPECT_EQ(info, c.info);
    std::vector<std::string> stored;
    for (const auto& row : client_->query("SELECT n FROM \"" + schema_ + "\".\"" + config_->table +
                                          "\" ORDER BY id")) {
      stored.push_back(*row[0]);
    }
    EXPECT_EQ(stored, c.survivors);
  }

  // Without drop_dup nothing is dropped, whatever drop_dup_on says.
  config_->table = "nodedup";
  EXPECT_EQ(adapter_->write(Json::parse(R"([{"u": 1}, {"u": 1}])"), false, "u"), 2);

  // A list under a key field fails the batch before anything is stored.
  config_->table = "listkey";
  LogCapture logs;
  try {
    // With no fields named, the key comes from the first record, here "tags".
    adapter_->write(Json::parse(R"([{"tags": ["a"]}, {"tags": ["a"]}])"), true);
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Database write operation failed: The duplicate key field 'tags' holds a list, "
              "which cannot be compared as a key");
  }
  EXPECT_EQ(logs.texts("error").size(), 1u);
  // The table does not exist, which shows that duplicates within the batch are dealt with before
  // the schema is touched.
  EXPECT_FALSE(client_->value("SELECT to_regclass('\"" + schema_ + "\".listkey')"));
}

TEST_F(WriterTest, DropsRecordsAlreadyInTheTable) {
  ASSERT_EQ(adapter_->write(Json::parse(R"([{"url": "a", "n": 1}, {"url": "b", "n": 2}])")), 2);

  LogCapture logs;
  std::vector<LoggedStatement> statements;
  std::int64_t written = 0;
  statements = statements_of([&] {
    // The four records take three paths: "a" is in the table, "c" is new, and the last two lack
    // the key and equal each other, so the in-batch step keeps n = 4 and drops n = 5. Two rows are
    // written.
    written = adapter_->write(
        Json::parse(R"([{"url": "a", "n": 9}, {"url": "c", "n": 3}, {"n": 4}, {"n": 5}])"), true,
        "url");
  });
  // A record without the key field has NULL there and is never found in the table.
  EXPECT_EQ(written, 2);
  EXPECT_TRUE(logs.contains("Removed 1 duplicate records"));
  EXPECT_TRUE(logs.contains("Removed 1 records already in database"));
  EXPECT_EQ(rows("url, n"),
            (std::vector<Row>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {std::nullopt, "4"}}));
  std::vector<LoggedStatement> checks;
  for (const auto& s : statements) {
    if (s.text.rfind("SELECT k.i", 0) == 0) checks.push_back(s);
  }
  // One query for all the records left by the in-batch step, their keys in one array.
  ASSERT_EQ(checks.size(), 1u);
  // The keys travel as one array parameter. WITH ORDINALITY numbers them from 1, and the query
  // returns the numbers of the keys that have a row in the table. The inner part joins the
  // distinct keys to the table once, so the cost does not grow with one scan per record.
  EXPECT_EQ(checks[0].text,
            "SELECT k.i FROM unnest($1::text[]) WITH ORDINALITY AS k(v1, i) WHERE (k.v1) IN "
            "(SELECT d.v1 FROM " +
                table() +
                " AS t JOIN (SELECT DISTINCT v1 FROM unnest($1::text[]) AS u(v1)) AS d ON "
                "t.\"url\" = d.v1)");
  // Three keys remain after the in-batch step. The record without a url is sent as NULL, which
  // equals nothing in SQL, so it comes back as not found.
  EXPECT_EQ(checks[0].parameters, std::vector<std::string>{"'{a,c,NULL}'"});

  // Every record in the table: new columns are still added, and nothing is inserted.
  logs.clear();
  // The single record is already stored, yet the new column appears: the schema step comes before
  // the check against the table and does not depend on its result.
  EXPECT_EQ(adapter_->write(Json::parse(R"([{"url": "a", "extra": true}])"), true, "url"), 0);
  EXPECT_TRUE(logs.contains("No new data to insert after deduplication"));
  EXPECT_EQ(client_->columns(schema_, "items").back(),
            (std::pair<std::string, std::string>{"extra", "boolean"}));
  EXPECT_FALSE(adapter_->connected());

  // A check that fails keeps every record: a field that is no column, an empty key.
  for (const Json& on : {Json("nope"), Json::array()}) {
    logs.clear();
    // The value "a" is in the table, and a working check would drop it. A result of 1 shows that a
    // failing check lets the record through with a warning and does not lose it.
    EXPECT_EQ(adapter_->write(Json::parse(R"([{"url": "a"}])"), true, on), 1);
    const auto warnings = logs.texts("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Could not check database for duplicates: ", 0), 0u) << warnings[0];
  }
  // Two rows from the start, two from the mixed batch, none from the known record and two from the
  // failing checks.
  EXPECT_EQ(count_rows(), "6");
}

// The check against the table finds what a query per record finds, whatever the key's shape.
// Every table holds matching and other rows first (their "n" is NULL); the records' "n" tells
// which of them were stored.
TEST_F(WriterTest, DropsRecordsAlreadyInTheTableWhateverTheKeyShape) {
  // The stored rows are loaded by the test client and carry no "n". The survivors are therefore
  // just the rows that came from the adapter.
  struct Case {
    std::string name;
    std::string columns;  // the table's, after id
    std::string stored;   // JSON list of rows
    Json drop_dup_on;
    std::string records;
    std::vector<std::string> survivors;  // "n" of the records stored, in order
    std::string warning;                 // the check's warning, "" for none
    bool fails = false;                  // the write fails after the check
  };
  // Texts are read by the column's type, so "044" equals 44, and "2024-01-01" equals that day's
  // midnight. Integer keys compare exactly: 9007199254740992 is stored beside 9007199254740993,
  // though as doubles the two are the same. With two fields, a null in either one means not found,
  // so ("c", null) is stored again. A key the server can't compare makes the whole check fail and
  // lets every record through; the insert then succeeds for a number in a text column but refuses
  // "abc" for an integer one, and the batch is lost.
  const std::vector<Case> cases = {
      {"one text key",
       "url TEXT, n BIGINT",
       R"([{"url": "a"}, {"url": "b"}, {"url": "x"}])",
       "url",
       R"([{"url": "a", "n": 1}, {"url": "c", "n": 2}, {"url": "b", "n": 3}, {"url": "d", "n": 4}])",
       {"2", "4"}},
      {"hostile texts",
       "url TEXT, n BIGINT",
       R"j([{"url": "it's"}, {"url": "say \"hi\""}, {"url": "back\\slash"}, {"url": "NULL"},
           {"url": "{braces}"}, {"url": "a,b"}, {"url": " spaced "}, {"url": ""},
           {"url": "ключ 🙂"}, {"url": "tab\tnew\nline"}, {"url": "(1,2)"}, {"url": "\\"}])j",
       "url",
       R"j([{"url": "it's", "n": 1}, {"url": "it''s", "n": 2}, {"url": "say \"hi\"", "n": 3},
           {"url": "say \\\"hi\\\"", "n": 4}, {"url": "back\\slash", "n": 5},
           {"url": "backslash", "n": 6}, {"url": "NULL", "n": 7}, {"url": "null", "n": 8},
           {"url": null, "n": 9}, {"url": "{braces}", "n": 10}, {"url": "braces", "n": 11},
           {"url": "{braces", "n": 12}, {"url": "a,b", "n": 13}, {"url": "a", "n": 14},
           {"url": "b", "n": 15}, {"url": " spaced ", "n": 16}, {"url": "spaced", "n": 17},
           {"url": "", "n": 18}, {"url": "\"\"", "n": 19}, {"url": "ключ 🙂", "n": 20},
           {"url": "ключ", "n": 21}, {"url": "tab\tnew\nline", "n": 22},
           {"url": "tab new line", "n": 23}, {"url": "(1,2)", "n": 24}, {"url": "\\", "n": 25},
           {"url": "\\\\", "n": 26}, {"url": "{}", "n": 27}, {"url": "{\"a\"}", "n": 28}])j",
       {"2", "4", "6", "8", "9", "11", "12", "14", "15", "17", "19", "21", "23", "26", "27", "28"}},
      {"one integer key",
       "sku BIGINT, n BIGINT",
       R"([{"sku": 1}, {"sku": 2}, {"sku": 7}, {"sku": 9007199254740993}])",
       "sku",
       R"([{"sku": 2, "n": 1}, {"sku": 3, "n": 2}, {"sku": 7.0, "n": 3}, {"sku": 4, "n": 4},
           {"sku": 9007199254740993, "n": 5}, {"sku": 9007199254740992, "n": 6}])",
       {"2", "4", "6"}},
      {"two fields",
       "site TEXT, page BIGINT, n BIGINT",
       R"([{"site": "a", "page": 1}, {"site": "a", "page": 2}, {"site": "b", "page": 1},
           {"site": "c", "page": null}])",
       Json::array({"site", "page"}),
       R"([{"site": "a", "page": 1, "n": 1}, {"site": "b", "page": 2, "n": 2},
           {"site": "b", "page": 1, "n": 3}, {"site": "c", "page": 1, "n": 4},
           {"site": "c", "page": null, "n": 5}, {"site": "a", "page": "2", "n": 6},
           {"page": 2, "n": 7}, {"site": "a,1", "page": 1, "n": 8}])",
       {"2", "4", "5", "7", "8"}},
      {"a null key",
       "url TEXT, n BIGINT",
       R"([{"url": null}, {"url": "a"}])",
       "url",
       R"([{"url": null, "n": 1}, {"url": "a", "n": 2}, {"n": 3}, {"url": "e", "n": 4}])",
       {"1", "4"}},
      {"text digits against an integer column",
       "sku BIGINT, n BIGINT",
       R"([{"sku": 42}, {"sku": 43}, {"sku": 44}])",
       "sku",
       R"([{"sku": "42", "n": 1}, {"sku": "045", "n": 2}, {"sku": " 43", "n": 3},
           {"sku": 46, "n": 4}, {"sku": "044", "n": 5}, {"sku": 47.0, "n": 6}])",
       {"2", "4", "6"}},
      {"a text read by its column's type",
       "at TIMESTAMP, n BIGINT",
       R"([{"at": "2024-01-01 00:00:00"}, {"at": "2024-01-02 10:30:00"}])",
       "at",
       R"([{"at": "2024-01-01", "n": 1}, {"at": "2024-01-01 00:00:01", "n": 2},
           {"at": "Jan 2 2024 10:30", "n": 3}])",
       {"2"}},
      {"a text array key",
       "k TEXT[], n BIGINT",
       R"j([{"k": "{a,b}"}, {"k": "{\"a,b\",c}"}, {"k": "{a,NULL}"}, {"k": "{{a,b},{c,d}}"},
           {"k": "{}"}])j",
       "k",
       R"j([{"k": "{a,b}", "n": 1}, {"k": "{b,a}", "n": 2}, {"k": "{ a , \"b\" }", "n": 3},
           {"k": "{a,b,c}", "n": 4}, {"k": "{\"a,b\",c}", "n": 5}, {"k": "{A,b}", "n": 6},
           {"k": "{a,NULL}", "n": 7}, {"k": "{a,\"NULL\"}", "n": 8},
           {"k": "{{a,b},{c,d}}", "n": 9}, {"k": "{a,b,c,d}", "n": 10}, {"k": "{}", "n": 11},
           {"k": null, "n": 12}])j",
       {"2", "4", "6", "8", "10", "12"}},
      {"varchar and integer array keys",
       "tags VARCHAR(8)[], ids INT[], n BIGINT",
       R"([{"tags": "{a,b}", "ids": "{1,2}"}, {"tags": "{c}", "ids": "{3}"}])",
       Json::array({"tags", "ids"}),
       R"([{"tags": "{a,b}", "ids": "{1,2}", "n": 1}, {"tags": "{a,b}", "ids": "{ 1, 02 }", "n": 2},
           {"tags": "{a,b}", "ids": "{2,1}", "n": 3}, {"tags": "{c}", "ids": "{3}", "n": 4},
           {"tags": "{c}", "ids": "{1,2}", "n": 5}])",
       {"3", "5"}},
      {"an integer array key that is no array of integers: the check fails, then the insert",
       "ids INT[], n BIGINT",
       R"([{"ids": "{1,2}"}])",
       "ids",
       R"([{"ids": "{1,2}", "n": 1}, {"ids": "{a}", "n": 2}])",
       {},
       "Could not check database for duplicates: invalid input syntax for type integer: \"a\"",
       true},
      {"a number against a text column: the check fails, every record is stored",
       "url TEXT, n BIGINT",
       R"([{"url": "1"}, {"url": "2"}])",
       "url",
       R"([{"url": 1, "n": 1}, {"url": "2", "n": 2}, {"url": "3", "n": 3}])",
       {"1", "2", "3"},
       "Could not check database for duplicates: operator does not exist: text = bigint"},
      {"a text that is no integer: the check fails, then the insert",
       "sku BIGINT, n BIGINT",
       R"([{"sku": 42}])",
       "sku",
       R"([{"sku": "42", "n": 1}, {"sku": "abc", "n": 2}])",
       {},
       "Could not check database for duplicates: invalid input syntax for type bigint: \"abc\"",
       true},
  };
  int t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_->table = "shape" + std::to_string(++t);
    const std::string name = "\"" + schema_ + "\"." + config_->table;
    client_->exec("CREATE TABLE " + name + " (id SERIAL PRIMARY KEY, " + c.columns + ")");
    const Json stored = Json::parse(c.stored);
    std::string columns;
    // The column list comes from the first stored row, so the other rows of a case need the same
    // keys. The names go in without quotes and therefore have to be lower case.
    for (const auto& [key, value] : stored.front().items()) {
      columns += (columns.empty() ? "" : ", ") + key;
    }
    // jsonb_populate_recordset converts each JSON field to the type of the table's column. That
    // lets one statement load every shape, arrays and timestamps included, without going through
    // the adapter under test.
    client_->query("INSERT INTO " + name + " (" + columns + ") SELECT " + columns +
                       " FROM jsonb_populate_recordset(NULL::" + name + ", $1)",
                   {stored.dump()});
    LogCapture logs;
    try {
      const auto written = adapter_->write(Json::parse(c.records), true, c.drop_dup_on);
      // Reached only if the write did not throw, so it catches a case that was meant to fail and
      // didn't; the handler below covers the opposite.
      EXPECT_FALSE(c.fails);
      EXPECT_EQ(written, static_cast<std::int64_t>(c.survivors.size()));
    } catch (const DatabaseError& e) {
      EXPECT_TRUE(c.fails) << e.what();
    }
    EXPECT_EQ(logs.texts("warning"),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    std::vector<std::string> survivors;
    for (const auto& row :
         client_->query("SELECT n FROM " + name + " WHERE n IS NOT NULL ORDER BY id")) {
      survivors.push_back(*row[0]);
    }
    EXPECT_EQ(survivors, c.survivors);
    // The rows loaded at the start must all still be there: the check reads the table and changes
    // nothing.
    EXPECT_EQ(*client_->value("SELECT count(*) FROM " + name + " WHERE n IS NULL"),
              std::to_string(stored.size()));
  }
}

// Checking a batch against a table of many rows costs about what writing it into an empty table
// costs: the check is no longer a query per record, each scanning the table.
TEST_F(WriterTest, ChecksABatchAgainstALargeTableAtTheCostOfAWrite) {
  constexpr int kStored = 50000;
  constexpr int kBatch = 2000;
  // Half of the batch is in the filled table already.
  Json records = Json::array();
  for (int i = 0; i < kBatch; ++i) {
    // Pages run from 49000 to 50999, while the filled table holds 0 to 49999, so the first 1000
    // records are found and the other 1000 are new.
    const int page = kStored - kBatch / 2 + i;
    records.push_back({{"url", "https://shop.example/p/" + std::to_string(page)},
                       {"title", "Product " + std::to_string(page)},
                       {"n", i}});
  }
  // Each run gets a table of its own. On a reused one the records of the run before would all be
  // found, and the times could not be compared.
  auto run = [&](const std::string& table, bool filled) {
    config_->table = table;
    const std::string name = "\"" + schema_ + "\"." + table;
    client_->exec("CREATE TABLE " + name +
                  " (id SERIAL PRIMARY KEY, url TEXT, title TEXT, n BIGINT)");
    if (filled) {
      client_->exec("INSERT INTO " + name +
                    " (url, title, n) SELECT 'https://shop.example/p/' || g, 'Product ' || g, g "
                    "FROM generate_series(0, " +
                    std::to_string(kStored - 1) + ") AS g");
    }
    // Timing starts after the table is created and filled, so it covers the adapter's write alone.
    const auto start = std::chrono::steady_clock::now();
    const auto written = adapter_->write(records, true, "url");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(written, filled ? kBatch / 2 : kBatch);
    return took.count();
  };
  // Starts above any real time so that the first run replaces it. The best of three rounds is kept
  // for each kind of table, as a busy machine can make a run slower but hardly faster than the
  // work needs.
  double empty = 1e9;
  double filled = 1e9;
  for (int round = 0; round < 3; ++round) {
    empty = std::min(empty, run("empty" + std::to_string(round), false));
    filled = std::min(filled, run("filled" + std::to_string(round), true));
  }
  // The bound is a ratio between two runs on the same machine, so it does not depend on how fast
  // that machine is. A scan of the 50,000 rows for each of 2,000 records would go far beyond it.
  EXPECT_LE(filled, 3 * empty) << "into a table of " << kStored << " rows: " << filled
                               << " s; into an empty one: " << empty << " s";
}

// Keys go to the server in pages of at most 50,000 keys and about 4 MiB: each page one query,
// each record found in its own page.
TEST_F(WriterTest, ChecksTheKeysInPages) {
  struct Case {
    int records;
    std::size_t key_bytes;
    long queries;
  };
  // 50,000 keys just fill one page and ten more open a second. The last case stays far below that
  // count but holds 5,000,000 bytes of keys, more than 4 MiB (4,194,304), so the size limit splits
  // it.
  const std::vector<Case> cases = {{50000, 8, 1}, {50010, 8, 2}, {5000, 1000, 2}};
  int t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " keys of " + std::to_string(c.key_bytes));
    config_->table = "paged" + std::to_string(++t);
    const std::string name = "\"" + schema_ + "\"." + config_->table;
    // Six digits follow the padding, so each key has exactly key_bytes bytes.
    const std::string padding(c.key_bytes - 6, 'u');
    // Every record is stored but those whose number ends in 007.
    client_->exec("CREATE TABLE " + name + " (id SERIAL PRIMARY KEY, url TEXT, n BIGINT)");
    client_->exec("INSERT INTO " + name + " (url) SELECT '" + padding +
                  "' || lpad(g::text, 6, '0') FROM generate_series(0, " +
                  std::to_string(c.records - 1) + ") AS g WHERE g % 1000 <> 7");
    Json records = Json::array();
    std::vector<std::string> survivors;
    for (int i = 0; i < c.records; ++i) {
      char number[16];
      // Must give the same text as lpad(g::text, 6, '0') in the statement above, or no record
      // would be found in the table.
      std::snprintf(number, sizeof number, "%06d", i);
      records.push_back({{"url", padding + number}, {"n", i}});
      // In the case of 50,010 records, number 50007 falls into the second page. A position counted
      // from the wrong page's start would drop or keep the wrong record there.
      if (i % 1000 == 7) survivors.push_back(std::to_string(i));
    }
    std::int64_t written = 0;
    const auto statements = statements_of([&] { written = adapter_->write(records, true, "url"); });
    EXPECT_EQ(written, static_cast<std::int64_t>(survivors.size()));
    EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                            [](const auto& s) { return s.text.rfind("SELECT k.i", 0) == 0; }),
              c.queries);
    std::vector<std::string> stored;
    for (const auto& row :
         client_->query("SELECT n FROM " + name + " WHERE n IS NOT NULL ORDER BY id")) {
      stored.push_back(*row[0]);
    }
    EXPECT_EQ(stored, survivors);
  }
}

TEST_F(WriterTest, InsertsInPagesOfAHundredRowsInOneTransaction) {
  struct Case {
    std::size_t records;
    std::size_t columns;
    // The expected rows per INSERT. With 700 columns, 93 rows bind 65,100 values and 94 would bind
    // 65,800, above the limit of 65,535, so 200 records go as 93, 93 and 14.
    std::vector<std::size_t> pages;
  };
  // Wide records are paged under the server's 65535 bound values per statement.
  const std::vector<Case> cases = {
      {100, 1, {100}}, {101, 1, {100, 1}}, {250, 1, {100, 100, 50}}, {200, 700, {93, 93, 14}}};
  int t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records of " + std::to_string(c.columns));
    config_->table = "pages" + std::to_string(++t);
    Json records = Json::array();
    for (std::size_t i = 0; i < c.records; ++i) {
      Json record = Json::object();
      for (std::size_t k = 0; k < c.columns; ++k) record["c" + std::to_string(k)] = i;
      records.push_back(record);
    }
    LogCapture logs;
    std::int64_t written = 0;
    const auto statements = statements_of([&] { written = adapter_->write(records); });
    EXPECT_EQ(written, static_cast<std::int64_t>(c.records));
    EXPECT_EQ(insert_pages(statements), c.pages);
    const auto texts = texts_of(statements);
    // The first COMMIT ends the schema step and the second the inserts. Two in all, however many
    // pages there are, means that the pages share one transaction.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "COMMIT"), 2);  // the table's, the rows'
    EXPECT_EQ(texts.back(), "COMMIT");
    EXPECT_TRUE(logs.contains("Inserted " + std::to_string(c.records) + " rows"));
    EXPECT_TRUE(logs.contains("Successfully wrote " + std::to_string(c.records) + " records"));
  }

  // Columns in byte order whatever the records' key order; absent keys are NULL.
  config_->table = "order";
  const auto statements = statements_of(
      [&] { adapter_->write(Json::parse(R"([{"title": "t", "Price": 1}, {"b": 2}])")); });
  const auto pages = insert_pages(statements);
  ASSERT_EQ(pages.size(), 1u);
  for (const auto& s : statements) {
    if (s.text.rfind("INSERT", 0) != 0) continue;
    // Upper case sorts before lower case in byte order, so "Price" comes first. The second record
    // has just "b", and its other two places are bound as NULL.
    EXPECT_NE(s.text.find("(\"Price\", \"b\", \"title\") VALUES ($1, $2, $3), ($4, $5, $6)"),
              std::string::npos)
        << s.text;
    EXPECT_EQ(s.parameters,
              (std::vector<std::string>{"'1'", "NULL", "'t'", "NULL", "'2'", "NULL"}));
  }

  // A failure in the second page takes the first page's rows with it.
  config_->table = "failing";
  Json records = Json::array();
  for (int i = 0; i < 150; ++i) records.push_back({{"n", i}});
  // Record 120 lies in the second page, after 100 rows have already been sent. The new column is
  // bigint, as the integers before it call for, so the server refuses the text.
  records[120]["n"] = "abc";
  try {
    adapter_->write(records);
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(),
                 "Database write operation failed: Batch insert failed: invalid input syntax for "
                 "type bigint: \"abc\"");
  }
  // The table is there, committed before the insert began, but it is empty.
  EXPECT_EQ(*client_->value("SELECT count(*) FROM \"" + schema_ + "\".failing"), "0");
}

TEST_F(WriterTest, RefusesBadInputAndReportsFailuresOnce) {
  LogCapture logs;
  // A null and a single map are refused by their type before anything is logged, whereas the empty
  // list below is valid input: it returns 0 and logs one line, with no sign of a connection.
  EXPECT_THROW(adapter_->write(nullptr), TypeError);
  EXPECT_THROW(adapter_->write(Json::object()), TypeError);
  EXPECT_TRUE(logs.texts().empty());

  EXPECT_EQ(adapter_->write(Json::array()), 0);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"No data to write"});

  struct Case {
    std::string records;
    std::string message;
    bool table_exists = false;  // a table (id SERIAL PRIMARY KEY, a BIGINT) is there first
  };
  // The position in the list matters, since the fourth message names table bad4. A record's "id"
  // clashes with the id column that the adapter adds to a new table. In an existing table it is
  // accepted, but a record without it is bound as NULL, which overrides the serial default and
  // breaks the constraint. An empty record leaves an empty column list, which fails in CREATE
  // TABLE if the table is new and in the INSERT if it exists.
  const std::vector<Case> cases = {
      {R"([[1, 2]])",
       "Database write operation failed: argument 'sample_record' must be dict, not list"},
      {R"([{"a": 1}, 5])",
       "Database write operation failed: Batch insert failed: Record 1 is int, not a map"},
      {R"([{"id": 7, "a": 1}])",
       "Database write operation failed: Schema operation failed: column \"id\" specified more "
       "than once"},
      {R"([{"id": 7, "a": 1}, {"a": 2}])",
       "Database write operation failed: Batch insert failed: null value in column \"id\" of "
       "relation \"bad4\" violates not-null constraint",
       true},
      {R"([{}])",
       "Database write operation failed: Schema operation failed: syntax error at or near \")\""},
      {R"([{}])",
       "Database write operation failed: Batch insert failed: syntax error at or near \")\"", true},
  };
  int t = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    config_->table = "bad" + std::to_string(++t);
    if (c.table_exists) {
      client_->exec("CREATE TABLE \"" + schema_ + "\"." + config_->table +
                    " (id SERIAL PRIMARY KEY, a BIGINT)");
    }
    logs.clear();
    try {
      adapter_->write(Json::parse(c.records));
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The log line carries the message without the exception's outer prefix, so this cuts after
    // the first ": " and keeps the inner prefixes.
    const std::string cause = c.message.substr(c.message.find(": ") + 2);
    EXPECT_EQ(logs.texts("error"),
              std::vector<std::string>{"Failed to write to database: " + cause});
    EXPECT_FALSE(adapter_->connected());
  }

  // No server on the port.
  PostgreSQLConfig nowhere("127.0.0.1", "secret-pw", "db", "t", 1);
  PostgreSQLAdapter adapter(nowhere);
  logs.clear();
  try {
    adapter.write(Json::parse(R"([{"a": 1}])"));
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Database write operation failed: Failed to connect to database: connection to "
                  "server at \"127.0.0.1\", port 1 failed: Connection refused",
                  0),
              0u)
        << e.what();
  }
  EXPECT_EQ(logs.texts("info"), std::vector<std::string>{"Writing data to db.t"});
  EXPECT_EQ(logs.texts("error").size(), 1u);
  adapter.close();
}

TEST_F(WriterTest, NeverLogsOrShowsThePassword) {
  const std::string password = "s3cret-Pa55:@/";
  PostgreSQLConfig wrong(server_->host(), password, database_, "items", server_->port(),
                         server_->user(), schema_);
  // The settings' printable form must leave the password out as well, since it may end up in a log
  // or a message.
  EXPECT_EQ(wrong.repr().find(password), std::string::npos);
  PostgreSQLAdapter adapter(wrong);
  LogCapture logs;
  try {
    adapter.write(Json::parse(R"([{"a": 1}])"));
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    // Makes sure that the password itself was refused. With some other failure, the search for it
    // in the message would show little.
    EXPECT_NE(std::string(e.what()).find("password authentication failed for user"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
  }
  for (const auto& line : logs.texts()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

TEST_F(WriterTest, KeepsHostileNamesAndValuesExactly) {
  // The schema name ends in schema_, so it stays unique in the shared database. The settings hold
  // both names raw, and the quotes are doubled just in the SQL text, as in the statement below.
  config_->schema = "Sch\"ema; DROP SCHEMA public; --" + schema_;
  config_->table = "Tä ble\"; DELETE FROM x; --";
  client_->exec("CREATE SCHEMA \"Sch\"\"ema; DROP SCHEMA public; --" + schema_ + "\"");
  const Json records = Json::parse(R"([
    {"a\"b": "O'Reilly \"quoted\"", "semi;colon": "x); DROP TABLE t; --", "ключ": "значение 🙂",
     "$1": "$2", "%s": "%s", "back\\slash": "\\x00"}])");
  ASSERT_EQ(adapter_->write(records), 1);
  // No fields are named, so all six keys form the duplicate key. The record is found only if each
  // odd name and value comes through quoting and binding unchanged.
  ASSERT_EQ(adapter_->write(records, true), 0);  // found again by every field
  const auto columns = client_->columns(config_->schema, config_->table);
  ASSERT_EQ(columns.size(), 7u);
  const std::string t =
      "\"Sch\"\"ema; DROP SCHEMA public; --" + schema_ + "\".\"Tä ble\"\"; DELETE FROM x; --\"";
  // The last value is the four characters \x00 and not a NUL, so it is stored like other text.
  // "$2" and "%s" must not be taken for placeholders.
  EXPECT_EQ(client_->query("SELECT \"a\"\"b\", \"semi;colon\", \"ключ\", \"$1\", \"%s\", "
                           "\"back\\slash\" FROM " +
                           t),
            (std::vector<Row>{{"O'Reilly \"quoted\"", "x); DROP TABLE t; --",
                               "значение 🙂", "$2", "%s", "\\x00"}}));

  // NUL characters cannot be stored: a clear error naming the record and the field.
  struct Case {
    Json records;
    std::string message;
  };
  // The lengths are given explicitly because a plain literal would end at the NUL. A NUL in a
  // value is met while inserting, one in a field name already in the schema step, and the message
  // shows the name with the byte escaped.
  const std::vector<Case> cases = {
      {Json::array({{{"a\"b", "ok"}}, {{"a\"b", std::string("x\0y", 3)}}}),
       "Database write operation failed: Batch insert failed: Text in field 'a\"b' of record 1 "
       "holds a NUL character, which PostgreSQL cannot store"},
      {Json::array({{{std::string("k\0", 2), 1}}}),
       "Database write operation failed: Schema operation failed: The field name 'k\\x00' holds "
       "a NUL character, which PostgreSQL names cannot hold"},
  };
  for (const auto& c : cases) {
    try {
      adapter_->write(c.records);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(*client_->value("SELECT count(*) FROM " + t), "1");
}

TEST_F(WriterTest, RelaysServerNoticesToTheLibpqLogger) {
  // A handler that just collects messages, so the test can see what arrives on the channel.
  struct Recorder : logging::Handler {
    void emit(const logging::LogRecord& record) override { lines.push_back(record.message); }
    std::vector<std::string> lines;
  };
  auto recorder = std::make_shared<Recorder>();
  auto& channel = logging::get_named_logger("libpq");
  // The named logger outlives this test, so its handlers and level are saved here and put back
  // after the write; otherwise later tests would keep writing into this recorder.
  const auto handlers = channel.handlers();
  const int level = channel.level();
  channel.add_handler(recorder);
  channel.set_level(logging::kDebug);
  // A name longer than the server keeps draws a notice.
  adapter_->write(Json::array({{{std::string(70, 'n'), 1}}}));
  channel.set_handlers(handlers);
  channel.set_level(level);
  // Stops the test here if nothing arrived, because front() on an empty vector is undefined.
  ASSERT_FALSE(recorder->lines.empty());
  EXPECT_NE(recorder->lines.front().find("will be truncated to"), std::string::npos)
      << recorder->lines.front();
}

// The server goes away while a write waits on a table lock.
TEST(WriterServerLoss, FailsCleanlyWhenTheServerStopsMidWrite) {
  GLEANSTACK_REQUIRE_POSTGRES();
  // A server of its own, not the shared one, because the test stops it.
  PostgresServer server;
  const std::string database = server.create_database("lost");
  PostgreSQLConfig settings(server.host(), server.password(), database, "items", server.port());
  PostgreSQLAdapter adapter(settings);
  // Creates the table before it gets locked, so the second write has no table to make and reaches
  // the insert.
  ASSERT_EQ(adapter.write(Json::parse(R"([{"n": 1}])")), 1);

  auto blocker = std::make_unique<PqTestClient>(server, database);
  blocker->exec("BEGIN");
  // This mode conflicts with all other table locks, so the insert has to wait. The lock lasts as
  // long as the transaction, which is left open on purpose.
  blocker->exec("LOCK TABLE public.items IN ACCESS EXCLUSIVE MODE");
  Json records = Json::array();
  for (int i = 0; i < 1000; ++i) records.push_back({{"n", i}});
  std::string failure;
  // The write blocks, so it runs in a thread of its own. The main thread reads `failure` after
  // join(), which makes the string's contents visible to it without a mutex.
  std::thread writer([&] {
    try {
      adapter.write(records);
    } catch (const DatabaseError& e) {
      failure = e.what();
    }
  });
  // Wait until the insert waits on the lock, then stop the server.
  PqTestClient watcher(server, database);
  // Polls for at most about 30 seconds (3000 times 10 ms) until one session is seen waiting on a
  // lock. Stopping the server earlier could hit the connection or schema step, and the message
  // would have another prefix.
  for (int i = 0; i < 3000; ++i) {
    if (watcher.value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'") ==
        "1") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.stop();
  writer.join();
  EXPECT_EQ(failure.rfind("Database write operation failed: Batch insert failed: ", 0), 0u)
      << failure;
  // After the loss the adapter must regard itself as disconnected, so that the next write opens a
  // new connection. That write then fails while connecting and not on the dead session.
  EXPECT_FALSE(adapter.connected());
  try {
    adapter.write(records);
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Database write operation failed: Failed to connect to database: ", 0),
              0u);
  }
}

}  // namespace
}  // namespace gleanstack::writer
