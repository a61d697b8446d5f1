#include "gleanstack/browser/json_reader.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace gleanstack::browser {
namespace {

class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // False when the text needs the lenient decoder; JsonDecodeError for nesting beyond the
  // bound and numbers beyond a double.
  bool read_document(Json& out) {
    if (!value(out, 1)) return false;
    skip_space();
    return p_ == end_;
  }

  // ---- reading without building ----

  // The value under `path`, or nullopt (see json_member).
  std::optional<std::string_view> member(std::initializer_list<std::string_view> path) {
    const int depth = to_member(path);
    if (depth == 0) return std::nullopt;
    const char* start = p_;
    skip_value(depth);
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
  }

  // The text under `path` decoded into `out` (see decode_json_string_member).
  bool member_string(std::initializer_list<std::string_view> path, std::string& out) {
    if (to_member(path) == 0 || p_ == end_ || *p_ != '"') return false;
    // Decoded straight into `out`: only what it lacks of the rest's size is new memory.
    if (out.size() < static_cast<std::size_t>(end_ - p_)) {
      out.resize(static_cast<std::size_t>(end_ - p_));
    }
    char* const last = string_body(out.data());
    if (last == nullptr) return false;
    out.resize(static_cast<std::size_t>(last - out.data()));
    return true;
  }

  std::vector<std::optional<std::string_view>> members(
      std::initializer_list<std::string_view> names) {
    std::vector<std::optional<std::string_view>> out(names.size());
    skip_space();
    if (p_ == end_) malformed();
    if (*p_ != '{') return out;
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == '}') return out;
    std::size_t missing = names.size();
    for (;;) {
      skip_space();
      const std::string_view key = raw_key();
      expect(':');
      skip_space();
      const char* start = p_;
      skip_value(2);
      std::size_t i = 0;
      for (const std::string_view name : names) {
        if (name == key && !out[i]) {
          out[i] = std::string_view(start, static_cast<std::size_t>(p_ - start));
          if (--missing == 0) return out;
        }
        ++i;
      }
      skip_space();
      if (p_ == end_) malformed();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') return out;
      malformed();
    }
  }

  MessageHead head() {
    MessageHead out;
    skip_space();
    if (p_ == end_ || *p_ != '{') malformed();
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == '}') return out;
    for (;;) {
      skip_space();
      const std::string_view key = raw_key();
      expect(':');
      skip_space();
      if (key == "id") {
        if (p_ < end_ && (*p_ == '-' || (*p_ >= '0' && *p_ <= '9'))) {
          Json number_value;
          if (number(number_value) && number_value.is_number_integer()) {
            out.id = number_value.get<std::int64_t>();
          }
        }
        return out;
      }
      if (key == "method" && p_ < end_ && *p_ == '"') {
        // The browser sends no requests: a message naming a method is an event.
        std::string text;
        if (string(text)) out.method = std::move(text);
        return out;
      } else {
        skip_value(2);
      }
      skip_space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      return out;
    }
  }

 private:
  [[noreturn]] static void too_deep() {
    throw JsonDecodeError("JSON nesting is deeper than " + std::to_string(kMaxJsonDepth) +
                          " levels");
  }
  [[noreturn]] void malformed() const {
    throw JsonDecodeError("malformed JSON at byte " + std::to_string(p_ - begin_));
  }

  void expect(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) malformed();
    ++p_;
  }

  // Inside an object (at its "{"): moves to the value of member `name` and answers true, or
  // past the object and answers false.
  // Moves to the start of the value under `path`; answers its depth, 0 when it is missing.
  int to_member(std::initializer_list<std::string_view> path) {
    int depth = 1;
    for (const std::string_view name : path) {
      skip_space();
      if (p_ == end_ || *p_ != '{') {
        if (p_ == end_) malformed();
        return 0;
      }
      if (!find_key(name, depth)) return 0;
      ++depth;
    }
    skip_space();
    return depth;
  }

  bool find_key(std::string_view name, int depth) {
    ++p_;  // {
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return false;
    }
    for (;;) {
      skip_space();
      const std::string_view key = raw_key();
      expect(':');
      if (key == name) return true;
      skip_value(depth + 1);
      skip_space();
      if (p_ == end_) malformed();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return false;
      }
      malformed();
    }
  }

  // A member name as written; names with escapes never equal the plain names looked for.
  std::string_view raw_key() {
    if (p_ == end_ || *p_ != '"') malformed();
    const char* start = ++p_;
    skip_string_body();
    return std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
  }

  // Past the closing quote of a string whose opening quote is behind.
  void skip_string_body() {
#ifdef __SSE2__
    // 16 bytes at a time; only quotes and backslashes matter, an escape hiding the byte after.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
      unsigned hits = quotes | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
      unsigned next = 16;  // where the next block starts
      while (hits != 0) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(hits));
        if ((quotes >> at & 1) != 0) {
          p_ += at + 1;
          return;
        }
        if (at + 2 >= 16) {
          next = at + 2;
          break;
        }
        hits &= ~((2u << (at + 1)) - 1);  // the backslash and the byte it escapes
      }
      p_ += next;
    }
    if (p_ > end_) malformed();
