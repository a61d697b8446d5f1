#include "gleanstack/writer/adapters/postgresql.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/writer/adapters/pq_connection.h"

namespace gleanstack::writer {
namespace {

// PostgreSQL binds at most this many parameters per statement.
constexpr std::size_t kMaxParams = 65535;
constexpr std::size_t kPageRows = 100;

const std::string kTableExistsSql =
    "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema = $1 AND "
    "table_name = $2)";

// The key fields: drop_dup_on as a list of names; none gives the first record's keys.
std::vector<std::string> key_fields(const std::vector<const Json*>& data, const Json& drop_dup_on) {
  std::vector<std::string> fields;
  if (drop_dup_on.is_null()) {
    if (data.empty()) return fields;
    const Json& first = *data.front();
    if (!first.is_object()) {
      throw TypeError("The first record is " + type_name(first) + ", not a map: it has no keys");
    }
    for (const auto& [key, value] : first.items()) fields.push_back(key);
    return fields;
  }
  if (drop_dup_on.is_string()) return {drop_dup_on.get<std::string>()};
  if (!drop_dup_on.is_array()) {
    throw TypeError("drop_dup_on must be a field name, a list of field names or None, not " +
                    type_name(drop_dup_on));
  }
  for (const auto& name : drop_dup_on) {
    if (!name.is_string()) {
      throw TypeError("drop_dup_on must list field names as texts, not " + type_name(name));
    }
    fields.push_back(name.get<std::string>());
  }
  return fields;
}

// Appends one value of a key in a form where equal values read the same: numbers by numeric
// value (true and false as 1 and 0), texts by their characters. Answers false for NaN, which
// equals nothing.
bool append_key_part(std::string& key, const Json& value, const std::string& field) {
  switch (value.type()) {
    case Json::value_t::null:
      key += "n;";
      return true;
    case Json::value_t::boolean:
      key += value.get<bool>() ? "i1;" : "i0;";
      return true;
    case Json::value_t::number_integer:
      key += "i" + std::to_string(value.get<std::int64_t>()) + ";";
      return true;
    case Json::value_t::number_unsigned:
      key += "i" + std::to_string(value.get<std::uint64_t>()) + ";";
      return true;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return false;
      if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 18446744073709551616.0) {
        key += "i" +
               (d < 0 ? std::to_string(static_cast<std::int64_t>(d))
                      : std::to_string(static_cast<std::uint64_t>(d))) +
               ";";
        return true;
      }
      char bits[24];
      std::snprintf(bits, sizeof bits, "f%016llx;",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
      key += bits;
      return true;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      key += "s" + std::to_string(text.size()) + ":";
      key += text;
      return true;
    }
    default:
      throw TypeError("The duplicate key field " + repr_form(field) + " holds a " +
                      type_name(value) + ", which cannot be compared as a key");
  }
}

const Json kNone = nullptr;

const Json& field_value(const Json& record, const std::string& field) {
  const auto it = record.find(field);
  return it == record.end() ? kNone : *it;
}

std::int64_t parse_count(const char* text) {
  std::int64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::char_traits<char>::length(text), n);
  return n;
}

// What a column's type means for binding a value to it, or for comparing a key with it.
enum class ColumnKind { kSmallint, kInteger, kBigint, kNumeric, kJson, kArray, kOther };

bool is_integer(ColumnKind kind) {
  return kind == ColumnKind::kSmallint || kind == ColumnKind::kInteger ||
         kind == ColumnKind::kBigint;
}

// The kind of a type text: ours ("BIGINT") or the catalogue's ("integer", "ARRAY").
ColumnKind kind_of_type(std::string_view type) {
  const std::string t = ascii_lower(type);
  if (t == "smallint") return ColumnKind::kSmallint;
  if (t == "integer") return ColumnKind::kInteger;
  if (t == "bigint") return ColumnKind::kBigint;
  if (t == "numeric") return ColumnKind::kNumeric;
  if (t == "json" || t == "jsonb") return ColumnKind::kJson;
  if (t == "array") return ColumnKind::kArray;
  return ColumnKind::kOther;
}

