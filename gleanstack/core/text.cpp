/*
 * Works on UTF-8 held in byte strings, with one decoder check, valid_seq_len, deciding what counts
 * as a sequence. Counting, slicing, decoding, validating and sanitizing all step by its answer, or
 * by one byte where it answers 0, so they agree on where characters begin even in broken text. The
 * remaining helpers classify characters, strip and lower text, fill named templates and write
 * escapes. They keep no state between calls, and those that return text return a new string.
 */
#include "gleanstack/core/text.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "gleanstack/core/errors.h"

namespace gleanstack {
namespace {

// Length of a valid UTF-8 sequence starting at pos, or 0 when the bytes there are invalid.
std::size_t valid_seq_len(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // The smallest code point that needs this length. A lower value is an overlong form: C0 80
  // decodes to 0, below 0x80, and is refused.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For E2 82 AC cp runs 0x2, 0x82, 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_space(char32_t cp) {
  // By Unicode category these are control characters, not separators, so they are named here
  // instead of being left to GLib.
  if (cp == 0x0B || cp == 0x0C || cp == 0x85 || (cp >= 0x1C && cp <= 0x1F)) return true;
  return g_unichar_isspace(cp);
}

bool is_printable(char32_t cp) {
  // The ASCII space is itself a space separator, so it must be answered before the switch, which
  // refuses that category.
  if (cp == 0x20) return true;
  switch (g_unichar_type(cp)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_SPACE_SEPARATOR:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // pos must be below text.size(), because the first byte is read unchecked. Every call moves pos
  // by at least one byte, so loops over broken text still end.
  const std::size_t len = valid_seq_len(text, pos);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  const auto b0 = static_cast<unsigned char>(text[pos]);
  // A single byte skips the mask, since 0x7F >> 1 would drop bit 6 and turn 'A' (0x41) into 0x01.
  char32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
  for (std::size_t i = 1; i < len; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    const std::size_t len = valid_seq_len(text, pos);
    // Must step exactly as next_code_point does: a truncated E2 82 counts as two characters, one
    // for each byte.
    pos += len == 0 ? 1 : len;
  }
  return n;
}

std::string slice_chars(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t pos = 0;
  std::size_t index = 0;
  // Both bounds default to the end of the text, so a start past the last character gives an empty
  // result and an end past it takes the rest. For "aéb" with 1 and 2 the bytes are 1 to 3, which
  // is "é".
  std::size_t begin_byte = text.size();
  std::size_t end_byte = text.size();
  while (pos < text.size()) {
    if (index == start) begin_byte = pos;
    if (index == end) {
      end_byte = pos;
      break;
    }
    const std::size_t len = valid_seq_len(text, pos);
    pos += len == 0 ? 1 : len;
    ++index;
  }
  if (begin_byte >= end_byte) return {};
  return std::string(text.substr(begin_byte, end_byte - begin_byte));
}

std::string cut_chars(std::string_view text, std::size_t n) { return slice_chars(text, 0, n); }

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = valid_seq_len(text, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t len = valid_seq_len(text, pos);
    if (len == 0) {
      // One replacement for each bad byte keeps char_count the same before and after, though the
      // text grows, as U+FFFD takes three bytes.
      append_utf8(out, 0xFFFD);
      ++pos;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string strip(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  // Leading white space.
  while (begin < end) {
    std::size_t pos = begin;
    const char32_t cp = next_code_point(text, pos);
    if (!is_space(cp)) break;
    begin = pos;
  }
  // Trailing white space: walk back to the start of the last sequence.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t cp = next_code_point(text, pos);
    // In "a", space, 0x80 the walk back passes the stray byte and lands on the space, which
    // decodes to pos 2 while end is 3. Without this test the stray byte would be cut off along
    // with the space.
    if (pos != end) break;  // not a clean sequence; keep it
    if (!is_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix);
}
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string format_named(
    std::string_view tmpl,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(tmpl.size());
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    // Doubled braces are tested before fields, so "{{{a}}}" with a set to x reads as "{{", "{a}",
    // "}}" and gives "{x}".
    if ((c == '{' || c == '}') && i + 1 < tmpl.size() && tmpl[i + 1] == c) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '}') throw ValueError("Single '}' encountered in format string");
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    const std::size_t close = tmpl.find('}', i + 1);
    if (close == std::string_view::npos)
      throw ValueError("Single '{' encountered in format string");
    // Everything up to the brace is the name, so "{a:>5}" looks for "a:>5" and raises KeyError. If
    // a name is given twice, the first entry wins.
    const std::string_view name = tmpl.substr(i + 1, close - i - 1);
    const auto* found = std::find_if(values.begin(), values.end(),
                                     [&](const auto& entry) { return entry.first == name; });
    if (found == values.end()) throw KeyError("'" + std::string(name) + "'");
    out.append(found->second);
    i = close;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  // g_utf8_strdown needs valid UTF-8, so the check must come first.
  if (!is_valid_utf8(text)) return ascii_lower(text);
  std::unique_ptr<gchar, decltype(&g_free)> down(
      g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
  return down ? std::string(down.get()) : ascii_lower(text);
}

std::string single_quoted_script_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, as neither character can occur inside a multi-byte sequence. The
  // surrounding quotes are left to the caller.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are written in UTF-8 as 0xC2 followed by the code.
    const bool c1 = b == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c1 && b >= 0x20 && b != 0x7F) {
      out += static_cast<char>(b);
      continue;
    }
    // Drops the 0xC2 lead and goes on with the code itself, so C2 9B becomes \x9b. A lone 0x9B is
    // no C1 character in UTF-8 and was copied above.
    if (c1) b = static_cast<unsigned char>(text[++i]);
    switch (b) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace gleanstack
