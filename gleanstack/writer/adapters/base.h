// What the host calls on a database writer and on a record cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::writer {

// Stores batches of records as rows of one table.
class DatabaseAdapter {
 public:
  virtual ~DatabaseAdapter() = default;
  // Writes the records (a list of maps) and answers how many rows were written. With drop_dup,
  // records repeating the key of an earlier record or of a stored row are dropped; the key is
  // made of the fields named by drop_dup_on (a name or a list of names; none: the first
  // record's keys).
  virtual std::int64_t write(const Json& result, bool drop_dup = false,
                             const Json& drop_dup_on = nullptr) = 0;
  // Closes the connection if one is open.
  virtual void close() = 0;
};

// One stored row of a record cache.
struct CacheRecord {
  std::int64_t id = 0;
  std::string raw_json;            // as stored
  std::optional<std::string> url;  // none for NULL
  Json meta;                       // the parsed JSON value; null for NULL
  // The stored time stamp (without time zone); none for NULL.
  std::optional<std::chrono::local_time<std::chrono::microseconds>> created_at;

  bool operator==(const CacheRecord&) const = default;
};

// Keeps raw records and reads them back.
class CacheAdapter {
 public:
  virtual ~CacheAdapter() = default;
  // Stores one record (a map of column values) and answers its row id; with drop_dup, a row that
  // already holds the record's value under drop_dup_on answers instead.
  virtual std::int64_t cache_single(const Json& record, bool drop_dup = true,
                                    const std::string& drop_dup_on = "hash") = 0;
  // The row with the lowest id, none when there is none.
  virtual std::optional<CacheRecord> get_single(const std::string& status = "pending",
                                                bool mark_processing = true) = 0;
  // One page of rows in id order. limit and offset are numbers (cut to integers); filters is a
  // map or none.
  virtual std::vector<CacheRecord> get_batch(const Json& limit = 10,
                                             const std::string& status = "pending",
                                             const Json& filters = nullptr,
                                             bool mark_processing = true,
                                             const Json& offset = 0) = 0;
  // Closes the connection if one is open.
  virtual void close() = 0;
};

}  // namespace gleanstack::writer
