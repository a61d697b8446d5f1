/*
 * Turns C++ and JSON values into libpq parameters and runs SQL over one connection inside
 * explicitly opened transactions. Params and BinaryArray produce the bytes; Connection sends them,
 * either one statement at a time through run() or many at once through pipeline(). Both paths open
 * a transaction when the connection is idle and leave ending it to commit(), rollback() or the
 * COMMIT that pipeline() can append. Failures reported by the server or libpq become Error, with
 * the message picked by error_text(), while values that cannot be sent raise ValueError or
 * TypeError before their statement goes out.
 */
#include "gleanstack/writer/adapters/pq_connection.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/log_relay.h"

namespace gleanstack::writer::pq {
namespace {

// PostgreSQL's binary formats use network byte order. On a little-endian machine the value 1,
// stored as 01 00 .. 00, becomes 00 .. 00 01; on a big-endian one it is already right.
std::uint64_t to_big_endian(std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(value);
  return value;
}

// Shifting the unsigned value gives the same bytes on any machine: 258 becomes 00 00 01 02, and
// -1, the NULL marker, becomes FF FF FF FF.
void append_int32(std::string& out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

// libpq ends its messages with a newline, which would otherwise end up inside the exception text.
// A text of nothing but blanks becomes empty, which error_text() relies on to try its next source.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

// "field 'x' of record 3", "field 'x'" or "a value".
std::string place(std::string_view field, std::int64_t record) {
  if (field.empty() && record < 0) return "a value";
  std::string out = "field " + repr_form(std::string(field));
  if (record >= 0) out += " of record " + std::to_string(record);
  return out;
}

}  // namespace

// libpq reads text-format parameters as C strings, so anything after a NUL would be lost without
// an error. Checking here turns that silent cut into an exception that names the field.
void check_no_nul(std::string_view text, std::string_view field, std::int64_t record) {
  if (text.find('\0') != std::string_view::npos) {
    throw ValueError("Text in " + place(field, record) +
                     " holds a NUL character, which PostgreSQL cannot store");
  }
}

// ---- BinaryArray ----

void BinaryArray::add_bytes(const void* data, std::size_t length) {
  // The length prefix is a signed 32-bit number whose -1 means NULL, so a longer element would
  // wrap into a wrong or negative length.
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw ValueError("An array element of " + std::to_string(length) +
                     " bytes is beyond what PostgreSQL takes");
  }
  append_int32(elements_, static_cast<std::int32_t>(length));
  elements_.append(static_cast<const char*>(data), length);
  ++count_;
}

// A NULL is a length of -1 with no bytes after it. It still counts as an element, and bytes()
// reports it in the header flag.
void BinaryArray::add_null() {
  append_int32(elements_, -1);
  has_null_ = true;
  ++count_;
}

void BinaryArray::add_text(std::string_view text) { add_bytes(text.data(), text.size()); }

void BinaryArray::add_bool(bool value) {
  const char byte = value ? 1 : 0;
  add_bytes(&byte, 1);
}

void BinaryArray::add_int8(std::int64_t value) {
  const std::uint64_t big = to_big_endian(static_cast<std::uint64_t>(value));
  add_bytes(&big, 8);
}

// bit_cast takes the double's bits unchanged, so NaN, infinities and negative zero reach the
// server without passing through decimal text.
void BinaryArray::add_float8(double value) {
  const std::uint64_t big = to_big_endian(std::bit_cast<std::uint64_t>(value));
  add_bytes(&big, 8);
}

// The server must be told the array's own type, not its element's: bigint elements (20) are sent
// as type 1016. An element type outside these four is a programming error, hence logic_error
// rather than ValueError.
Oid BinaryArray::array_type() const {
  switch (element_) {
    case kBoolOid:
      return 1000;
    case kInt8Oid:
      return 1016;
    case kTextOid:
      return 1009;
    case kFloat8Oid:
      return 1022;
    default:
      throw std::logic_error("no array type for element type " + std::to_string(element_));
  }
}

std::string BinaryArray::bytes() const {
  // Dimensions, a has-NULL flag, the element type; then per dimension its length and lower
  // bound; then the elements. An empty array has no dimension.
  std::string out;
  // The header takes at most five 4-byte numbers, 20 bytes. One bigint element therefore gives 20
  // + 4 + 8 = 32 bytes, while an empty array is only the first three numbers, 12 bytes.
  out.reserve(20 + elements_.size());
  append_int32(out, count_ == 0 ? 0 : 1);
  append_int32(out, has_null_ ? 1 : 0);
  append_int32(out, static_cast<std::int32_t>(element_));
  if (count_ > 0) {
    if (count_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      throw ValueError("An array of " + std::to_string(count_) +
                       " elements is beyond what PostgreSQL takes");
    }
    append_int32(out, static_cast<std::int32_t>(count_));
    // Lower bound 1 is PostgreSQL's usual first subscript.
    append_int32(out, 1);
  }
  out += elements_;
  return out;
}

// ---- Params ----

void Params::clear() {
  // The four vectors types_, values_, lengths_ and formats_ run in parallel, one entry per
  // parameter, and must always grow and empty together. Pointers obtained earlier from values()
  // are no longer usable after this.
  types_.clear();
  values_.clear();
  lengths_.clear();
  formats_.clear();
  slots_.clear();
  slot_of_.clear();
  owned_.clear();
}

void Params::add_binary(Oid type, std::uint64_t big_endian, int length) {
  // Both indexes are taken before anything is pushed, so they name the entries about to be added.
  // Moving this below the pushes would make each pair point one too far.
  slot_of_.emplace_back(count(), static_cast<int>(slots_.size()));
  slots_.push_back(big_endian);
  types_.push_back(type);
  // Left null for now: slots_ may move its storage as it grows, so values() fills in the address
  // once it is asked for.
  values_.push_back(nullptr);
  lengths_.push_back(length);
  formats_.push_back(1);
}

void Params::add(const Json& value, std::string_view field, std::int64_t record) {
  switch (value.type()) {
    case Json::value_t::null:
      // Type 0 lets the server infer the type from the statement, so a NULL fits a column of any
      // type.
      types_.push_back(0);
      values_.push_back(nullptr);
      lengths_.push_back(0);
      formats_.push_back(0);
      return;
    case Json::value_t::boolean: {
      // One byte, in the slot's first byte whatever the machine's byte order.
      std::uint64_t slot = 0;
      const unsigned char byte = value.get<bool>() ? 1 : 0;
      std::memcpy(&slot, &byte, 1);
      add_binary(kBoolOid, slot, 1);
      return;
    }
    case Json::value_t::number_integer:
      add_binary(kInt8Oid, to_big_endian(static_cast<std::uint64_t>(value.get<std::int64_t>())), 8);
      return;
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // 9223372036854775807 still goes as bigint; 9223372036854775808 would turn negative in that
      // type, so it goes as decimal text.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        add_binary(kInt8Oid, to_big_endian(n), 8);
        return;
      }
      // Beyond bigint: the server sees the number and decides.
      add_owned_text(std::to_string(n));
      // add_owned_text() has just pushed type 0 for this parameter; naming numeric keeps the
      // server from inferring another type.
      types_.back() = kNumericOid;
      return;
    }
    case Json::value_t::number_float:
      add_binary(kFloat8Oid, to_big_endian(std::bit_cast<std::uint64_t>(value.get<double>())), 8);
      return;
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      check_no_nul(text, field, record);
      types_.push_back(0);
      // Points into the string held by the Json value itself, so that value must stay alive and
      // unchanged until the statement has been sent.
      values_.push_back(text.c_str());
      lengths_.push_back(static_cast<int>(text.size()));
      formats_.push_back(0);
      return;
    }
    case Json::value_t::object:
    case Json::value_t::array:
      add_json(value);
      return;
    default:
      throw TypeError("The value of " + place(field, record) + " is of kind " + type_name(value) +
                      ", which cannot be stored");
  }
}