// The server's name of an integer kind.
const char* integer_type_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::kSmallint:
      return "smallint";
    case ColumnKind::kInteger:
      return "integer";
    default:
      return "bigint";
  }
}

// Whether a number (an integral one, for floating point) lies within an integer kind's range.
bool fits_integer(const Json& value, ColumnKind kind) {
  const int bits = kind == ColumnKind::kSmallint ? 16 : kind == ColumnKind::kInteger ? 32 : 64;
  const double bound = std::ldexp(1.0, bits - 1);  // exact: 2^15, 2^31, 2^63
  switch (value.type()) {
    case Json::value_t::number_integer: {
      if (bits == 64) return true;
      const std::int64_t n = value.get<std::int64_t>();
      const std::int64_t high = (std::int64_t{1} << (bits - 1));
      return n >= -high && n < high;
    }
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() < (std::uint64_t{1} << (bits - 1));
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      return d >= -bound && d < bound;
    }
    default:
      return true;
  }
}

// Binds `value` for a column of `kind` by the record value rule, except that a JSON column takes
// every value as JSON (a text stays a JSON string) and a numeric column takes a floating-point
// number as its exact decimal text.
void bind_value(pq::Params& params, const Json& value, ColumnKind kind, std::string_view field,
                std::int64_t record) {
  if (kind == ColumnKind::kJson) {
    params.add_json(value);
  } else if (kind == ColumnKind::kNumeric && value.is_number_float() &&
             std::isfinite(value.get<double>())) {
    params.add_owned_text(float_text(value.get<double>()));
  } else {
    params.add(value, field, record);
  }
}

// A value of the same kind as `value`, standing for it where only its kind counts.
Json kind_sample(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return Json::object();
    case Json::value_t::array:
      return Json::array();
    case Json::value_t::string:
      return "";
    default:
      return value;
  }
}

// "$<first>, $<first+1>, ..." for `count` parameters.
void append_markers(std::string& sql, std::size_t first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    sql += "$" + std::to_string(first + i);
  }
}

// Keys checked against the table by one query, and about how many bytes of them at most: each
// query reads the whole table, and the server hashes a page's keys in its working memory.
constexpr std::size_t kCheckPageKeys = 50000;
constexpr std::size_t kCheckPageBytes = 4 << 20;

// How a key value is bound: none; a text read by the column's type (texts, JSON texts, exact
// decimals); a boolean; a bigint; a numeric (integers beyond bigint); a double precision.
constexpr char kNoValue = '?';
constexpr char kText = 't';
constexpr char kBool = 'b';
constexpr char kBigint = 'i';
constexpr char kNumeric = 'n';
constexpr char kDouble = 'f';

struct KeyValue {
  char kind = kNoValue;
  std::string_view text;  // kText and kNumeric: into the record or into `owned`
  std::string owned;
  bool flag = false;
  std::int64_t integer = 0;
  double number = 0;
};

