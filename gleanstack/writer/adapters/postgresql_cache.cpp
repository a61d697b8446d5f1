/*
 * Keeps raw records in a PostgreSQL table and reads them back as CacheRecord values. Storing
 * connects, makes sure the table exists, looks for a row with the same value, then inserts;
 * reading connects, runs one ordered SELECT in binary form and decodes rows by column position.
 * The helpers share the adapter's single connection, so they work only between connect() and the
 * close() that Closer runs on the way out. Errors gain a prefix at each level, so a failed
 * connection in a store reads "Raw cache operation failed: Failed to connect: ...".
 */
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/writer/adapters/postgresql.h"
#include "gleanstack/writer/adapters/pq_connection.h"

namespace gleanstack::writer {
namespace {

// Type ids of PostgreSQL's built-in types, as PQftype reports them; row_to_record picks the
// decoding of a column by them.
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kInt8Oid = 20;
constexpr Oid kJsonOid = 114;
constexpr Oid kJsonbOid = 3802;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

const std::string kTableExistsSql =
    "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema = $1 AND "
    "table_name = $2)";

// Accepts the text only if all of it is a number: "42" gives 42, while "42x" stops at the x and
// throws. Empty text, which libpq also returns for a NULL field, throws as well.
std::int64_t parse_id(const char* text) {
  std::int64_t id = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, id);
  if (ec != std::errc() || ptr != end)
    throw ValueError("Row id is not an integer: " + std::string(text));
  return id;
}

// Binary results arrive in network byte order: the bytes 01 02 give 1 * 256 + 2 = 258. A length
// above 8 would push the leading bytes out of the value.
std::uint64_t read_big_endian(const char* bytes, int length) {
  std::uint64_t value = 0;
  // The cast matters where char is signed: a byte such as 0xFF would otherwise widen to a negative
  // number and set all the higher bits.
  for (int i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Cached rows are read in binary form, so no server date style applies to them.
CacheRecord row_to_record(const PGresult* result, int row) {
  // Takes the length from the result instead of looking for a terminator, since binary values may
  // contain zero bytes.
  auto bytes = [&](int column) {
    return std::string(PQgetvalue(result, row, column),
                       static_cast<std::size_t>(PQgetlength(result, row, column)));
  };
  auto column_error = [&](int column) {
    return TypeError(std::string("Column ") + PQfname(result, column) + " has type " +
                     std::to_string(PQftype(result, column)) + ", which the cache cannot read");
  };
  CacheRecord record;
  // Columns are read by position, so both SELECT lists must stay in the order id, raw_json, url,
  // meta, created_at. A NULL field leaves the record's member at its default.
  if (!PQgetisnull(result, row, 0)) {
    const int length = PQgetlength(result, row, 0);
    const Oid type = PQftype(result, 0);
    // Limiting the types to 2, 4 and 8 byte integers also keeps the shift below between 0 and 48.
    if (type != kInt2Oid && type != kInt4Oid && type != kInt8Oid) throw column_error(0);
    const std::uint64_t raw = read_big_endian(PQgetvalue(result, row, 0), length);
    // Sign-extend from the column's width.
    const int shift = 64 - 8 * length;
    // For a two-byte -2, raw is 65534 and shift is 48: moving left puts the sign bit on top, and
    // the signed move right copies it down, giving -2.
    record.id = static_cast<std::int64_t>(raw << shift) >> shift;
  }
  if (!PQgetisnull(result, row, 1)) record.raw_json = bytes(1);
  if (!PQgetisnull(result, row, 2)) record.url = bytes(2);
  if (!PQgetisnull(result, row, 3)) {
    std::string text = bytes(3);
    const Oid type = PQftype(result, 3);
    if (type == kJsonbOid) {
      record.meta = Json::parse(text.substr(1));  // after the format version byte
    } else if (type == kJsonOid) {
      record.meta = Json::parse(text);
    } else {
      // A column of another type is not parsed; its bytes become the metadata as one string.
      record.meta = std::move(text);
    }
  }
  if (!PQgetisnull(result, row, 4)) {
    const Oid type = PQftype(result, 4);
    // Both timestamp types are sent as a signed 8-byte count of microseconds. For the type with
    // time zone the count is in UTC, so the resulting local_time holds the UTC clock reading.
    if ((type != kTimestampOid && type != kTimestamptzOid) || PQgetlength(result, row, 4) != 8) {
      throw column_error(4);
    }
    const auto micros = static_cast<std::int64_t>(read_big_endian(PQgetvalue(result, row, 4), 8));
    // The server sends infinity and -infinity as the two extreme values. They must be refused
    // before the sum below, which would overflow for the upper one.
    if (micros == INT64_MAX || micros == INT64_MIN) {
      throw ValueError("created_at is infinite and has no date-time value");
    }
    using namespace std::chrono;
    // Microseconds since 2000-01-01 00:00:00.
    const local_days epoch{year{2000} / January / 1};
    // A count of 86400000000 is one day and gives 2000-01-02 00:00:00; negative counts give times
    // before 2000.
    record.created_at = local_time<microseconds>(epoch) + microseconds(micros);
  }
  return record;
}

// The first bytes of `text`, at most `limit`, never splitting a UTF-8 sequence.
std::string_view clip_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped; while it is a continuation byte, the cut moves back
  // to the start of that character. "aé" is the bytes 61 C3 A9, so a limit of 2 lands on A9, steps
  // back to C3 and leaves "a".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// "idx_" + table + suffix where the server keeps that name whole. Otherwise the table's part is
// cut short and followed by a hash of the whole table name, so that the three names of one
// table stay apart, and so do those of tables that begin alike.
std::string index_name(pq::Connection& connection, const std::string& table,
                       std::string_view suffix) {
  std::string name = "idx_" + table + std::string(suffix);
  // A name that comes back unchanged from server_names fits as it is, so short table names get
  // readable index names without a hash.
  if (connection.server_names({name}).front() == name) return name;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const unsigned char c : table) hash = (hash ^ c) * 16777619u;
  // Holds the underscore, eight hex digits and the terminating zero.
  char hex[10];
  std::snprintf(hex, sizeof hex, "_%08x", static_cast<unsigned>(hash));
  // Subtracts "idx_" (4), the underscore with its hash (9) and the suffix. With names of 63 bytes,
  // "_created_at" leaves 63 - 4 - 9 - 11 = 39 bytes for the table's part.
  const std::size_t room = pq::kMaxNameBytes - 4 - 9 - suffix.size();
  return "idx_" + std::string(clip_bytes(table, room)) + hex + std::string(suffix);
}

}  // namespace

PostgreSQLCacheAdapter::PostgreSQLCacheAdapter(const config::PostgreSQLConfig& config)
    : config_(config) {}

// Defined here because destroying the unique_ptr needs the complete pq::Connection, which the
// class's header only declares.
PostgreSQLCacheAdapter::~PostgreSQLCacheAdapter() = default;

// Goes through the open connection, so it must not be called before connect() has succeeded.
std::string PostgreSQLCacheAdapter::qualified_table() const {
  return connection_->qualified_table(config_.schema, config_.table);
}

void PostgreSQLCacheAdapter::connect() {
  try {
    // If the constructor throws, the assignment never happens and connection_ stays null, which
    // close() accepts.
    connection_ = std::make_unique<pq::Connection>(config_);
    logging::get_logger().debug("Connected to PostgreSQL at " + config_.host + ":" +
                                std::to_string(config_.port));
  } catch (const std::exception& e) {
    throw DatabaseError(std::string("Failed to connect: ") + e.what(), std::current_exception());
  }
}

void PostgreSQLCacheAdapter::close() {
  // Makes a repeated close, or one after a failed connect, do nothing.
  if (connection_ == nullptr) return;
  connection_.reset();
  logging::get_logger().debug("PostgreSQL connection closed");
}

namespace {

// Closes the adapter's connection on every way out of a public call.
template <class Adapter>
struct Closer {
  Adapter& adapter;
  ~Closer() { adapter.close(); }
};

}  // namespace

// ---- table ----

void PostgreSQLCacheAdapter::ensure_cache_schema() {
  try {
    const Json schema = config_.schema;
    const Json table = config_.table;
    pq::Params params;
    params.add(schema, "schema");
    params.add(table, "table");
    const auto exists = connection_->exec(kTableExistsSql, params);
    // EXISTS answers exactly one row, so row 0 can be read unchecked; its text form is "t" or "f".
    // A table already there is used as it stands: its columns are not compared, and the indexes
    // are made only together with the table.
    if (PQgetvalue(exists.get(), 0, 0)[0] != 't') {
      const std::string target = qualified_table();
      auto index = [&](const char* suffix) {
        return connection_->identifier(index_name(*connection_, config_.table, suffix),
                                       "index name");
      };
      // A record must bring both raw_json and hash, as these are NOT NULL without a default; id
      // and created_at are filled in by the server when left out.
      connection_->exec("CREATE TABLE " + target +
                        " (id SERIAL PRIMARY KEY, url TEXT, raw_json TEXT NOT NULL, hash TEXT NOT "
                        "NULL, meta JSONB, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)");
      connection_->exec("CREATE INDEX " + index("_hash") + " ON " + target + " (hash)");
      // A partial index: rows without a url take no space in it.
      connection_->exec("CREATE INDEX " + index("_url") + " ON " + target +
                        " (url) WHERE url IS NOT NULL");
      connection_->exec("CREATE INDEX " + index("_created_at") + " ON " + target + " (created_at)");
      logging::get_logger().info("Created raw cache table " + config_.schema + "." + config_.table);
    }
    // One commit covers the table and its three indexes, so a failure in any of them reaches the
    // rollback with nothing committed.
    connection_->commit();
  } catch (const std::exception& e) {
    connection_->rollback();
    throw DatabaseError(std::string("Raw cache schema creation failed: ") + e.what(),
                        std::current_exception());
  }
}

// ---- storing ----

std::int64_t PostgreSQLCacheAdapter::cache_single(const Json& record, bool drop_dup,
                                                  const std::string& drop_dup_on) {
  // Checked before the try block, so the TypeError reaches the caller unwrapped and no connection
  // is opened.
  require_map(record, "record");
  const auto& log = logging::get_logger();
  log.info("Caching raw data to " + config_.table);
  Closer<PostgreSQLCacheAdapter> closer{*this};
  try {
    connect();
    ensure_cache_schema();
    if (drop_dup) {
      const auto existing = check_existing(record, drop_dup_on);
      // An id of 0 counts as no match and the record is inserted; SERIAL ids start at 1.
      if (existing && *existing != 0) {
        log.info("Record already exists with ID: " + std::to_string(*existing));
        return *existing;
      }
    }
    const std::int64_t id = insert_with_id(record);
    log.info("Successfully cached record with ID: " + std::to_string(id));
    return id;
  } catch (const std::exception& e) {
    log.error(std::string("Failed to cache raw data: ") + e.what());
    throw DatabaseError(std::string("Raw cache operation failed: ") + e.what(),
                        std::current_exception());
  }
}

// A best-effort lookup: a failing query is logged and answered as "not found", so cache_single
// goes on to insert. With several matching rows, whichever the server returns first is the answer.
std::optional<std::int64_t> PostgreSQLCacheAdapter::check_existing(const Json& record,
                                                                   const std::string& dup_field) {
  require_map(record, "record");
  const auto it = record.find(dup_field);
  // A missing or null value cannot identify a duplicate, since in SQL a comparison with NULL is
  // never true.
  if (it == record.end() || it->is_null()) return std::nullopt;
  try {
    pq::Params params;
    params.add(*it, dup_field);
    const auto found =
        connection_->exec("SELECT id FROM " + qualified_table() + " WHERE " +
                              connection_->identifier(dup_field, "field name") + " = $1 LIMIT 1",
                          params);
    if (PQntuples(found.get()) == 0) return std::nullopt;
    return parse_id(PQgetvalue(found.get(), 0, 0));
  } catch (const std::exception& e) {
    logging::get_logger().warning(std::string("Could not check for existing record: ") + e.what());
    // After a failed statement PostgreSQL refuses further commands in the same transaction, so
    // without this the insert that follows would fail too. The table survives, as
    // ensure_cache_schema has already committed it.
    connection_->rollback();
    return std::nullopt;
  }
}

std::int64_t PostgreSQLCacheAdapter::insert_with_id(const Json& record) {
  require_map(record, "record");
  try {
    std::string columns;
    std::string markers;
    pq::Params params;
    int n = 0;
    // Builds both lists and the parameters in one pass, so column, marker and value keep the same
    // place: keys hash and url pair with $1 and $2. An empty map gives "() VALUES ()", which the
    // server rejects.
    for (const auto& [key, value] : record.items()) {
      if (n > 0) {
        columns += ", ";
        markers += ", ";
      }
      columns += connection_->identifier(key, "field name");
      markers += "$" + std::to_string(++n);
      params.add(value, key);
    }
    const auto inserted = connection_->exec("INSERT INTO " + qualified_table() + " (" + columns +
                                                ") VALUES (" + markers + ") RETURNING id",
                                            params);
    // Read before the commit, so an id that cannot be parsed rolls the row back instead of leaving
    // it stored behind an error.
    const std::int64_t id = parse_id(PQgetvalue(inserted.get(), 0, 0));
    connection_->commit();
    return id;
  } catch (const std::exception& e) {
    connection_->rollback();
    throw DatabaseError(std::string("Failed to insert record: ") + e.what(),
                        std::current_exception());
  }
}

// ---- reading ----

std::optional<CacheRecord> PostgreSQLCacheAdapter::get_single(const std::string& /*status*/,
                                                              bool /*mark_processing*/) {
  const auto& log = logging::get_logger();
  log.info("Retrieving single record from " + config_.table);
  Closer<PostgreSQLCacheAdapter> closer{*this};
  try {
    connect();
    // Unlike cache_single, reading does not create the table; a missing one ends as a
    // DatabaseError.
    const auto rows = connection_->exec_binary("SELECT id, raw_json, url, meta, created_at FROM " +
                                                   qualified_table() + " ORDER BY id ASC LIMIT 1",
                                               pq::Params{});
    if (PQntuples(rows.get()) == 0) {
      log.debug("No records found");
      return std::nullopt;
    }
    CacheRecord record = row_to_record(rows.get(), 0);
    connection_->commit();
    log.debug("Retrieved record ID: " + std::to_string(record.id));
    return record;
  } catch (const std::exception& e) {
    log.error(std::string("Failed to retrieve record: ") + e.what());
    throw DatabaseError(std::string("Record retrieval failed: ") + e.what(),
                        std::current_exception());
  }
}

std::vector<CacheRecord> PostgreSQLCacheAdapter::get_batch(const Json& limit,
                                                           const std::string& /*status*/,
                                                           const Json& filters,
                                                           bool /*mark_processing*/,
                                                           const Json& offset) {
  // The arguments are checked ahead of the try block, so their errors are not turned into
  // DatabaseError and no connection is opened for them.
  const std::int64_t page_limit = int_arg(limit, "limit");
  if (!filters.is_null() && !filters.is_object()) raise_kind_error("filters", "dict", filters);
  const std::int64_t page_offset = int_arg(offset, "offset");
  const auto& log = logging::get_logger();
  log.info("Retrieving batch from " + config_.table);
  Closer<PostgreSQLCacheAdapter> closer{*this};
  try {
    connect();
    const auto [sql, values] = build_query(filters, page_limit, page_offset);
    pq::Params params;
    // The order of values is the numbering of the markers in sql, so they must be added exactly as
    // build_query returned them.
    for (const auto& value : values) params.add(value);
    const auto rows = connection_->exec_binary(sql, params);
    std::vector<CacheRecord> records;
    records.reserve(static_cast<std::size_t>(PQntuples(rows.get())));
    for (int row = 0; row < PQntuples(rows.get()); ++row) {
      records.push_back(row_to_record(rows.get(), row));
    }
    connection_->commit();
    log.debug("Retrieved " + std::to_string(records.size()) + " records");
    return records;
  } catch (const std::exception& e) {
    log.error(std::string("Failed to retrieve batch: ") + e.what());
    throw DatabaseError(std::string("Batch retrieval failed: ") + e.what(),
                        std::current_exception());
  }
}

std::pair<std::string, std::vector<Json>> PostgreSQLCacheAdapter::build_query(
    const Json& filters, std::int64_t limit, std::int64_t offset) const {
  // The condition that is always true lets each filter below start with " AND", whether or not
  // another came before it.
  std::string sql =
      "SELECT id, raw_json, url, meta, created_at FROM " + qualified_table() + " WHERE 1=1";
  std::vector<Json> params;
  // Must be called right after the value is pushed, as the new size is that value's marker number.
  // With only a "batch" filter the statement uses $1 for the batch, $2 for the limit and $3 for
  // the offset.
  auto marker = [&] { return "$" + std::to_string(params.size()); };
  if (filters.is_object() && !filters.empty()) {
    static const std::pair<const char*, const char*> kClauses[] = {
        {"spider", " AND meta->>'spider' = "},
        {"batch", " AND meta->>'batch' = "},
        {"created_at_start", " AND created_at >= "},
        {"created_at_end", " AND created_at <= "},
    };
    // Follows the order of this fixed list, not that of the filters, and ignores unknown keys.
    // Only the values come from the caller, and they travel as parameters, never as SQL text.
    for (const auto& [key, clause] : kClauses) {
      const auto it = filters.find(key);
      if (it == filters.end()) continue;
      params.push_back(*it);
      sql += clause + marker();
    }
    const auto url = filters.find("url_contains");
    if (url != filters.end()) {
      // "shop" becomes "%shop%" and matches anywhere in the url; a % or _ inside the value keeps
      // its wildcard meaning.
      params.push_back("%" + text_form(*url) + "%");
      sql += " AND url LIKE " + marker();
    }
  }
  params.push_back(limit);
  // The order by unique id makes pages follow each other without overlap: limit 10 with offset 20
  // gives the 21st to 30th matching rows.
  sql += " ORDER BY id ASC LIMIT " + marker();
  params.push_back(offset);
  sql += " OFFSET " + marker();
  return {sql, params};
}

}  // namespace gleanstack::writer