void Params::add_owned_text(std::string text) {
  // A deque's push_back leaves existing elements where they are, so pointers taken from earlier
  // texts stay valid. In a vector, growth would move short strings, whose characters lie inside
  // the string object, and leave those pointers dangling.
  owned_.push_back(std::move(text));
  types_.push_back(0);
  values_.push_back(owned_.back().c_str());
  lengths_.push_back(static_cast<int>(owned_.back().size()));
  formats_.push_back(0);
}

// The length matters here, unlike for text-format parameters: binary data may hold zero bytes, so
// libpq depends on it to find the end.
void Params::add_owned_binary(Oid type, std::string bytes) {
  owned_.push_back(std::move(bytes));
  types_.push_back(type);
  values_.push_back(owned_.back().data());
  lengths_.push_back(static_cast<int>(owned_.back().size()));
  formats_.push_back(1);
}

// Differs from add() for plain values: the text a is sent by add() as a, but here as "a" with its
// quotes, and the number 5 as the text 5 instead of a binary bigint.
void Params::add_json(const Json& value) {
  if (value.is_null()) {
    add(value);
    return;
  }
  // The JSON text escapes NUL characters, so it never holds one.
  add_owned_text(json_text(value, false));
}

// Writes the current slot addresses into values_ on every call. For a text, an integer and a
// boolean, slot_of_ holds (1, 0) and (2, 1), so entries 1 and 2 are filled and entry 0 keeps its
// text pointer. The result holds until the next add or clear.
const char* const* Params::values() const {
  for (const auto& [param, slot] : slot_of_) {
    values_[static_cast<std::size_t>(param)] =
        reinterpret_cast<const char*>(&slots_[static_cast<std::size_t>(slot)]);
  }
  return values_.data();
}