// A key value as bind_value() binds it for a column of `kind`.
void key_value(KeyValue& out, const Json& value, ColumnKind kind, std::string_view field,
               std::int64_t record) {
  if (value.is_null()) {
    out.kind = kNoValue;
    return;
  }
  const auto text = [&](std::string owned) {
    out.kind = kText;
    out.owned = std::move(owned);
    out.text = out.owned;
  };
  if (kind == ColumnKind::kJson) return text(json_text(value, false));
  if (kind == ColumnKind::kNumeric && value.is_number_float() &&
      std::isfinite(value.get<double>())) {
    return text(float_text(value.get<double>()));
  }
  switch (value.type()) {
    case Json::value_t::boolean:
      out.kind = kBool;
      out.flag = value.get<bool>();
      return;
    case Json::value_t::number_integer:
      out.kind = kBigint;
      out.integer = value.get<std::int64_t>();
      return;
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.kind = kBigint;
        out.integer = static_cast<std::int64_t>(n);
        return;
      }
      text(std::to_string(n));
      out.kind = kNumeric;
      return;
    }
    case Json::value_t::number_float:
      out.kind = kDouble;
      out.number = value.get<double>();
      return;
    case Json::value_t::string:
      pq::check_no_nul(value.get_ref<const std::string&>(), field, record);
      out.kind = kText;
      out.text = value.get_ref<const std::string&>();
      return;
    case Json::value_t::object:
    case Json::value_t::array:
      return text(json_text(value, false));
    default: {
      pq::Params refused;
      refused.add(value, field, record);  // raises the binding's own error
      return;
    }
  }
}

Oid element_type(char kind) {
  switch (kind) {
    case kBool:
      return pq::kBoolOid;
    case kBigint:
      return pq::kInt8Oid;
    case kDouble:
      return pq::kFloat8Oid;
    default:
      return pq::kTextOid;
  }
}

// The cast after a parameter that holds the array of one key field's values.
std::string array_cast(char kind, const std::string& text_type) {
  switch (kind) {
    case kBool:
      return "::boolean[]";
    case kBigint:
      return "::bigint[]";
    case kDouble:
      return "::double precision[]";
    case kNumeric:
      return "::text[]::numeric[]";
    default: {
      const std::string t = ascii_lower(text_type);
      if (t == "text" || t == "\"pg_catalog\".\"text\"") return "::text[]";
      return "::text[]::" + text_type + "[]";
    }
  }
}

void add_key_value(pq::BinaryArray& array, const KeyValue& value) {
  switch (value.kind) {
    case kNoValue:
      return array.add_null();
    case kBool:
      return array.add_bool(value.flag);
    case kBigint:
      return array.add_int8(value.integer);
    case kDouble:
      return array.add_float8(value.number);
    default:
      return array.add_text(value.text);
  }
}

}  // namespace

struct PostgreSQLAdapter::TableColumns {
  std::unordered_map<std::string, std::string> column_of;  // key -> column name
  std::unordered_map<std::string, ColumnKind> kinds;       // column name -> kind
  std::unordered_map<std::string, std::string> types;      // column name -> its type in SQL

  ColumnKind kind(const std::string& key) const {
    const auto column = column_of.find(key);
    if (column == column_of.end()) return ColumnKind::kOther;
    const auto kind = kinds.find(column->second);
    return kind == kinds.end() ? ColumnKind::kOther : kind->second;
  }
};

DatabaseError::DatabaseError(const std::string& message, std::exception_ptr cause)
    : std::runtime_error(message), cause_(std::move(cause)) {}

PostgreSQLAdapter::PostgreSQLAdapter(const config::PostgreSQLConfig& config) : config_(config) {}

PostgreSQLAdapter::~PostgreSQLAdapter() = default;

std::string PostgreSQLAdapter::infer_type(const Json& value) {
  if (value.is_boolean()) return "BOOLEAN";
  // 64-bit: product and user ids pass 2^31.
  if (value.is_number_integer()) return "BIGINT";
  if (value.is_number_float()) return "DOUBLE PRECISION";
  if (value.is_object() || value.is_array()) return "JSONB";
  return "TEXT";
}

std::string PostgreSQLAdapter::qualified_table() const {
  return connection_->qualified_table(config_.schema, config_.table);
}

void PostgreSQLAdapter::connect() {
  try {
    connection_ = std::make_unique<pq::Connection>(config_);
    logging::get_logger().debug("Connected to PostgreSQL at " + config_.host + ":" +
                                std::to_string(config_.port));
  } catch (const std::exception& e) {
    throw DatabaseError(std::string("Failed to connect to database: ") + e.what(),
                        std::current_exception());
  }
}

