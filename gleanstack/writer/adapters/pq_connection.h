// The PostgreSQL connection under the writer and the cache: one libpq connection whose
// transactions the caller ends itself, and the parameters bound by the record value rule.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gleanstack/config/storage_settings.h"
#include "gleanstack/core/json.h"

namespace gleanstack::writer::pq {

// The longest name, in bytes, that PostgreSQL keeps; it cuts longer names to this.
constexpr std::size_t kMaxNameBytes = 63;

// A failure reported by the server or by the client library; what() is its message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Statement parameters. Values are bound by the record value rule: none as NULL, booleans,
// integers and floating-point numbers as boolean, bigint and double precision, text without a
// type of its own, maps and lists as their JSON text without a type. Texts are not copied: a
// text added must outlive the statement.
class Params {
 public:
  void clear();
  // Adds one value. `field` and `record` (-1 for none) only name the value in errors: a text
  // holding a NUL character is a ValueError.
  void add(const Json& value, std::string_view field = {}, std::int64_t record = -1);
  // Adds a value bound for a JSON column: none as NULL, any other value as its JSON text without
  // a type, so that a text stays a JSON string.
  void add_json(const Json& value);
  // Adds a text without a type of its own; the text is kept here.
  void add_owned_text(std::string text);
  // Adds a value of `type` in the server's binary form; the bytes are kept here.
  void add_owned_binary(Oid type, std::string bytes);
  int count() const { return static_cast<int>(types_.size()); }

  const Oid* types() const { return types_.data(); }
  const char* const* values() const;
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void add_binary(Oid type, std::uint64_t big_endian, int length);

  std::vector<Oid> types_;
  mutable std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<std::uint64_t> slots_;          // binary values
  std::vector<std::pair<int, int>> slot_of_;  // (parameter, slot)
  std::deque<std::string> owned_;             // texts made here (JSON, large numbers)
};

// Types that parameters are sent as.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// A one-dimensional array in the server's binary form, built element by element: exact for
// every element, whatever characters a text holds.
class BinaryArray {
 public:
  // `element` is the type of the elements: kTextOid, kBoolOid, kInt8Oid or kFloat8Oid.
  explicit BinaryArray(Oid element) : element_(element) {}
  void add_null();
  void add_text(std::string_view text);
  void add_bool(bool value);
  void add_int8(std::int64_t value);
  void add_float8(double value);
  std::size_t size() const { return count_; }
  // The array's bytes, and the array type that they are sent as.
  std::string bytes() const;
  Oid array_type() const;

 private:
  void add_bytes(const void* data, std::size_t length);

  Oid element_;
  std::size_t count_ = 0;
  bool has_null_ = false;
  std::string elements_;  // each: 4-byte length (-1 for NULL), then the bytes
};

// Raises ValueError when a text holds a NUL character, naming the field (and record when >= 0).
void check_no_nul(std::string_view text, std::string_view field, std::int64_t record);

// One open connection. Not in autocommit mode: the first statement after opening, a commit or
// a rollback opens a transaction. Closing with a transaction open discards it.
class Connection {
 public:
  // Connects with host, port, database, user and password of the settings (no other setting but
  // the client encoding of our texts, UTF-8). Server notices go to the "libpq" log channel.
  explicit Connection(const config::PostgreSQLConfig& config);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // `name` as a quoted identifier; `what` names it when it holds a NUL character.
  std::string identifier(std::string_view name, std::string_view what) const;
  // "<schema>"."<table>", both quoted as identifiers.
  std::string qualified_table(std::string_view schema, std::string_view table) const;
  // `names` as the server keeps them: it cuts a name to 63 bytes of its own encoding, at a
  // character boundary. Asks the server only when a name could be cut. A name holding a NUL
  // character is answered unchanged.
  std::vector<std::string> server_names(const std::vector<std::string>& names);

  // Runs one statement with its parameters.
  Result exec(const std::string& sql, const Params& params);
  Result exec(const std::string& sql);
  // As exec, with the result's values in binary form.
  Result exec_binary(const std::string& sql, const Params& params);

  // The statements of one exchange: `next(i)` fills `params` and answers the text of statement i.
  using NextStatement = std::function<const std::string&(std::size_t index, Params& params)>;
  using OnResult = std::function<void(std::size_t index, const PGresult* result)>;
  // Sends `count` statements without waiting for each answer, then reads the answers in order and
  // hands each statement's result to `on_result`. With `commit`, the transaction is committed
  // in the same exchange. The first failure (a refused statement, an error of `next` or of
  // `on_result`) is raised once every answer has been read; statements after a refused one do
  // not run.
  void pipeline(std::size_t count, const NextStatement& next, const OnResult& on_result,
                bool commit);

  void commit();
  // A connection that is already lost has nothing left to roll back.
  void rollback();

 private:
  std::string last_error() const;
  void begin_if_idle();
  Result run(const std::string& sql, const Params& params, int result_format);

  PGconn* conn_ = nullptr;
  // Statements prepared on this connection: text and parameter types -> name.
  std::unordered_map<std::string, std::string> prepared_;
  std::size_t statements_made_ = 0;
};

// The message of a failed result, else of the connection.
std::string error_text(const PGresult* result, const PGconn* conn);

}  // namespace gleanstack::writer::pq
