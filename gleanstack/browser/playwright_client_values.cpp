// Option maps for the protocol and values serialized by the driver.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "gleanstack/browser/playwright_client.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser::playwright {
namespace {

// Protocol names that the snake_case rule does not give.
const std::unordered_map<std::string, std::string>& special_names() {
  // Built on the first call and shared afterwards. These keys need a table because camel_case only
  // raises the first letter after an underscore: "ignore_https_errors" would become
  // "ignoreHttpsErrors", not "ignoreHTTPSErrors".
  static const std::unordered_map<std::string, std::string> names = {
      {"handle_sigint", "handleSIGINT"},
      {"handle_sigterm", "handleSIGTERM"},
      {"handle_sighup", "handleSIGHUP"},
      {"ignore_https_errors", "ignoreHTTPSErrors"},
      {"extra_http_headers", "extraHTTPHeaders"},
      {"base_url", "baseURL"},
      {"bypass_csp", "bypassCSP"},
      {"no_viewport", "noDefaultViewport"},
  };
  return names;
}

// {"k": "v"} -> [{"name": "k", "value": "v"}]
Json name_value_list(const Json& map) {
  Json list = Json::array();
  for (auto it = map.begin(); it != map.end(); ++it) {
    list.push_back(Json{{"name", it.key()}, {"value", text_form(it.value())}});
  }
  return list;
}

// Maps one character to its six bits, with 'a' giving 26 and '0' giving 52. Both the standard and
// the URL-safe alphabet are accepted, even mixed in one text; -1 marks a character that
// base64_decode skips.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Appends whole elements only: 10 bytes read as 32-bit integers give two numbers, and the last two
// bytes are dropped. The bytes are taken in the host's byte order.
template <typename T>
void append_numbers(Json& out, const std::string& bytes) {
  for (std::size_t i = 0; i + sizeof(T) <= bytes.size(); i += sizeof(T)) {
    T v;
    // Copied rather than read through a cast pointer, since the string's buffer need not be
    // aligned for T.
    std::memcpy(&v, bytes.data() + i, sizeof(T));
    out.push_back(v);
  }
}

// The kind picks the element width and signedness; a kind that no branch knows gives an empty
// array instead of an error.
Json typed_array(const Json& ta) {
  const std::string bytes = base64_decode(value_or(ta, "b", "").get<std::string>());
  const std::string kind = value_or(ta, "k", "").get<std::string>();
  Json out = Json::array();
  if (kind == "i8")
    append_numbers<std::int8_t>(out, bytes);
  else if (kind == "ui8" || kind == "ui8c")
    append_numbers<std::uint8_t>(out, bytes);
  else if (kind == "i16")
    append_numbers<std::int16_t>(out, bytes);
  else if (kind == "ui16")
    append_numbers<std::uint16_t>(out, bytes);
  else if (kind == "i32")
    append_numbers<std::int32_t>(out, bytes);
  else if (kind == "ui32")
    append_numbers<std::uint32_t>(out, bytes);
  else if (kind == "f32")
    append_numbers<float>(out, bytes);
  else if (kind == "f64")
    append_numbers<double>(out, bytes);
  else if (kind == "bi64")
    append_numbers<std::int64_t>(out, bytes);
  else if (kind == "bui64")
    append_numbers<std::uint64_t>(out, bytes);
  return out;
}

// Turns the driver's tagged form back into plain JSON. The object keeps the arrays and objects
// built so far by id, so one parser must serve exactly one top-level value.
class ValueParser {
 public:
  // Each tag key is tried in turn and the first one present decides. Input that is not an object,
  // or that has no known tag, becomes null.
  Json parse(const Json& v) {
    if (!v.is_object()) return nullptr;
    if (auto it = v.find("n"); it != v.end()) return *it;
    if (auto it = v.find("s"); it != v.end()) return *it;
    if (auto it = v.find("b"); it != v.end()) return *it;
    if (auto it = v.find("v"); it != v.end())
      return special(it->is_string() ? it->get<std::string>() : "");
    if (auto it = v.find("d"); it != v.end()) return *it;
    if (auto it = v.find("u"); it != v.end()) return *it;
    if (auto it = v.find("bi"); it != v.end()) return big_int(*it);
    if (auto it = v.find("e"); it != v.end()) {
      return Json{{"name", value_or(*it, "n", "")},
                  {"message", value_or(*it, "m", "")},
                  {"stack", value_or(*it, "s", "")}};
    }
    if (auto it = v.find("r"); it != v.end()) {
      // A regular expression has no JSON form, so it becomes text: pattern "a+" with flags "gi"
      // gives "/a+/gi".
      return "/" + value_or(*it, "p", "").get<std::string>() + "/" +
             value_or(*it, "f", "").get<std::string>();
    }
    if (auto it = v.find("ta"); it != v.end()) return typed_array(*it);
    if (auto it = v.find("ref"); it != v.end()) {
      // A value met before; one that is still being built (a cycle) has no plain form.
      auto done = refs_.find(it->get<std::int64_t>());
      return done != refs_.end() ? done->second : Json(nullptr);
    }
    if (auto it = v.find("a"); it != v.end() && it->is_array()) {
      Json out = Json::array();
      for (const auto& item : *it) out.push_back(parse(item));
      // Registered only after the children are parsed. A reference to this id from inside the
      // array therefore finds nothing and gives null, while a later sibling gets a full copy.
      remember(v, out);
      return out;
    }
    if (auto it = v.find("o"); it != v.end() && it->is_array()) {
      Json out = Json::object();
      for (const auto& entry : *it) {
        // A repeated key keeps its last value, and an entry without "v" is stored as null.
        out[value_or(entry, "k", "").get<std::string>()] = parse(value_or(entry, "v", Json()));
      }
      remember(v, out);
      return out;
    }
    return nullptr;
  }