void PostgreSQLAdapter::close() {
  if (connection_ == nullptr) return;
  connection_.reset();
  logging::get_logger().debug("PostgreSQL connection closed");
}

std::int64_t PostgreSQLAdapter::write(const Json& result, bool drop_dup, const Json& drop_dup_on) {
  if (!result.is_array()) raise_kind_error("result", "list", result);
  const auto& log = logging::get_logger();
  if (result.empty()) {
    log.warning("No data to write");
    return 0;
  }
  log.info("Writing data to " + config_.db + "." + config_.table);
  first_ = &result.front();
  struct Closer {
    PostgreSQLAdapter& adapter;
    ~Closer() { adapter.close(); }
  } closer{*this};
  try {
    connect();
    Batch working;
    working.reserve(result.size());
    for (const auto& record : result) working.push_back(&record);
    if (drop_dup) working = remove_duplicates(working, drop_dup_on);
    TableColumns columns;
    if (!working.empty()) {
      if (!working.front()->is_object())
        raise_kind_error("sample_record", "dict", *working.front());
      // Every key of the batch gets a column, typed by its first value that is not none; a
      // floating-point number among integers makes it DOUBLE PRECISION, so that no fraction is
      // rounded away.
      std::vector<std::pair<std::string_view, const Json*>> typed;
      std::unordered_map<std::string_view, std::size_t> place;
      for (const Json* record : working) {
        if (!record->is_object()) continue;
        for (const auto& [key, value] : record->items()) {
          const auto [it, fresh] = place.try_emplace(key, typed.size());
          if (fresh) {
            typed.emplace_back(key, &value);
            continue;
          }
          const Json*& chosen = typed[it->second].second;
          if (chosen->is_null() || (chosen->is_number_integer() && value.is_number_float())) {
            chosen = &value;
          }
        }
      }
      Json sample = Json::object();
      for (const auto& [key, value] : typed) sample[std::string(key)] = kind_sample(*value);
      columns = ensure_schema(sample);
      if (drop_dup) working = remove_db_duplicates(working, drop_dup_on, columns);
    }
    if (working.empty()) {
      log.info("No new data to insert after deduplication");
      return 0;
    }
    const std::int64_t count = insert_batch(working, columns);
    log.info("Successfully wrote " + std::to_string(count) + " records");
    return count;
  } catch (const std::exception& e) {
    log.error(std::string("Failed to write to database: ") + e.what());
    throw DatabaseError(std::string("Database write operation failed: ") + e.what(),
                        std::current_exception());
  }
}

// ---- de-duplication ----

PostgreSQLAdapter::Batch PostgreSQLAdapter::remove_duplicates(const Batch& data,
                                                              const Json& drop_dup_on) const {
  const auto fields = key_fields(data, drop_dup_on);
  const auto& log = logging::get_logger();
  log.info("Removing duplicates based on fields: " + repr_form(Json(fields)));
  std::unordered_set<std::string> seen;
  seen.reserve(data.size());
  Batch unique;
  unique.reserve(data.size());
  std::string key;
  for (const Json* record : data) {
    if (!record->is_object()) {
      throw TypeError("Record " + std::to_string(record - first_) + " is " + type_name(*record) +
                      ", not a map");
    }
    key.clear();
    bool comparable = true;
    for (const auto& field : fields) {
      comparable = append_key_part(key, field_value(*record, field), field) && comparable;
    }
    if (!comparable || seen.insert(key).second) unique.push_back(record);
  }
  const auto removed = data.size() - unique.size();
  if (removed > 0) log.info("Removed " + std::to_string(removed) + " duplicate records");
  return unique;
}