#endif
    for (;;) {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) malformed();
      if (*p_ == '"') {
        ++p_;
        return;
      }
      p_ += 2;  // an escape and the character after it
      if (p_ > end_) malformed();
    }
  }

  // `depth` counts the lists and maps around the value, itself included when it is one.
  void skip_value(int depth) {
    skip_space();
    if (p_ == end_) malformed();
    switch (*p_) {
      case '"':
        ++p_;
        skip_string_body();
        return;
      case '{':
      case '[': {
        if (depth > kMaxJsonDepth) too_deep();
        const char close = *p_ == '{' ? '}' : ']';
        const bool object = close == '}';
        ++p_;
        skip_space();
        if (p_ < end_ && *p_ == close) {
          ++p_;
          return;
        }
        for (;;) {
          if (object) {
            skip_space();
            raw_key();
            expect(':');
          }
          skip_value(depth + 1);
          skip_space();
          if (p_ == end_) malformed();
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == close) {
            ++p_;
            return;
          }
          malformed();
        }
      }
      default: {
        // A number or a literal: up to the next delimiter.
        const char* start = p_;
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
               *p_ != '\r' && *p_ != '\t') {
          ++p_;
        }
        if (p_ == start) malformed();
        return;
      }
    }
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool value(Json& out, int depth) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (depth > kMaxJsonDepth) too_deep();
        return object(out, depth);
      case '[':
        if (depth > kMaxJsonDepth) too_deep();
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true", 4);
      case 'f':
        out = false;
        return literal("false", 5);
      case 'n':
        out = nullptr;
        return literal("null", 4);
      default:
        return number(out);
    }
  }

  // Members are gathered on a shared stack and moved into the map at once: growing the map
  // itself would copy every member value it already holds.
  bool object(Json& out, int depth) {
    ++p_;  // {
    auto& stack = *stack_;
    const std::size_t first = stack.size();
    struct Drop {
      std::vector<std::pair<std::string, Json>>& stack;
      std::size_t first;
      ~Drop() { stack.resize(first); }
    } drop{stack, first};
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Json item;
      if (!value(item, depth + 1)) return false;
      stack.emplace_back(std::move(key), std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return false;
    }
    out = Json::object();
    auto& map = out.get_ref<Json::object_t&>();
    map.reserve(stack.size() - first);
    for (std::size_t i = first; i < stack.size(); ++i) {
      auto [at, added] = map.emplace(std::move(stack[i].first), std::move(stack[i].second));
      if (!added) at->second = std::move(stack[i].second);  // a repeated name: the last wins
    }
    return true;
  }

  static std::vector<std::pair<std::string, Json>>& members() {
    thread_local std::vector<std::pair<std::string, Json>> stack;
    return stack;
  }

  bool array(Json& out, int depth) {
    ++p_;  // [
    out = Json::array();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json item;
      if (!value(item, depth + 1)) return false;
      out.push_back(std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool number(Json& out) {
    const char* start = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      const char* frac = ++p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == exp) return false;
    }
    if (integral) {
      std::int64_t i = 0;
      auto r = std::from_chars(start, p_, i);
      if (r.ec == std::errc() && r.ptr == p_) {
        out = i;
        return true;
      }
      std::uint64_t u = 0;
      r = std::from_chars(start, p_, u);
      if (r.ec == std::errc() && r.ptr == p_) {
        out = u;
        return true;
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range && r.ptr == p_) {
      // Too small rounds to zero; too large has no value.
      errno = 0;
      d = std::strtod(std::string(start, p_).c_str(), nullptr);
      if (std::isinf(d)) {
        throw JsonDecodeError("number out of range: " + std::string(start, p_));
      }
      out = d;
      return true;
    }
    if (r.ec != std::errc() || r.ptr != p_) return false;
    out = d;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Writes the UTF-8 form of `cp` (at most 4 bytes, never more than its 6-byte escape).
  static char* append_utf8(char* out, unsigned cp) {
    if (cp < 0x80) {
      *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out++ = static_cast<char>(0xC0 | (cp >> 6));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (cp >> 12));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (cp >> 18));
      *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }

  // Length of the valid UTF-8 sequence at `p` (lead byte >= 0x80) before `end`, 0 when invalid.
  static std::size_t utf8_sequence(const char* p, const char* end) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t left = static_cast<std::size_t>(end - p);
    const unsigned char b = u[0];
    auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (b == 0xE0 && u[1] < 0xA0) return 0;   // overlong
      if (b == 0xED && u[1] >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b == 0xF0 && u[1] < 0x90) return 0;   // overlong
      if (b == 0xF4 && u[1] >= 0x90) return 0;  // beyond U+10FFFF
      return 4;
    }
    return 0;
  }

  // Bytes that end a plain run inside a string: quote, backslash, control characters and
  // the lead bytes of multi-byte sequences.
  static const std::array<bool, 256>& stops() {
    static const std::array<bool, 256> table = [] {
      std::array<bool, 256> t{};
      for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
      return t;
    }();
    return table;
  }

  // Copies plain bytes to `out` 16 at a time, and the escapes of a quote, a backslash and a
  // slash on the way, up to the next other stop byte. `out` has room for everything from `p_`
  // to `end_`.
  void copy_plain(char*& out) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // The whole block goes out; only the part before a stop byte counts.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      // Signed compare: bytes >= 0x80 are negative, so they count as below 0x20 too.
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(hit);
      if (mask == 0) {
        p_ += 16;
        out += 16;
        continue;
      }
      const int n = __builtin_ctz(static_cast<unsigned>(mask));
      p_ += n;
      out += n;
      if (*p_ != '\\' || end_ - p_ < 2) return;
      const char escaped = p_[1];
      if (escaped != '"' && escaped != '\\' && escaped != '/') return;
      *out++ = escaped;
      p_ += 2;
    }
