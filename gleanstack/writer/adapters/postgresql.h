// PostgreSQL writer and record cache.
//
// PostgreSQLAdapter stores batches of records as rows of one table, which it creates from the
// records or widens with the columns it lacks; it can drop duplicates within the batch and
// against the table, and inserts the rest in one transaction. PostgreSQLCacheAdapter keeps raw
// records (address, JSON text, content hash, metadata) one row each and reads them back.
// Both keep the settings by reference (never a temporary), read them at every use, and open one
// connection per public call, closed before the call returns.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/config/storage_settings.h"
#include "gleanstack/core/json.h"
#include "gleanstack/writer/adapters/base.h"

namespace gleanstack::writer {

namespace pq {
class Connection;
}

// Custom exception for database operations. The message names the failed step; cause() is the
// error it was raised for.
class DatabaseError : public std::runtime_error {
 public:
  explicit DatabaseError(const std::string& message, std::exception_ptr cause = nullptr);
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

class PostgreSQLAdapter : public DatabaseAdapter {
 public:
  // Keeps `config` by reference and reads it at every use, so it must outlive the adapter; a
  // temporary record is refused at compile time. Opens nothing.
  explicit PostgreSQLAdapter(const config::PostgreSQLConfig& config);
  PostgreSQLAdapter(const config::PostgreSQLConfig&& config) = delete;
  ~PostgreSQLAdapter() override;

  // Writes the records of `result` (a list) to config.schema.table and answers the count
  // written: 0 for an empty list or when de-duplication left nothing. The table is created or
  // widened with a column for every key of the batch, typed by the key's first value that is
  // not none, DOUBLE PRECISION when its integers and floating-point numbers mix; keys are
  // compared with columns as the server shortens names (63 bytes). With drop_dup, records are
  // checked against the table by pages of keys, one query each. Rows go in with bound values,
  // in one transaction; a JSON column takes every value as JSON, and a fraction or a number
  // beyond the range of an integer column fails the batch, naming record and column. TypeError
  // when `result` is not a list; every later failure is DatabaseError "Database write operation
  // failed: ...".
  std::int64_t write(const Json& result, bool drop_dup = false,
                     const Json& drop_dup_on = nullptr) override;
  void close() override;

  const config::PostgreSQLConfig& config() const { return config_; }
  bool connected() const { return connection_ != nullptr; }

  // The column type given to a new column for a value: "BOOLEAN", "BIGINT",
  // "DOUBLE PRECISION", "JSONB" for maps and lists, "TEXT" for everything else.
  static std::string infer_type(const Json& value);

 private:
  using Batch = std::vector<const Json*>;
  // The target table's columns for the batch's keys: their names as the server keeps them and
  // what their types mean for binding.
  struct TableColumns;

  void connect();
  Batch remove_duplicates(const Batch& data, const Json& drop_dup_on) const;
  Batch remove_db_duplicates(const Batch& data, const Json& drop_dup_on,
                             const TableColumns& columns);
  TableColumns ensure_schema(const Json& sample_record);
  void create_table(const Json& sample_record, TableColumns& columns);
  void add_missing_columns(const Json& sample_record, TableColumns& columns);
  std::int64_t insert_batch(const Batch& data, const TableColumns& columns);
  std::string qualified_table() const;

  const config::PostgreSQLConfig& config_;
  std::unique_ptr<pq::Connection> connection_;
  const Json* first_ = nullptr;  // the host's list, for the records' places in messages
};

class PostgreSQLCacheAdapter : public CacheAdapter {
 public:
  // Keeps `config` by reference and reads it at every use, so it must outlive the adapter; a
  // temporary record is refused at compile time. Opens nothing.
  explicit PostgreSQLCacheAdapter(const config::PostgreSQLConfig& config);
  PostgreSQLCacheAdapter(const config::PostgreSQLConfig&& config) = delete;
  ~PostgreSQLCacheAdapter() override;

  // Stores `record` (a map whose keys are columns of the cache table) and answers its row id.
  // The cache table and its indexes are created when missing. With drop_dup, a row whose
  // column `drop_dup_on` equals the record's value answers instead and nothing is stored.
  // TypeError when `record` is not a map; every later failure is DatabaseError
  // "Raw cache operation failed: ...".
  std::int64_t cache_single(const Json& record, bool drop_dup = true,
                            const std::string& drop_dup_on = "hash") override;
  // The row with the lowest id; none on an empty table. `status` and `mark_processing` change
  // nothing. Failures are DatabaseError "Record retrieval failed: ...".
  std::optional<CacheRecord> get_single(const std::string& status = "pending",
                                        bool mark_processing = true) override;
  // One page of rows in id order, filtered by the keys "spider", "batch" (texts of meta),
  // "created_at_start", "created_at_end" (inclusive) and "url_contains" (a LIKE pattern part) of
  // `filters`. TypeError for a `limit` or `offset` that is not a number or `filters` that is
  // neither a map nor none; failures are DatabaseError "Batch retrieval failed: ...".
  std::vector<CacheRecord> get_batch(const Json& limit = 10, const std::string& status = "pending",
                                     const Json& filters = nullptr, bool mark_processing = true,
                                     const Json& offset = 0) override;
  void close() override;

  const config::PostgreSQLConfig& config() const { return config_; }
  bool connected() const { return connection_ != nullptr; }

 private:
  void connect();
  void ensure_cache_schema();
  std::optional<std::int64_t> check_existing(const Json& record, const std::string& dup_field);
  std::int64_t insert_with_id(const Json& record);
  // The page statement and its parameters, in the order of their markers.
  std::pair<std::string, std::vector<Json>> build_query(const Json& filters, std::int64_t limit,
                                                        std::int64_t offset) const;
  std::string qualified_table() const;

  const config::PostgreSQLConfig& config_;
  std::unique_ptr<pq::Connection> connection_;
};

}  // namespace gleanstack::writer