// ---- Connection ----

std::string error_text(const PGresult* result, const PGconn* conn) {
  // The server's primary message comes first, without severity or detail. Errors made by libpq
  // itself carry no such field, so the whole message is used, and then the connection's own.
  if (result != nullptr) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return primary;
    std::string message = trimmed(PQresultErrorMessage(result));
    if (!message.empty()) return message;
  }
  std::string message = conn != nullptr ? trimmed(PQerrorMessage(conn)) : "";
  return message.empty() ? "unknown PostgreSQL client error" : message;
}

Connection::Connection(const config::PostgreSQLConfig& config) {
  const std::string port = std::to_string(config.port);
  // libpq takes C texts: a NUL character would cut a setting short.
  check_no_nul(config.host, "host", -1);
  check_no_nul(config.db, "db", -1);
  check_no_nul(config.user, "user", -1);
  check_no_nul(config.password, "password", -1);
  const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
  const char* values[] = {config.host.c_str(),
                          port.c_str(),
                          config.db.c_str(),
                          config.user.c_str(),
                          config.password.c_str(),
                          "UTF8",
                          nullptr};
  // With expand_dbname at 0 the database name is taken literally, even if it looks like a
  // connection string. The two arrays are matched by position and end at the null key.
  conn_ = PQconnectdbParams(keys, values, /*expand_dbname=*/0);
  if (conn_ == nullptr) throw Error("out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message must be copied before PQfinish frees the connection that holds it. The
    // destructor does not run when a constructor throws, so the connection has to be closed here.
    std::string message = last_error();
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error(message);
  }
  PQsetNoticeProcessor(conn_, logging::pq_notice_relay, nullptr);
}

Connection::~Connection() { PQfinish(conn_); }

std::string Connection::last_error() const { return error_text(nullptr, conn_); }

std::string Connection::identifier(std::string_view name, std::string_view what) const {
  if (name.find('\0') != std::string_view::npos) {
    throw ValueError("The " + std::string(what) + " " + repr_form(std::string(name)) +
                     " holds a NUL character, which PostgreSQL names cannot hold");
  }
  // Quoting depends on the connection's encoding, which is why a live connection is needed. The
  // result includes the outer quotes and doubles inner ones: a"b becomes "a""b". libpq allocates
  // it, so it is released with PQfreemem.
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) throw Error(last_error());
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

std::string Connection::qualified_table(std::string_view schema, std::string_view table) const {
  return identifier(schema, "schema name") + "." + identifier(table, "table name");
}