PostgreSQLAdapter::Batch PostgreSQLAdapter::remove_db_duplicates(const Batch& data,
                                                                 const Json& drop_dup_on,
                                                                 const TableColumns& columns) {
  const auto& log = logging::get_logger();
  try {
    const auto fields = key_fields(data, drop_dup_on);
    const std::size_t width = fields.size();
    std::vector<ColumnKind> kinds;
    for (const auto& field : fields) kinds.push_back(columns.kind(field));
    // Texts are read by the type of their column, as when they are bound one by one.
    std::vector<std::string> text_types;
    for (const auto& name : connection_->server_names(fields)) {
      const auto type = columns.types.find(name);
      text_types.push_back(type == columns.types.end() ? "text" : type->second);
    }

    // Each record's key values as the insert binds them (Params::add), by kind.
    std::vector<KeyValue> values(data.size() * width);
    std::vector<std::string> signature(data.size(), std::string(width, kNoValue));
    for (std::size_t i = 0; i < data.size(); ++i) {
      const Json& record = *data[i];
      const auto record_no = data[i] - first_;
      if (!record.is_object()) {
        throw TypeError("Record " + std::to_string(record_no) + " is " + type_name(record) +
                        ", not a map");
      }
      for (std::size_t f = 0; f < width; ++f) {
        KeyValue& value = values[i * width + f];
        key_value(value, field_value(record, fields[f]), kinds[f], fields[f], record_no);
        signature[i][f] = value.kind;
      }
    }

    // Records whose values are bound alike share queries. A none fits any kind: it is never
    // equal to anything, and has nothing to convert.
    std::vector<std::string> group_kinds;
    std::vector<std::vector<std::size_t>> members;
    {
      std::unordered_map<std::string, std::size_t> group_of;
      std::vector<std::size_t> with_none;
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (signature[i].find(kNoValue) != std::string::npos) {
          with_none.push_back(i);
          continue;
        }
        const auto [it, fresh] = group_of.try_emplace(signature[i], group_kinds.size());
        if (fresh) {
          group_kinds.push_back(signature[i]);
          members.emplace_back();
        }
        members[it->second].push_back(i);
      }
      for (const std::size_t i : with_none) {
        std::size_t g = 0;
        for (; g < group_kinds.size(); ++g) {
          bool fits = true;
          for (std::size_t f = 0; f < width && fits; ++f) {
            fits = signature[i][f] == kNoValue || signature[i][f] == group_kinds[g][f];
          }
          if (fits) break;
        }
        if (g == group_kinds.size()) {
          // None of the kinds is known: a none stands for a text, read by the column's type.
          std::string kinds_of = signature[i];
          std::replace(kinds_of.begin(), kinds_of.end(), kNoValue, kText);
          const auto [it, fresh] = group_of.try_emplace(kinds_of, group_kinds.size());
          if (fresh) {
            group_kinds.push_back(kinds_of);
            members.emplace_back();
          }
          g = it->second;
        }
        members[g].push_back(i);
      }
    }

    // One query per page of a group, the page's keys in one array per field: the table is
    // joined with the distinct keys (few, so the server hashes them and reads the table once),
    // and the places of the keys that a row matched come back.
    const std::string table = qualified_table();
    std::vector<char> found(data.size(), 0);
    for (std::size_t g = 0; g < group_kinds.size(); ++g) {
      const std::string& kinds_of = group_kinds[g];
      std::string arrays_sql;
      std::string names;  // "v1, v2"
      std::string on;
      for (std::size_t f = 0; f < width; ++f) {
        const std::string v = "v" + std::to_string(f + 1);
        if (f > 0) {
          arrays_sql += ", ";
          names += ", ";
          on += " AND ";
        }
        // An array column's type is an array type already: its keys stay texts in the arrays,
        // and each is read as one value of that type where it meets the column.
        const bool whole_array = kinds[f] == ColumnKind::kArray && kinds_of[f] == kText;
        arrays_sql += "$" + std::to_string(f + 1) +
                      (whole_array ? "::text[]" : array_cast(kinds_of[f], text_types[f]));
        names += v;
        on += "t." + connection_->identifier(fields[f], "field name") + " = d." + v +
              (whole_array ? "::" + text_types[f] : "");
      }
      const auto prefixed = [&](const std::string& alias) {
        std::string out;
        for (std::size_t f = 0; f < width; ++f) {
          out += (f > 0 ? ", " : "") + alias + ".v" + std::to_string(f + 1);
        }
        return out;
      };
      const std::string sql = "SELECT k.i FROM unnest(" + arrays_sql + ") WITH ORDINALITY AS k(" +
                              names + (width > 0 ? ", " : "") + "i) WHERE (" + prefixed("k") +
                              ") IN (SELECT " + prefixed("d") + " FROM " + table +
                              " AS t JOIN (SELECT DISTINCT " + names + " FROM unnest(" +
                              arrays_sql + ") AS u(" + names + ")) AS d ON " + on + ")";
      const auto& group = members[g];
      for (std::size_t begin = 0; begin < group.size();) {
        std::vector<pq::BinaryArray> arrays;
        for (std::size_t f = 0; f < width; ++f) arrays.emplace_back(element_type(kinds_of[f]));
        std::size_t end = begin;
        std::size_t bytes = 0;
        while (end < group.size() && end - begin < kCheckPageKeys &&
               (end == begin || bytes < kCheckPageBytes)) {
          for (std::size_t f = 0; f < width; ++f) {
            const KeyValue& value = values[group[end] * width + f];
            add_key_value(arrays[f], value);
            bytes += value.text.size() + 8;
          }
          ++end;
        }
        pq::Params params;
        for (const auto& array : arrays) params.add_owned_binary(array.array_type(), array.bytes());
        const auto rows = connection_->exec(sql, params);
        for (int r = 0; r < PQntuples(rows.get()); ++r) {
          const auto place = static_cast<std::size_t>(parse_count(PQgetvalue(rows.get(), r, 0)));
          if (place >= 1 && place <= end - begin) found[group[begin + place - 1]] = 1;
        }
        begin = end;
      }
    }

    Batch fresh;
    fresh.reserve(data.size());
    std::int64_t duplicates = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (found[i]) {
        ++duplicates;
      } else {
        fresh.push_back(data[i]);
      }
    }
    if (duplicates > 0) {
      log.info("Removed " + std::to_string(duplicates) + " records already in database");
    }
    return fresh;
  } catch (const std::exception& e) {
    log.warning(std::string("Could not check database for duplicates: ") + e.what());
    connection_->rollback();
    return data;
  }
}

