/*
 * Runs the cache adapter against a live PostgreSQL server and checks what lands in the table, what
 * the server was asked and what gets logged. The fixture gives a test its own schema, a settings
 * record, the adapter under test and a second, independent client that inspects the result.
 * Expected SQL is compared with the server's own statement log, so a change in statement text,
 * order or transaction borders shows up here. Tests that need another table or schema change the
 * settings record, which the adapter holds by reference, instead of building a new adapter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gleanstack/config/storage_settings.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/writer/adapters/postgresql.h"
#include "tests/support/log_capture.h"
#include "tests/support/postgres.h"
#include "tests/writer/adapters/pq_test_client.h"

namespace gleanstack::writer {
namespace {

using config::PostgreSQLConfig;
using testing::LogCapture;
using testing::LoggedStatement;
using testing::PostgresServer;
using testing::PqTestClient;
using testing::Row;

// Each test caches into a schema of its own in one database of the shared server.
class CacheTest : public ::testing::Test {
 protected:
  // The function-local statics are set up once per process: the first test creates the database,
  // and the counter then names schemas c1, c2 and so on, so tests don't see each other's rows. The
  // schema must exist before the adapter is used, because the adapter creates tables but expects
  // the schema to be there.
  void SetUp() override {
    GLEANSTACK_REQUIRE_POSTGRES();
    server_ = &testing::shared_postgres();
    static const std::string database = server_->create_database("cache");
    static int schemas = 0;
    database_ = database;
    schema_ = "c" + std::to_string(++schemas);
    client_ = std::make_unique<PqTestClient>(*server_, database_);
    client_->exec("CREATE SCHEMA \"" + schema_ + "\"");
    config_ =
        std::make_unique<PostgreSQLConfig>(server_->host(), server_->password(), database_, "pages",
                                           server_->port(), server_->user(), schema_);
    cache_ = std::make_unique<PostgreSQLCacheAdapter>(*config_);
  }

  // Reads the table name from the settings at each call, so it follows a test that changes
  // config_->table, but it takes the schema from schema_. Neither name has its quotes doubled, so
  // a name that holds a double quote needs its own spelling in the test.
  std::string table() const { return "\"" + schema_ + "\".\"" + config_->table + "\""; }
  std::string count_rows() { return *client_->value("SELECT count(*) FROM " + table()); }
  // Takes a mark in the server's log, runs the action and parses what was logged after the mark.
  // Statements the test client sends inside the action would be collected too, so actions call the
  // adapter alone.
  template <class F>
  std::vector<LoggedStatement> statements_of(F&& action) {
    const auto mark = server_->log_mark();
    action();
    return testing::logged_statements(server_->log_since(mark));
  }
  // A null meta leaves the key out of the record, so the INSERT then names three columns and the
  // stored meta is NULL. A meta given as a C++ string becomes a JSON string, which is how the
  // tests hand over JSON text rather than a map.
  static Json page(const std::string& url, const std::string& hash, Json meta = nullptr) {
    Json record = {{"url", url}, {"raw_json", R"({"title": "x"})"}, {"hash", hash}};
    if (!meta.is_null()) record["meta"] = std::move(meta);
    return record;
  }

  PostgresServer* server_ = nullptr;
  std::string database_;
  std::string schema_;
  std::unique_ptr<PqTestClient> client_;
  // Declared before cache_ so that it is destroyed after it: the adapter refers to this record and
  // does not copy it.
  std::unique_ptr<PostgreSQLConfig> config_;
  std::unique_ptr<PostgreSQLCacheAdapter> cache_;
};

TEST_F(CacheTest, CreatesTheTableOnceAndStoresEachHashOnce) {
  LogCapture logs;
  std::int64_t first = 0;
  const auto statements = statements_of([&] { first = cache_->cache_single(page("u1", "h1")); });
  EXPECT_EQ(first, 1);
  using Columns = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(client_->columns(schema_, "pages"),
            (Columns{{"id", "integer"},
                     {"url", "text"},
                     {"raw_json", "text"},
                     {"hash", "text"},
                     {"meta", "jsonb"},
                     {"created_at", "timestamp without time zone"}}));
  // The definitions are the server's own rendering, not the text that was sent: it drops quotes
  // that lower-case names don't need and puts parentheses round the WHERE condition. The pattern
  // 'idx%' leaves out the primary key's index.
  EXPECT_EQ(client_->query("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = $1 AND "
                           "indexname LIKE 'idx%' ORDER BY indexname",
                           {schema_}),
            (std::vector<Row>{
                {"idx_pages_created_at", "CREATE INDEX idx_pages_created_at ON " + schema_ +
                                             ".pages USING btree (created_at)"},
                {"idx_pages_hash",
                 "CREATE INDEX idx_pages_hash ON " + schema_ + ".pages USING btree (hash)"},
                {"idx_pages_url", "CREATE INDEX idx_pages_url ON " + schema_ +
                                      ".pages USING btree (url) WHERE (url IS NOT NULL)"}}));
  const std::string t = table();
  std::vector<std::string> texts;
  for (const auto& s : statements) texts.push_back(s.text);
  // Two transactions are expected: the table and its indexes are committed first, then the lookup
  // and the insert run in a second one. A failed insert therefore leaves the new table in place.
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          "BEGIN",
          "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema = $1 AND "
          "table_name = $2)",
          "CREATE TABLE " + t +
              " (id SERIAL PRIMARY KEY, url TEXT, raw_json TEXT NOT NULL, hash TEXT NOT NULL, "
              "meta JSONB, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
          "CREATE INDEX \"idx_pages_hash\" ON " + t + " (hash)",
          "CREATE INDEX \"idx_pages_url\" ON " + t + " (url) WHERE url IS NOT NULL",
          "CREATE INDEX \"idx_pages_created_at\" ON " + t + " (created_at)", "COMMIT", "BEGIN",
          "SELECT id FROM " + t + " WHERE \"hash\" = $1 LIMIT 1",
          "INSERT INTO " + t +
              " (\"url\", \"raw_json\", \"hash\") VALUES ($1, $2, $3) RETURNING id",
          "COMMIT"}));
  // Positions 8 and 9 in the list above are the lookup by hash and the INSERT. The values travel
  // as bound parameters, and the log prints them in single quotes.
  EXPECT_EQ(statements[8].parameters, std::vector<std::string>{"'h1'"});
  EXPECT_EQ(statements[9].parameters,
            (std::vector<std::string>{"'u1'", R"('{"title": "x"}')", "'h1'"}));
  EXPECT_EQ(logs.texts("info"),
            (std::vector<std::string>{"Caching raw data to pages",
                                      "Created raw cache table " + schema_ + ".pages",
                                      "Successfully cached record with ID: 1"}));
  EXPECT_FALSE(cache_->connected());

  // The same hash again: the first row's id, nothing stored, no table made.
  logs.clear();
  // The url differs but the hash matches, so the stored row wins and u2 is not written.
  EXPECT_EQ(cache_->cache_single(page("u2", "h1")), 1);
  EXPECT_EQ(logs.texts("info"), (std::vector<std::string>{"Caching raw data to pages",
                                                          "Record already exists with ID: 1"}));
  EXPECT_EQ(count_rows(), "1");
  // Without de-duplication, or by another field, or with an empty hash: new rows.
  EXPECT_EQ(cache_->cache_single(page("u1", "h1"), false), 2);
  // The lookup goes by url here, and u3 is new, so row 3 is stored although h1 is already in the
  // table twice.
  EXPECT_EQ(cache_->cache_single(page("u3", "h1"), true, "url"), 3);
  // An empty hash is a key like any other: the first call finds none and stores row 4, the second
  // finds that row. Ids run on without a gap (1, 2, 3, 4, 5) because a call that finds its record
  // draws no value from the sequence.
  EXPECT_EQ(cache_->cache_single(page("u4", "")), 4);
  EXPECT_EQ(cache_->cache_single(page("u5", "")), 4);
  // A de-duplication field the record lacks: no lookup.
  EXPECT_EQ(cache_->cache_single(page("u5", "h5"), true, "missing"), 5);
}

TEST_F(CacheTest, StoresMetaAsJsonAndReportsFailures) {
  // A map and the JSON text of that map are the same stored value.
  const std::int64_t a = cache_->cache_single(page("a", "ha", {{"spider", "s"}, {"n", 1}}));
  const std::int64_t b = cache_->cache_single(page("b", "hb", R"({"spider": "s", "n": 1})"));
  // JSONB does not keep the order of keys as written: it puts shorter keys first, so "n" comes
  // before "spider" in both rows. The query needs no ORDER BY because the two rows must be equal.
  EXPECT_EQ(client_->query("SELECT meta::text FROM " + table() + " WHERE id IN ($1, $2)",
                           {std::to_string(a), std::to_string(b)}),
            (std::vector<Row>{{R"({"n": 1, "spider": "s"})"}, {R"({"n": 1, "spider": "s"})"}}));

  // The message is kept without a prefix because the same text is expected twice, after one prefix
  // in the exception and after another in the error log.
  struct Case {
    Json record;
    std::string drop_dup_on;
    std::string message;  // after "Raw cache operation failed: "
    std::string warning;  // the failed lookup's line, if any
  };
  // Without a hash there is no lookup, so just the insert fails. For "nope" the lookup fails first
  // and is only a warning; the insert is still tried and its own error is the one reported, which
  // means the failed lookup must not leave the transaction aborted. An empty record gives an
  // INSERT with an empty column list, hence the syntax error. The NUL text is built with an
  // explicit length of 3, as a plain literal would end at the NUL, and its lookup goes by url so
  // that the insert is what meets it.
  const std::vector<Case> cases = {
      {{{"url", "x"}, {"raw_json", "{}"}},
       "hash",
       "Failed to insert record: null value in column \"hash\" of relation \"pages\" violates "
       "not-null constraint",
       ""},
      {page("x", "hx", "not json"), "hash",
       "Failed to insert record: invalid input syntax for type json", ""},
      {{{"raw_json", "{}"}, {"hash", "hy"}, {"nope", 1}},
       "nope",
       "Failed to insert record: column \"nope\" of relation \"pages\" does not exist",
       "Could not check for existing record: column \"nope\" does not exist"},
      {Json::object(), "hash", "Failed to insert record: syntax error at or near \")\"", ""},
      {page("x", std::string("h\0z", 3)), "url",
       "Failed to insert record: Text in field 'hash' holds a NUL character, which PostgreSQL "
       "cannot store",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture logs;
    try {
      cache_->cache_single(c.record, true, c.drop_dup_on);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), "Raw cache operation failed: " + c.message);
      EXPECT_TRUE(e.cause());
    }
    // Comparing the whole list also checks that the failure is logged once, not once per layer it
    // passes through.
    EXPECT_EQ(logs.texts("error"),
              std::vector<std::string>{"Failed to cache raw data: " + c.message});
    EXPECT_EQ(logs.texts("warning"),
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // The connection must be closed on the failing path too, and after the error has been logged.
    EXPECT_EQ(logs.texts().back(), "PostgreSQL connection closed");
    EXPECT_FALSE(cache_->connected());
  }
  // Only the two rows from the start of the test remain, so no failing case stored anything.
  EXPECT_EQ(count_rows(), "2");

  // Argument checks come first: nothing logged, nothing opened.
  LogCapture logs;
  EXPECT_THROW(cache_->cache_single(nullptr), TypeError);
  EXPECT_THROW(cache_->cache_single(Json::array()), TypeError);
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(CacheTest, ReadsTheLowestIdAndFilteredPages) {
  LogCapture logs;
  // Reading never creates the table.
  EXPECT_THROW(cache_->get_single(), DatabaseError);
  // to_regclass answers NULL for a name that does not exist, where a cast to regclass would raise
  // an error. NULL arrives here as an empty optional.
  EXPECT_FALSE(client_->value("SELECT to_regclass($1)", {schema_ + ".pages"}));

  client_->exec("CREATE TABLE " + table() +
                " (id SERIAL PRIMARY KEY, url TEXT, raw_json TEXT NOT NULL, hash TEXT NOT NULL, "
                "meta JSONB, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
  logs.clear();
  EXPECT_EQ(cache_->get_single(), std::nullopt);
  EXPECT_TRUE(logs.contains("No records found"));
  EXPECT_TRUE(cache_->get_batch().empty());
  EXPECT_TRUE(logs.contains("Retrieved 0 records"));

  // Row 1 has a fraction of a second to check the timestamp's precision. Row 4 sets created_at to
  // NULL explicitly, which overrides the column's default, so the reader meets NULL in each
  // nullable column.
  client_->exec(
      "INSERT INTO " + table() +
      " (url, raw_json, hash, meta, created_at) VALUES "
      "('http://shop.example/1', '{\"a\": 1}', 'h1', '{\"spider\": \"a\", \"batch\": \"b1\"}', "
      "'2024-01-01 10:00:00.25'), "
      "('http://blog.example/2', 'r2', 'h2', '{\"spider\": \"b\"}', '2024-01-02 10:00:00'), "
      "('http://shop.example/3', 'r3', 'h3', '{\"spider\": \"a\", \"batch\": \"b2\"}', "
      "'2024-01-03 10:00:00'), "
      "(NULL, 'r4', 'h4', NULL, NULL)");

  logs.clear();
  const auto first = cache_->get_single("done", false);
  ASSERT_TRUE(first);
  using namespace std::chrono;
  EXPECT_EQ(*first, (CacheRecord{.id = 1,
                                 .raw_json = R"({"a": 1})",
                                 .url = "http://shop.example/1",
                                 .meta = {{"batch", "b1"}, {"spider", "a"}},
                                 .created_at = local_days{2024y / January / 1} + 10h + 250ms}));
  EXPECT_EQ(cache_->get_single(), first);  // reading marks nothing
  EXPECT_EQ(logs.texts("info").front(), "Retrieving single record from pages");
  EXPECT_TRUE(logs.contains("Retrieved record ID: 1"));

  const auto last = cache_->get_batch(1, "pending", nullptr, true, 3);
  ASSERT_EQ(last.size(), 1u);
  // The fields left out here keep the defaults of CacheRecord, and that is what NULL in url, meta
  // and created_at must be read as.
  EXPECT_EQ(last[0], (CacheRecord{.id = 4, .raw_json = "r4"}));

  // Statement text and parameters of each page.
  const std::string head =
      "SELECT id, raw_json, url, meta, created_at FROM " + table() + " WHERE 1=1";
  // Limit and offset are JSON values because the adapter accepts more than integers for them. The
  // clauses are the part between "WHERE 1=1" and ORDER BY, and the ids are the rows expected back
  // in order.
  struct Case {
    Json filters;
    Json limit;
    Json offset;
    std::string clauses;
    std::vector<std::string> parameters;
    std::vector<std::int64_t> ids;
  };
  // A limit of 2.7 is cut to 2, which with offset 1 gives rows 2 and 3, and true counts as 1.
  // Clauses come in a fixed order whatever the order of the filters: the start of the period
  // stands before its end although the end is given first. The unknown filter "other" adds no
  // clause. A null spider is bound as NULL, and "= NULL" matches no row. In "_log" the underscore
  // acts as the LIKE wildcard for one character, so the "blog" of row 2 matches.
  const std::vector<Case> cases = {
      {nullptr, 10, 0, "", {"'10'", "'0'"}, {1, 2, 3, 4}},
      {Json::object(), 2.7, 1, "", {"'2'", "'1'"}, {2, 3}},
      {{{"url_contains", "shop"}, {"spider", "a"}, {"other", 1}},
       10,
       0,
       " AND meta->>'spider' = $1 AND url LIKE $2",
       {"'a'", "'%shop%'", "'10'", "'0'"},
       {1, 3}},
      {{{"batch", "b2"}}, 10, 0, " AND meta->>'batch' = $1", {"'b2'", "'10'", "'0'"}, {3}},
      {{{"created_at_end", "2024-01-02 10:00:00"}, {"created_at_start", "2024-01-02 10:00:00"}},
       10,
       0,
       " AND created_at >= $1 AND created_at <= $2",
       {"'2024-01-02 10:00:00'", "'2024-01-02 10:00:00'", "'10'", "'0'"},
       {2}},
      {{{"spider", nullptr}}, 10, 0, " AND meta->>'spider' = $1", {"NULL", "'10'", "'0'"}, {}},
      {{{"url_contains", "_log"}}, true, 0, " AND url LIKE $1", {"'%_log%'", "'1'", "'0'"}, {2}},
      {nullptr, 0, 0, "", {"'0'", "'0'"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters.dump());
    std::vector<CacheRecord> records;
    const auto statements = statements_of(
        [&] { records = cache_->get_batch(c.limit, "pending", c.filters, true, c.offset); });
    std::vector<std::int64_t> ids;
    for (const auto& r : records) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    ASSERT_EQ(statements.size(), 3u);  // BEGIN, the page, COMMIT
    // Limit and offset are bound last, after the filters' values. With two filters there are four
    // parameters, so the statement must end in LIMIT $3 OFFSET $4.
    const std::size_t n = c.parameters.size();
    EXPECT_EQ(statements[1].text, head + c.clauses + " ORDER BY id ASC LIMIT $" +
                                      std::to_string(n - 1) + " OFFSET $" + std::to_string(n));
    EXPECT_EQ(statements[1].parameters, c.parameters);
  }

  // Argument checks come first; server refusals are DatabaseError.
  logs.clear();
  EXPECT_THROW(cache_->get_batch("5"), TypeError);
  EXPECT_THROW(cache_->get_batch(5, "pending", Json::array()), TypeError);
  EXPECT_THROW(cache_->get_batch(5, "pending", nullptr, true, nullptr), TypeError);
  EXPECT_TRUE(logs.texts().empty());
  try {
    // A negative limit has a valid type, so it passes the argument checks and the server is the
    // one to refuse it.
    cache_->get_batch(-1);
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Batch retrieval failed: LIMIT must not be negative");
  }
  EXPECT_EQ(logs.texts("error"),
            std::vector<std::string>{"Failed to retrieve batch: LIMIT must not be negative"});
  EXPECT_FALSE(cache_->connected());
}

TEST_F(CacheTest, KeepsHostileNamesAsWritten) {
  // The adapter already exists at this point; the new names reach it because it reads the settings
  // when it is used. CREATE SCHEMA below has to double the quote inside the name, while the
  // settings hold it as it is.
  config_->schema = schema_ + " Sch\"ema";
  config_->table = "Raw Pages; DROP TABLE x; --";
  client_->exec("CREATE SCHEMA \"" + schema_ + " Sch\"\"ema\"");
  EXPECT_EQ(cache_->cache_single(page("ü'rl", "h")), 1);
  LogCapture logs;
  EXPECT_EQ(cache_->cache_single(page("ü'rl", "h")), 1);  // the table is found again
  EXPECT_FALSE(logs.contains("Created raw cache table " + config_->schema + "." + config_->table));
  const auto record = cache_->get_single();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url, "ü'rl");
  const auto found = cache_->get_batch(10, "pending", {{"url_contains", "'r"}});
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(
      client_->value("SELECT to_regclass($1)",
                     {"\"" + schema_ + " Sch\"\"ema\".\"idx_Raw Pages; DROP TABLE x; --_url\""}));
}

// The server cuts names to 63 bytes: index names stay whole and apart for tables of any length.
TEST_F(CacheTest, GivesEveryIndexADistinctNameWithinTheServersLimit) {
  // (index name, column) of the cache table's three indexes, by column.
  auto indexes = [&](const std::string& table) {
    // The second column of the result is the first indexed column, and sorting by it gives
    // created_at, hash, url. The lists in the cases below rely on that order. The primary key's
    // index is filtered out, which leaves three rows per table.
    return client_->query(
        "SELECT i.relname::text, a.attname::text FROM pg_index x JOIN pg_class i ON i.oid = "
        "x.indexrelid JOIN pg_class t ON t.oid = x.indrelid JOIN pg_namespace n ON n.oid = "
        "t.relnamespace JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = x.indkey[0] "
        "WHERE n.nspname = $1 AND t.relname = $2::name AND NOT x.indisprimary ORDER BY 2",
        {schema_, table});
  };
  // A name kept as it was when it fits; else the table's first bytes, a hash and the suffix.
  auto shortened = [](const std::string& name, const std::string& head, const std::string& suffix) {
    // Expects the head, an underscore, eight hex digits and the suffix. For created_at that is 4 +
    // 39 bytes of head, 1 + 8 for the hash and 11 for the suffix, together exactly 63.
    const std::size_t hash_at = head.size() + 1;
    if (name.size() > 63 || name.rfind(head + "_", 0) != 0 ||
        name.size() != hash_at + 8 + suffix.size() || name.substr(hash_at + 8) != suffix) {
      return false;
    }
    return name.substr(hash_at, 8).find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  // With 50 bytes the hash and url index names take 59 and 58 bytes and fit, while the created_at
  // one would take 65 and has to be shortened. With 58 bytes none of the three fits.
  const std::string p50(50, 'p');
  const std::string p58(58, 'p');
  const std::string e30 = [] {
    std::string e;
    for (int i = 0; i < 30; ++i) e += "\u00e9";  // 60 bytes
    return e;
  }();
  struct Case {
    std::string table;
    std::string server_table;        // as the server keeps it
    std::vector<std::string> kept;   // today's names that fit, by column; "" where shortened
    std::vector<std::string> heads;  // the first part of a shortened name, by column
  };
  // The 58-byte table and the one with "_two" added yield the same heads, so the hash alone keeps
  // their index names apart. They share one schema, where an index name can exist once. The
  // 70-byte name is looked up under the 63 bytes that the server keeps.
  const std::vector<Case> cases = {
      {p50,
       p50,
       {"", "idx_" + p50 + "_hash", "idx_" + p50 + "_url"},
       {"idx_" + p50.substr(0, 39), "", ""}},
      {p58,
       p58,
       {"", "", ""},
       {"idx_" + p58.substr(0, 39), "idx_" + p58.substr(0, 45), "idx_" + p58.substr(0, 46)}},
      {p58 + "_two",
       p58 + "_two",
       {"", "", ""},
       {"idx_" + p58.substr(0, 39), "idx_" + p58.substr(0, 45), "idx_" + p58.substr(0, 46)}},
      {std::string(70, 'q'),
       std::string(63, 'q'),
       {"", "", ""},
       {"idx_" + std::string(39, 'q'), "idx_" + std::string(45, 'q'),
        "idx_" + std::string(46, 'q')}},
      // Cut at a character boundary: 38, 44 and 46 bytes of the table's name.
      {e30,
       e30,
       {"", "", ""},
       {"idx_" + e30.substr(0, 38), "idx_" + e30.substr(0, 44), "idx_" + e30.substr(0, 46)}},
  };
  const std::vector<std::string> columns = {"created_at", "hash", "url"};
  const std::vector<std::string> suffixes = {"_created_at", "_hash", "_url"};
  std::vector<std::string> all_names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    config_->table = c.table;
    LogCapture logs;
    EXPECT_EQ(cache_->cache_single(page("u", "h1")), 1);
    EXPECT_EQ(cache_->cache_single(page("u", "h2")), 2);
    // The third call must find both the table and the row again, even when the server keeps the
    // table under a shorter name than the settings hold.
    EXPECT_EQ(cache_->cache_single(page("u", "h1")), 1);
    EXPECT_EQ(logs.texts("info")[1], "Created raw cache table " + schema_ + "." + c.table);
    const auto found = indexes(c.server_table);
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(*found[i][1], columns[i]);
      const std::string& name = *found[i][0];
      if (!c.kept[i].empty()) {
        EXPECT_EQ(name, c.kept[i]);
      } else {
        EXPECT_TRUE(shortened(name, c.heads[i], suffixes[i])) << name;
      }
      all_names.push_back(name);
    }
    const auto reads = cache_->get_batch(10, "pending", {{"url_contains", "u"}});
    EXPECT_EQ(reads.size(), 2u);
  }
  // Sorting brings equal names together, so adjacent_find reaches the end exactly when the 15
  // names are distinct.
  std::sort(all_names.begin(), all_names.end());
  EXPECT_EQ(std::adjacent_find(all_names.begin(), all_names.end()), all_names.end());
}

TEST_F(CacheTest, ReportsAnUnreachableServerOnce) {
  PostgreSQLConfig nowhere("127.0.0.1", "pw", "db", "t", 1);
  PostgreSQLCacheAdapter cache(nowhere);  // building connects to nothing
  const std::string refused =
      "Failed to connect: connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
  LogCapture logs;
  try {
    cache.get_single();
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    // Searching backwards from position 0 tests for a prefix. The end of the message is left open
    // because libpq may add lines of its own after the refusal.
    EXPECT_EQ(std::string(e.what()).rfind("Record retrieval failed: " + refused, 0), 0u)
        << e.what();
  }
  ASSERT_EQ(logs.texts("error").size(), 1u);
  EXPECT_EQ(logs.texts("error")[0].rfind("Failed to retrieve record: " + refused, 0), 0u);
  // The unary plus turns each lambda into a plain function pointer, which gives the two entries
  // one common type to loop over. The empty record passes the argument check, so that call also
  // gets as far as connecting.
  for (auto call : {+[](PostgreSQLCacheAdapter& c) { c.get_batch(); },
                    +[](PostgreSQLCacheAdapter& c) { c.cache_single(Json::object()); }}) {
    try {
      call(cache);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(": " + refused), std::string::npos) << e.what();
    }
  }
  logs.clear();
  // With no connection open, close does nothing and logs nothing, and it may be called repeatedly.
  cache.close();
  cache.close();
  EXPECT_TRUE(logs.texts().empty());
}

}  // namespace
}  // namespace gleanstack::writer