 private:
  static Json special(const std::string& s) {
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    // Kept as a double, because an integer zero would lose the sign.
    if (s == "-0") return -0.0;
    return nullptr;  // "null", "undefined"
  }

  // Gives a number when the text fits a 64-bit signed integer, else the text itself:
  // "9223372036854775807" becomes a number, but "9223372036854775808" makes stoll throw and stays
  // a string, so no digits are lost.
  static Json big_int(const Json& text) {
    if (!text.is_string()) return nullptr;
    const std::string& s = text.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      const long long n = std::stoll(s, &used);
      // stoll stops quietly at the first character it cannot use. For "12n" it reads 2 of 3
      // characters, so the whole text is returned instead of 12.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
    return s;
  }

  void remember(const Json& v, const Json& out) {
    if (auto id = v.find("id"); id != v.end() && id->is_number_integer()) {
      refs_[id->get<std::int64_t>()] = out;
    }
  }

  std::unordered_map<std::int64_t, Json> refs_;
};

}  // namespace

// Collects six bits per character and emits a byte whenever eight are waiting. "TWFu" leaves 4, 2
// and then 0 bits over and gives "Man"; "TQ==" gives "M", and its 4 leftover bits are dropped.
std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  for (const char ch : text) {
    const int v = base64_value(static_cast<unsigned char>(ch));
    if (v < 0) continue;  // padding, line breaks
    // At most 12 bits are pending at once, so older bits shifted out of the top of the unsigned
    // buffer no longer matter.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Turns "user_agent" into "userAgent". An underscore at the very start is kept, as in "_foo_bar"
// to "_fooBar"; later ones vanish, and a following character outside a-z is copied unchanged.
std::string camel_case(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool upper = false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
    upper = false;
  }
  return out;
}

ProtocolOptions protocol_options(const Json& options, std::string_view name) {
  ProtocolOptions out;
  if (options.is_null()) return out;
  require_map(options, name);
  for (auto it = options.begin(); it != options.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    // The timeout travels beside the parameters, not among them; a value that is not a number
    // leaves the default in place.
    if (key == "timeout") {
      if (value.is_number()) out.timeout_ms = value.get<double>();
      continue;
    }
    // Must come before the general null check below, because a null viewport is a request of its
    // own and not an absent option.
    if (key == "viewport" && value.is_null()) {
      out.params["noDefaultViewport"] = true;
      continue;
    }
    if (value.is_null()) continue;
    if ((key == "env" || key == "extra_http_headers") && value.is_object()) {
      out.params[key == "env" ? "env" : "extraHTTPHeaders"] = name_value_list(value);
      continue;
    }
    // true asks to drop all default arguments and false adds nothing; any other value that is not
    // null, such as a list of arguments, is passed on under a different parameter name.
    if (key == "ignore_default_args") {
      if (value.is_boolean()) {
        if (value.get<bool>()) out.params["ignoreAllDefaultArgs"] = true;
      } else {
        out.params["ignoreDefaultArgs"] = value;
      }
      continue;
    }
    if (key == "accept_downloads" && value.is_boolean()) {
      out.params["acceptDownloads"] = value.get<bool>() ? "accept" : "deny";
      continue;
    }
    if (key == "http_credentials" && value.is_object()) {
      out.params["httpCredentials"] = Json::array({value});
      continue;
    }
    const auto& special = special_names();
    auto s = special.find(key);
    // Special-case keys whose value has another type than the branches above expect also end here
    // and pass through with only the name changed.
    out.params[s != special.end() ? s->second : camel_case(key)] = value;
  }
  return out;
}

// A fresh parser for each call keeps ids of one value from resolving to parts of another.
Json parse_serialized_value(const Json& value) { return ValueParser().parse(value); }

}  // namespace gleanstack::browser::playwright