// ---- table creation and widening ----

PostgreSQLAdapter::TableColumns PostgreSQLAdapter::ensure_schema(const Json& sample_record) {
  if (!sample_record.is_object()) raise_kind_error("sample_record", "dict", sample_record);
  const auto& log = logging::get_logger();
  try {
    const Json schema = config_.schema;
    const Json table = config_.table;
    pq::Params params;
    params.add(schema, "schema");
    params.add(table, "table");
    const auto exists = connection_->exec(kTableExistsSql, params);

    // Keys are compared with columns as the server keeps names; two keys that it would cut to
    // one name cannot both have a column.
    TableColumns columns;
    std::vector<std::string> keys;
    for (const auto& [key, value] : sample_record.items()) keys.push_back(key);
    const auto names = connection_->server_names(keys);
    std::unordered_map<std::string_view, const std::string*> key_of;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto [it, fresh] = key_of.try_emplace(names[i], &keys[i]);
      if (!fresh) {
        throw ValueError("Fields " + repr_form(*it->second) + " and " + repr_form(keys[i]) +
                         " would both be column " + repr_form(names[i]) +
                         ": PostgreSQL keeps only the first " + std::to_string(pq::kMaxNameBytes) +
                         " bytes of a name");
      }
      columns.column_of.emplace(keys[i], names[i]);
    }

    const std::string name = config_.schema + "." + config_.table;
    if (PQgetvalue(exists.get(), 0, 0)[0] != 't') {
      create_table(sample_record, columns);
      log.info("Created table " + name);
    } else {
      add_missing_columns(sample_record, columns);
      log.debug("Aligned schema for table " + name);
    }
    connection_->commit();
    return columns;
  } catch (const std::exception& e) {
    connection_->rollback();
    throw DatabaseError(std::string("Schema operation failed: ") + e.what(),
                        std::current_exception());
  }
}

