/*
 * Gives Json values the dynamic language's behaviour: text forms, truth, conversion to integers
 * and checks of argument kinds. text_form and repr_form both run write_form, which recurses
 * through lists and maps and relies on quoted_text for strings and float_text for floats. to_int
 * and int_arg share the range checks in integer_value and truncate_float, but only to_int reads
 * numbers from strings. A bad kind ends in TypeError and an unusable value in ValueError; the kind
 * checks go through raise_kind_error, so their messages have one shape.
 */
#include "gleanstack/core/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gleanstack/core/text.h"

namespace gleanstack {
namespace {

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  }
  out.append(buf);
}

}  // namespace

std::string quoted_text(std::string_view s, bool script_escapes) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but text with both
  // kinds goes in single quotes with its single quotes escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (std::size_t pos = 0; pos < s.size();) {
    // Invalid bytes arrive here as U+FFFD, which is printable, so the result is valid UTF-8 even
    // when the input is not.
    const char32_t cp = next_code_point(s, pos);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == U'\t') {
      out.append("\\t");
    } else if (cp == U'\n') {
      out.append("\\n");
    } else if (cp == U'\r') {
      out.append("\\r");
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && !is_printable(cp))) {
      if (script_escapes && cp >= 0x10000) {
        // A surrogate pair: the form script source understands.
        const char32_t v = cp - 0x10000;
        append_escape(out, 0xD800 | (v >> 10));
        append_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_escape(out, cp);
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back(quote);
  return out;
}

namespace {

// quote_strings matters only for a string at the top, as nested values are always written with
// quotes: "a" can come out bare, but a list holding it gives ['a'].
void write_form(std::string& out, const Json& v, bool quote_strings) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("None");
      break;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "True" : "False");
      break;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<std::int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      out.append(float_text(v.get<double>()));
      break;
    case Json::value_t::string:
      if (quote_strings) {
        out.append(quoted_text(v.get_ref<const std::string&>()));
      } else {
        out.append(v.get_ref<const std::string&>());
      }
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        write_form(out, item, true);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // ordered_json keeps insertion order, so the keys come out in the order they were added.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        out.append(quoted_text(it.key()));
        out.append(": ");
        write_form(out, it.value(), true);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: {
      out.append("b'");
      for (auto b : v.get_binary()) {
        if (b == '\\' || b == '\'') {
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
        } else if (b >= 0x20 && b < 0x7F) {
          out.push_back(static_cast<char>(b));
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(b));
          out.append(buf);
        }
      }
      out.push_back('\'');
      break;
    }
  }
}

// Parses a decimal integer the way int(text) does: surrounding white space, a sign,
// digits with single underscores between them.
std::optional<std::int64_t> parse_int_text(const std::string& text) {
  // Text that is no integer gives nullopt, so the caller words the error; a number that is too
  // large throws from here.
  const std::string s = strip(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i >= s.size()) return std::nullopt;
  unsigned long long acc = 0;
  bool last_digit = false;
  // The negative side reaches one further, to 2^63, so that the smallest int64 can be read.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // Refuses a leading, doubled or trailing underscore: 1_000 passes, while _1, 1__0 and 1_ do
      // not.
      if (!last_digit || i + 1 >= s.size()) return std::nullopt;
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    last_digit = true;
    // Tests before multiplying, so acc cannot overflow. With acc 922337203685477580 and the
    // positive limit, a last digit 7 gives the bound ...580 and passes, while 8 gives ...579 and
    // throws.
    if (acc > (limit - static_cast<unsigned>(c - '0')) / 10) {
      throw ValueError("int too large to convert: " + quoted_text(text));
    }
    acc = acc * 10 + static_cast<unsigned>(c - '0');
  }
  if (!last_digit) return std::nullopt;
  // The subtraction is done unsigned, because negating 2^63 as an int64 would overflow.
  if (negative) return static_cast<std::int64_t>(0 - acc);
  return static_cast<std::int64_t>(acc);
}

std::int64_t truncate_float(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  const double t = std::trunc(d);
  // The limits are 2^63 and -2^63, both exact as doubles. The upper one no longer fits an int64,
  // hence >=, while the lower one does, hence the strict <. The cast below is undefined outside
  // this range.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
    throw ValueError("int too large to convert");
  }
  return static_cast<std::int64_t>(t);
}

std::int64_t integer_value(const Json& value) {
  // The library keeps unsigned integers as a kind of their own, and reading one above the int64
  // maximum as signed would change its value.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("int too large to convert");
    }
    return static_cast<std::int64_t>(u);
  }
  return value.get<std::int64_t>();
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // Both zeros are false, while NaN compares unequal to zero and so is true.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
  }
  return true;
}

std::string text_form(const Json& value) {
  std::string out;
  write_form(out, value, false);
  return out;
}

std::string repr_form(const Json& value) {
  std::string out;
  write_form(out, value, true);
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  const int exponent = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int decpt = exponent + 1;  // value = 0.digits * 10^decpt
  std::string out = sign;
  // Exponents from -4 to 15 are written out and the rest keep scientific form: 0.0001 has decpt -3
  // and stays plain, 0.00001 becomes 1e-05 and 1e16 becomes 1e+16.
  if (decpt > 16 || decpt < -3) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out.append(ebuf);
  } else if (decpt <= 0) {
    out.append("0.");
    // Here decpt counts the zeros after the point: 0.0025 has digits 25 and decpt -2, so two zeros
    // go in.
    out.append(static_cast<std::size_t>(-decpt), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out.append(digits);
    // Pads whole numbers up to the point: 1500.0 has digits 15 and decpt 4, so two zeros follow.
    // The ".0" keeps the text distinct from an integer's.
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(decpt)));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(decpt)));
  }
  return out;
}

std::int64_t to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // is_number_integer holds for signed and unsigned values alike, so integer_value has to tell
  // them apart.
  if (value.is_number_integer()) return integer_value(value);
  if (value.is_number_float()) return truncate_float(value.get<double>());
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Strings must hold a plain integer: " 42 " gives 42, but "1.5" is refused, although the float
    // 1.5 gives 1.
    if (auto parsed = parse_int_text(s)) return *parsed;
    throw ValueError("invalid literal for int() with base 10: " + quoted_text(s));
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                  type_name(value) + "'");
}

std::int64_t int_arg(const Json& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return integer_value(value);
  if (value.is_number_float()) return truncate_float(value.get<double>());
  // Strings end up here, even "42", as do null, lists and maps. The call throws, so no return
  // follows it.
  raise_kind_error(name, "int", value);
}

void raise_kind_error(std::string_view name, std::string_view expected, const Json& given) {
  throw TypeError("argument '" + std::string(name) + "' must be " + std::string(expected) +
                  ", not " + type_name(given));
}

const std::string& require_text(const Json& value, std::string_view name) {
  if (!value.is_string()) raise_kind_error(name, "str", value);
  // The reference points into value, so it is good only as long as value lives and is unchanged;
  // passing a temporary would leave it dangling. require_list and require_map likewise return
  // their own argument.
  return value.get_ref<const std::string&>();
}

const Json& require_list(const Json& value, std::string_view name) {
  if (!value.is_array()) raise_kind_error(name, "list", value);
  return value;
}

const Json& require_map(const Json& value, std::string_view name) {
  if (!value.is_object()) raise_kind_error(name, "dict", value);
  return value;
}

}  // namespace gleanstack