std::vector<std::string> Connection::server_names(const std::vector<std::string>& names) {
  // A UTF-8 name of at most 63 bytes is kept whole by a UTF-8 server; in any other server
  // encoding a name may take more bytes than here, so the server is asked.
  const char* encoding = PQparameterStatus(conn_, "server_encoding");
  const bool utf8 = encoding != nullptr && std::string_view(encoding) == "UTF8";
  // Starting from a copy means names that are not asked about are already answered; asked keeps
  // the positions to overwrite. Asking goes through exec(), so it can open a transaction that the
  // caller then has to end.
  std::vector<std::string> out = names;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A name holding a NUL character is no name at all: identifier() refuses it.
    if (names[i].find('\0') != std::string::npos) continue;
    if (!utf8 || names[i].size() > kMaxNameBytes) asked.push_back(i);
  }
  // The protocol counts a statement's parameters in 16 bits. With 70000 names to ask about, two
  // queries run, of 65535 and 4465 names, each numbering its parameters from $1.
  constexpr std::size_t kMaxParams = 65535;
  for (std::size_t begin = 0; begin < asked.size(); begin += kMaxParams) {
    const std::size_t end = std::min(asked.size(), begin + kMaxParams);
    std::string sql = "SELECT k::name FROM unnest(ARRAY[";
    Params params;
    for (std::size_t j = begin; j < end; ++j) {
      if (j > begin) sql += ", ";
      sql += "$" + std::to_string(j - begin + 1);
      params.add_owned_text(names[asked[j]]);
    }
    // The cast to name makes the server do the cutting. Ordering by ordinality guarantees that row
    // r answers parameter r + 1, which the loop below depends on.
    sql += "]::text[]) WITH ORDINALITY AS t(k, i) ORDER BY i";
    const auto rows = exec(sql, params);
    for (std::size_t j = begin; j < end; ++j) {
      const int row = static_cast<int>(j - begin);
      out[asked[j]].assign(PQgetvalue(rows.get(), row, 0),
                           static_cast<std::size_t>(PQgetlength(rows.get(), row, 0)));
    }
  }
  return out;
}

// Any state but idle is left alone: an open transaction is joined, and in a failed one the server
// refuses the next statement until a rollback.
void Connection::begin_if_idle() {
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
  Result result(PQexec(conn_, "BEGIN"));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
    throw Error(error_text(result.get(), conn_));
}

Result Connection::exec(const std::string& sql, const Params& params) {
  return run(sql, params, 0);
}

Result Connection::exec_binary(const std::string& sql, const Params& params) {
  return run(sql, params, 1);
}

Result Connection::run(const std::string& sql, const Params& params, int result_format) {
  begin_if_idle();
  Result result(PQexecParams(conn_, sql.c_str(), params.count(), params.types(), params.values(),
                             params.lengths(), params.formats(), result_format));
  // A null result reads as a fatal error here, so running out of memory or losing the connection
  // also ends in Error.
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw Error(error_text(result.get(), conn_));
  }
  return result;
}

Result Connection::exec(const std::string& sql) { return exec(sql, Params{}); }

