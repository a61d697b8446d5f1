#include "gleanstack/core/json.h"

#include <cmath>
#include <cstdio>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads \uXXXX at text[pos] (pos at the backslash); -1 when it is not one.
long read_u_escape(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int h = hex_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Rewrites lone surrogate escapes inside strings to \ufffd; other text is copied unchanged.
std::string repair_surrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const long u = read_u_escape(text, i);
    if (u < 0) {
      // Some other escape: copy it whole so an escaped quote does not end the string.
      out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const long low = read_u_escape(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
      out.append("\\ufffd");
      i += 6;
      continue;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      out.append("\\ufffd");
      i += 6;
      continue;
    }
    out.append(text.substr(i, 6));
    i += 6;
  }
  return out;
}

// Throws JsonDecodeError when lists and maps nest deeper than kMaxJsonDepth. Copying, writing
// and comparing values recurse, so deeper input must never become a value.
void check_depth(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw JsonDecodeError("nesting deeper than " + std::to_string(kMaxJsonDepth) +
                              " levels at byte " + std::to_string(i));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

void append_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
  out.append(buf);
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < s.size();) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++pos;
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          if (b < 0x20 || (ensure_ascii && b == 0x7F)) {
            append_hex4(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      continue;
    }
    const char32_t cp = next_code_point(s, pos);
    if (!ensure_ascii) {
      append_utf8(out, cp);
    } else if (cp >= 0x10000) {
      const unsigned v = cp - 0x10000;
      append_hex4(out, 0xD800 | (v >> 10));
      append_hex4(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_hex4(out, cp);
    }
  }
  out.push_back('"');
}

void write_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out.append("NaN");
  } else if (std::isinf(d)) {
    out.append(d < 0 ? "-Infinity" : "Infinity");
  } else {
    out.append(float_text(d));
  }
}

void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

void write_value(std::string& out, const Json& v, bool ensure_ascii, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::null: out.append("null"); break;
    case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_integer: out.append(std::to_string(v.get<std::int64_t>())); break;
    case Json::value_t::number_unsigned: out.append(std::to_string(v.get<std::uint64_t>())); break;
    case Json::value_t::number_float: write_float(out, v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), ensure_ascii); break;
    case Json::value_t::array: {
      if (v.empty()) {
        out.append("[]");
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(indent >= 0 ? "," : ", ");
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        write_value(out, item, ensure_ascii, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.append(indent >= 0 ? "," : ", ");
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        write_string(out, it.key(), ensure_ascii);
        out.append(": ");
        write_value(out, it.value(), ensure_ascii, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: {
      // Byte strings have no JSON form; write them as a list of byte values.
      Json arr = Json::array();
      for (auto b : v.get_binary()) arr.push_back(static_cast<int>(b));
      write_value(out, arr, ensure_ascii, indent, level);
      break;
    }
    case Json::value_t::discarded: out.append("null"); break;
  }
}

}  // namespace

Json parse_json_lenient(std::string_view text) {
  check_depth(text);
  std::string repaired = repair_surrogates(sanitize_utf8(text));
  try {
    return Json::parse(repaired);
  } catch (const Json::exception& e) {
    // parse_error for bad syntax, out_of_range for a number beyond the double range (1e400).
    throw JsonDecodeError(e.what());
  }
}

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    check_depth(text);
  } catch (const JsonDecodeError&) {
    return std::nullopt;
  }
  std::string repaired = repair_surrogates(sanitize_utf8(text));
  Json result = Json::parse(repaired, nullptr, /*allow_exceptions=*/false);
  if (result.is_discarded()) return std::nullopt;
  return result;
}

std::string json_text(const Json& value, bool ensure_ascii, int indent) {
  std::string out;
  write_value(out, value, ensure_ascii, indent, 0);
  return out;
}

std::string json_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: return "NoneType";
  }
  return "object";
}

Json value_or(const Json& map, std::string_view key, Json fallback) {
  if (map.is_object()) {
    auto it = map.find(key);
    if (it != map.end()) return *it;
  }
  return fallback;
}

}  // namespace gleanstack