#endif
  }

  // Decoded strings are built here first (never longer than their escaped form), then copied
  // once into a string of the exact size.
  static std::string& scratch() {
    thread_local std::string buffer;
    return buffer;
  }

 public:
  // A thread keeps a small scratch buffer between documents, not the size of a huge one.
  static void release_scratch() {
    constexpr std::size_t kKept = std::size_t{4} << 20;
    if (std::string& buffer = scratch(); buffer.capacity() > kKept) std::string().swap(buffer);
  }

 private:
  bool string(std::string& s) {
    std::string& buffer = *scratch_;
    if (buffer.size() < static_cast<std::size_t>(end_ - p_)) {
      buffer.resize(static_cast<std::size_t>(end_ - p_));
    }
    char* const last = string_body(buffer.data());
    if (last == nullptr) return false;
    s.assign(buffer.data(), static_cast<std::size_t>(last - buffer.data()));
    return true;
  }

  // Decodes the text at the opening quote into `first`, which has room for everything up to
  // `end_`; answers the end of what was written, or nullptr for a text that needs the lenient
  // decoder.
  char* string_body(char* const first) {
    ++p_;  // the opening quote
    const auto& stop = stops();
    char* out = first;
    auto is_stop = [&stop](char c) { return stop[static_cast<unsigned char>(c)]; };
    for (;;) {
      copy_plain(out);
      const char* run = p_;
      while (p_ < end_ && !is_stop(*p_)) ++p_;
      std::memcpy(out, run, static_cast<std::size_t>(p_ - run));
      out += p_ - run;
      if (p_ == end_) return nullptr;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence(p_, end_);
        if (n == 0) return nullptr;
        std::memcpy(out, p_, n);
        out += n;
        p_ += n;
        continue;
      }
      if (c != '\\') return nullptr;  // a control character
      if (++p_ == end_) return nullptr;
      switch (*p_++) {
        case '"':
          *out++ = '"';
          break;
        case '\\':
          *out++ = '\\';
          break;
        case '/':
          *out++ = '/';
          break;
        case 'b':
          *out++ = '\b';
          break;
        case 'f':
          *out++ = '\f';
          break;
        case 'n':
          *out++ = '\n';
          break;
        case 'r':
          *out++ = '\r';
          break;
        case 't':
          *out++ = '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return nullptr;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return nullptr;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return nullptr;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return nullptr;  // lone low surrogate
          }
          out = append_utf8(out, cp);
          break;
        }
        default:
          return nullptr;
      }
    }
  }

  const char* p_;
  const char* end_;
  const char* begin_ = p_;
  // The thread's buffers, looked up once per document rather than once per value.
  std::string* scratch_ = &scratch();
  std::vector<std::pair<std::string, Json>>* stack_ = &members();
};

}  // namespace

Json decode_json(std::string_view text) {
  Json out;
  const bool read = FastReader(text).read_document(out);
  FastReader::release_scratch();
  if (read) return out;
  return parse_json_lenient(text);
}

bool decode_json_string_member(std::string_view document,
                               std::initializer_list<std::string_view> path, std::string& out) {
  const bool read = FastReader(document).member_string(path, out);
  FastReader::release_scratch();
  return read;
}

std::optional<std::string_view> json_member(std::string_view document,
                                            std::initializer_list<std::string_view> path) {
  return FastReader(document).member(path);
}

std::vector<std::optional<std::string_view>> json_members(
    std::string_view document, std::initializer_list<std::string_view> names) {
  return FastReader(document).members(names);
}

MessageHead read_message_head(std::string_view message) { return FastReader(message).head(); }

}  // namespace gleanstack::browser