void Connection::pipeline(std::size_t count, const NextStatement& next, const OnResult& on_result,
                          bool commit) {
  // Has to be settled up front: PQexec is not allowed in pipeline mode, so begin_if_idle() cannot
  // be used and BEGIN is queued as the first message instead.
  const bool begin = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  if (PQenterPipelineMode(conn_) == 0) throw Error(last_error());
  std::exception_ptr failure;
  std::string refused;  // the first message of the server or the client library
  // What each message sent answers for: a statement's index, or kInternal.
  constexpr std::size_t kInternal = static_cast<std::size_t>(-1);
  // Results come back in sending order, so this list tells whose result is being read. Two
  // statements of equal text and types in a new transaction with commit give: internal (BEGIN),
  // internal (prepare), 0, 1, internal (COMMIT).
  std::vector<std::size_t> answers;
  answers.reserve(count + 2);
  auto sent = [&](int ok, std::size_t answer) {
    if (ok == 0) {
      refused = last_error();
      return false;
    }
    answers.push_back(answer);
    return true;
  };
  bool sending =
      !begin ||
      sent(PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0), kInternal);
  Params params;
  std::string key;
  for (std::size_t i = 0; sending && i < count; ++i) {
    params.clear();
    try {
      // The text is returned by reference and used until the sends below, so next() must keep it
      // alive that long, along with any texts it added to params without handing them over.
      const std::string& sql = next(i, params);
      // Statements of the same text and parameter types are parsed and planned once.
      key.assign(sql);
      // Parameter types are fixed when a statement is prepared, so they belong in the key. The
      // same INSERT with 5 (type 20) and then with NULL (type 0) is prepared twice.
      key.append(reinterpret_cast<const char*>(params.types()),
                 static_cast<std::size_t>(params.count()) * sizeof(Oid));
      auto [it, fresh] = prepared_.try_emplace(key, "");
      if (fresh) {
        // The counter never goes back, even when prepared_ is cleared, so a new name cannot clash
        // with a statement the server still holds: after gs_3 comes gs_4.
        it->second = "gs_" + std::to_string(++statements_made_);
        sending = sent(
            PQsendPrepare(conn_, it->second.c_str(), sql.c_str(), params.count(), params.types()),
            kInternal);
        // The server never got this statement, so leaving the entry would make a later call
        // execute an unknown name.
        if (!sending) prepared_.erase(it);
      }
      if (sending) {
        sending = sent(PQsendQueryPrepared(conn_, it->second.c_str(), params.count(),
                                           params.values(), params.lengths(), params.formats(), 0),
                       i);
      }
    } catch (...) {
      // Kept for later instead of thrown at once, because the answers to what was already sent
      // must still be read. COMMIT is then not sent, leaving the transaction for the caller to
      // end.
      failure = std::current_exception();
      sending = false;
    }
  }
  // COMMIT is queued before any result is read, so an exception from on_result does not hold it
  // back.
  if (sending && commit) {
    sent(PQsendQueryParams(conn_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0), kInternal);
  }
  // The synchronisation point makes the server send its answers, and ends the skipping of messages
  // that follows a refused one.
  const bool synced = PQpipelineSync(conn_) != 0;
  if (!synced && refused.empty()) refused = last_error();
  for (const std::size_t answer : answers) {
    // A null result marks the end of one message's answers, not of the whole exchange, so this
    // inner loop runs once per entry of answers.
    while (PGresult* raw = PQgetResult(conn_)) {
      Result result(raw);
      const auto status = PQresultStatus(raw);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        // After a failure the remaining results are still read and freed, but no longer handed
        // out.
        if (answer != kInternal && !failure && refused.empty()) {
          try {
            on_result(answer, raw);
          } catch (...) {
            failure = std::current_exception();
          }
        }
      } else if (status != PGRES_PIPELINE_ABORTED && refused.empty()) {
        refused = error_text(raw, conn_);
      }
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  if (synced && PQstatus(conn_) != CONNECTION_BAD) {
    // The synchronisation point's own result.
    while (PGresult* raw = PQgetResult(conn_)) {
      Result result(raw);
      // Stops at the sync result itself, since asking for more is pointless; pipeline mode can
      // only be left once every result has been consumed.
      if (PQresultStatus(raw) == PGRES_PIPELINE_SYNC) break;
    }
    PQexitPipelineMode(conn_);
  }
  if (PQstatus(conn_) == CONNECTION_BAD && refused.empty() && !failure) refused = last_error();
  if (!refused.empty()) {
    // Which statements the server kept is unknown: later ones are prepared anew.
    prepared_.clear();
    throw Error(refused);
  }
  // Here the server accepted everything it was sent, so prepared_ still matches what it holds and
  // is kept.
  if (failure) std::rethrow_exception(failure);
}

void Connection::commit() {
  // Nothing was begun, so there is nothing to commit, and the server is spared a needless round
  // trip.
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  Result result(PQexec(conn_, "COMMIT"));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
    throw Error(error_text(result.get(), conn_));
}

void Connection::rollback() {
  if (PQstatus(conn_) == CONNECTION_BAD) return;  // the server has discarded the transaction
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  // Also the way out of a failed transaction, after which statements are accepted again. Prepared
  // statements outlive a rollback in PostgreSQL, so prepared_ is left as it is.
  Result result(PQexec(conn_, "ROLLBACK"));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
    throw Error(error_text(result.get(), conn_));
}

}  // namespace gleanstack::writer::pq