void PostgreSQLAdapter::create_table(const Json& sample_record, TableColumns& columns) {
  std::string sql = "CREATE TABLE " + qualified_table() + " (id SERIAL PRIMARY KEY, ";
  columns.kinds["id"] = ColumnKind::kInteger;
  columns.types["id"] = "integer";
  bool first = true;
  for (const auto& [key, value] : sample_record.items()) {
    if (!first) sql += ", ";
    first = false;
    const std::string type = infer_type(value);
    sql += connection_->identifier(key, "field name") + " " + type;
    const std::string& column = columns.column_of.at(key);
    columns.kinds[column] = kind_of_type(type);
    columns.types[column] = type;
  }
  sql += ")";
  connection_->exec(sql);
}

void PostgreSQLAdapter::add_missing_columns(const Json& sample_record, TableColumns& columns) {
  const Json schema = config_.schema;
  const Json table = config_.table;
  pq::Params params;
  params.add(schema, "schema");
  params.add(table, "table");
  // udt_*: the type that a text compared with the column is read as (a domain's underlying type).
  const auto existing = connection_->exec(
      "SELECT column_name, data_type, udt_schema, udt_name FROM information_schema.columns WHERE "
      "table_schema = $1 AND table_name = $2",
      params);
  for (int row = 0; row < PQntuples(existing.get()); ++row) {
    const std::string column = PQgetvalue(existing.get(), row, 0);
    columns.kinds.emplace(column, kind_of_type(PQgetvalue(existing.get(), row, 1)));
    columns.types.emplace(
        column, connection_->identifier(PQgetvalue(existing.get(), row, 2), "type") + "." +
                    connection_->identifier(PQgetvalue(existing.get(), row, 3), "type"));
  }
  const auto& log = logging::get_logger();
  for (const auto& [key, value] : sample_record.items()) {
    const std::string& column = columns.column_of.at(key);
    if (columns.kinds.contains(column)) continue;
    const std::string type = infer_type(value);
    connection_->exec("ALTER TABLE " + qualified_table() + " ADD COLUMN " +
                      connection_->identifier(key, "field name") + " " + type);
    columns.kinds.emplace(column, kind_of_type(type));
    columns.types.emplace(column, type);
    log.debug("Added column " + key + " (" + type + ")");
  }
}

// ---- batch insert ----

std::int64_t PostgreSQLAdapter::insert_batch(const Batch& data, const TableColumns& columns) {
  try {
    if (data.empty()) {
      connection_->commit();
      logging::get_logger().debug("Inserted 0 rows");
      return 0;
    }
    // Columns: every key of the batch once, in byte order.
    std::vector<std::string_view> names;
    {
      std::unordered_set<std::string_view> seen;
      const Json* previous = nullptr;
      for (std::size_t i = 0; i < data.size(); ++i) {
        const Json& record = *data[i];
        if (!record.is_object()) {
          throw TypeError("Record " + std::to_string(data[i] - first_) + " is " +
                          type_name(record) + ", not a map");
        }
        if (previous != nullptr && previous->size() == record.size() &&
            std::equal(record.items().begin(), record.items().end(), previous->items().begin(),
                       [](const auto& a, const auto& b) { return a.key() == b.key(); })) {
          continue;  // the same keys as the record before
        }
        for (const auto& [key, value] : record.items()) {
          if (seen.insert(key).second) names.push_back(key);
        }
        previous = &record;
      }
    }
    std::sort(names.begin(), names.end());
    const std::size_t width = names.size();
    std::unordered_map<std::string_view, std::size_t> column_of;
    std::vector<ColumnKind> kinds(width);
    std::string column_list;
    for (std::size_t c = 0; c < width; ++c) {
      column_of.emplace(names[c], c);
      kinds[c] = columns.kind(std::string(names[c]));
      if (c > 0) column_list += ", ";
      column_list += connection_->identifier(names[c], "field name");
    }

    // Rows: one value per column, none where a record lacks the key; checked before sending.
    std::vector<const Json*> cells(data.size() * width, nullptr);
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto record_no = data[i] - first_;
      for (const auto& [key, value] : data[i]->items()) {
        const Json& cell = value;
        const std::size_t c = column_of.at(key);
        if (cell.is_string()) pq::check_no_nul(cell.get_ref<const std::string&>(), key, record_no);
        if (is_integer(kinds[c]) && cell.is_number()) {
          // The server would round a fraction (3.5 would be stored as 4), and its refusal of a
          // number beyond the type's range would name neither the record nor the column.
          std::string why;
          if (cell.is_number_float() && (!std::isfinite(cell.get<double>()) ||
                                         cell.get<double>() != std::trunc(cell.get<double>()))) {
            why = " exactly";
          } else if (!fits_integer(cell, kinds[c])) {
            why = std::string(": ") + integer_type_name(kinds[c]) + " out of range";
          }
          if (!why.empty()) {
            throw ValueError("Field " + repr_form(key) + " of record " + std::to_string(record_no) +
                             " holds " + text_form(cell) + ", which integer column " +
                             repr_form(columns.column_of.at(key)) + " of table " + config_.schema +
                             "." + config_.table + " cannot hold" + why);
          }
        }
        cells[i * width + c] = &cell;
      }
    }

    // Pages of 100 rows, fewer when the values would pass the parameter limit.
    const std::size_t page_rows =
        width == 0 ? kPageRows : std::max<std::size_t>(1, std::min(kPageRows, kMaxParams / width));
    const std::string head = "INSERT INTO " + qualified_table() + " (" + column_list + ") VALUES ";
    auto page_sql = [&](std::size_t rows) {
      std::string sql = head;
      sql.reserve(head.size() + rows * (width * 8 + 4));
      for (std::size_t r = 0; r < rows; ++r) {
        if (r > 0) sql += ", ";
        sql += "(";
        append_markers(sql, r * width + 1, width);
        sql += ")";
      }
      return sql;
    };
    const std::size_t pages = (data.size() + page_rows - 1) / page_rows;
    const std::string full_sql = page_sql(std::min(page_rows, data.size()));
    const std::size_t last_rows = data.size() - (pages - 1) * page_rows;
    const std::string last_sql = last_rows == page_rows ? std::string() : page_sql(last_rows);

    std::int64_t inserted = 0;
    connection_->pipeline(
        pages,
        [&](std::size_t page, pq::Params& params) -> const std::string& {
          const std::size_t begin = page * page_rows;
          const std::size_t end = std::min(data.size(), begin + page_rows);
          for (std::size_t i = begin; i < end; ++i) {
            for (std::size_t c = 0; c < width; ++c) {
              const Json* cell = cells[i * width + c];
              bind_value(params, cell != nullptr ? *cell : kNone, kinds[c], names[c],
                         data[i] - first_);
            }
          }
          return end - begin == page_rows || last_sql.empty() ? full_sql : last_sql;
        },
        [&](std::size_t, const PGresult* result) {
          inserted += parse_count(PQcmdTuples(const_cast<PGresult*>(result)));
        },
        /*commit=*/true);
    logging::get_logger().debug("Inserted " + std::to_string(inserted) + " rows");
    return inserted;
  } catch (const std::exception& e) {
    connection_->rollback();
    throw DatabaseError(std::string("Batch insert failed: ") + e.what(), std::current_exception());
  }
}

}  // namespace gleanstack::writer
