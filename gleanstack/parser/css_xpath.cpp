// CSS selector parser and XPath writer. Selectors are matched from right to left, as browsers
// match them: a selector list becomes one step from the document node over the elements of the
// rightmost compounds, and everything to their left becomes predicates that look back from the
// candidate (ancestor::, parent::, preceding-sibling::), so that a candidate costs what its
// ancestors and siblings cost and no node sets are merged. Where only the nearest match on an
// axis can matter it is taken alone ("[1]") and the rest of the chain follows it as a path. A
// relative selector of ":has()" looks forward from its element the same way. Each path stands
// in a predicate of its own, where libxml2 stops at the first node found. Texts that XPath
// literals cannot hold are built by a native function; form states, languages and sibling
// positions are answered by native functions on the tree.
#include "gleanstack/parser/css_xpath.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::parser {
namespace {

enum class Combinator { kDescendant, kChild, kAdjacent, kSibling };

struct Compound {
  std::string type;                // lower-case element name; empty for "*" or none
  std::vector<std::string> conds;  // XPath truth values on the element, joined with "and"
  std::vector<std::string> paths;  // XPath tests that look around the element, a predicate each
};

struct Complex {
  bool relative = false;  // a relative selector of ":has()", led by `lead`
  Combinator lead = Combinator::kDescendant;
  std::vector<Compound> parts;
  std::vector<Combinator> combinators;  // combinators[i] joins parts[i] and parts[i + 1]
};

using SelectorList = std::vector<Complex>;

// A selector that does not parse; forgiving lists drop it, elsewhere it is the error.
struct Invalid {
  std::string why;
  std::size_t pos;
};
// A selector that parses but is refused (live-only, unsupported, past a bound): always the error.
struct Refused {
  std::string why;
};

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '-'; }
bool is_ascii_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Whether XPath literals can hold the code point (libxml2 takes the characters of XML 1.0).
bool xml_char(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// An XPath string literal for a text of characters that XPath literals can hold.
std::string plain_literal(std::string_view s) {
  if (s.find('\'') == std::string_view::npos) return "'" + std::string(s) + "'";
  if (s.find('"') == std::string_view::npos) return "\"" + std::string(s) + "\"";
  std::string out = "concat(";
  std::size_t start = 0;
  bool first = true;
  while (start <= s.size()) {
    const std::size_t q = s.find('\'', start);
    const std::string_view piece =
        s.substr(start, q == std::string_view::npos ? s.npos : q - start);
    if (!piece.empty()) {
      out += (first ? "" : ", ") + ("'" + std::string(piece) + "'");
      first = false;
    }
    if (q == std::string_view::npos) break;
    out += first ? "\"'\"" : ", \"'\"";
    first = false;
    start = q + 1;
  }
  return out + ")";
}

// An XPath string expression for any text: a literal, or css:chars() where the text holds
// characters that literals cannot (control characters, U+FFFE, U+FFFF).
std::string literal(std::string_view s) {
  std::vector<std::string> args;
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t cp = next_code_point(s, pos);
    if (xml_char(cp)) continue;
    if (at > run) args.push_back(plain_literal(s.substr(run, at - run)));
    args.push_back(std::to_string(static_cast<std::uint32_t>(cp)));
    run = pos;
  }
  if (args.empty()) return plain_literal(s);
  if (run < s.size()) args.push_back(plain_literal(s.substr(run)));
  std::string out = "css:chars(";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + args[i];
  return out + ")";
}

// True when `s` can stand as a name test in XPath: ASCII names only, since the XPath parser's
// idea of a non-ASCII name character is older than CSS's.
bool is_ncname(std::string_view s) {
  if (s.empty() || !is_ascii_name_start(s[0])) return false;
  for (char c : s) {
    if (!(is_ascii_name_start(c) || is_digit(c) || c == '-' || c == '.')) return false;
  }
  return true;
}

// An axis step selecting elements called `name` ("*" when empty).
std::string axis_step(const std::string& axis, const std::string& name) {
  if (name.empty()) return axis + "::*";
  if (is_ncname(name)) return axis + "::" + name;
  return axis + "::*[name() = " + literal(name) + "]";
}
std::string attribute_ref(const std::string& name) {
  return is_ncname(name) ? "@" + name : "@*[name() = " + literal(name) + "]";
}

// The terms joined with "and" or "or", grouped in halves so that the expression nests only as
// deep as the logarithm of their number (libxml2 evaluates operators recursively).
std::string balanced(const std::string* terms, std::size_t n, const char* op) {
  if (n == 1) return terms[0];
  const std::size_t half = n / 2;
  return "(" + balanced(terms, half, op) + " " + op + " " + balanced(terms + half, n - half, op) +
         ")";
}
std::string balanced(const std::vector<std::string>& terms, const char* op) {
  return terms.empty() ? std::string() : balanced(terms.data(), terms.size(), op);
}

// The condition "index is a*n + b for some n >= 0".
std::string nth_condition(std::int64_t a, std::int64_t b, const std::string& index) {
  const std::string sb = std::to_string(b);
  if (a == 0) return b < 1 ? "false()" : index + " = " + sb;
  if (a > 0) {
    const std::string step = "(" + index + " - " + sb + ") mod " + std::to_string(a) + " = 0";
    return b <= 1 ? step : "(" + index + " >= " + sb + " and " + step + ")";
  }
  if (b < 1) return "false()";
  return "(" + index + " <= " + sb + " and (" + sb + " - " + index + ") mod " + std::to_string(-a) +
         " = 0)";
}

// The values of these HTML attributes compare without ASCII case on HTML elements.
bool case_insensitive_attribute(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "accept",     "accept-charset", "align",     "alink",    "axis",     "bgcolor", "charset",
      "checked",    "clear",          "codetype",  "color",    "compact",  "declare", "defer",
      "dir",        "direction",      "disabled",  "enctype",  "face",     "frame",   "hreflang",
      "http-equiv", "lang",           "language",  "link",     "media",    "method",  "multiple",
      "nohref",     "noresize",       "noshade",   "nowrap",   "readonly", "rel",     "rev",
      "rules",      "scope",          "scrolling", "selected", "shape",    "target",  "text",
      "type",       "valign",         "valuetype", "vlink"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// Pseudo-classes that depend on the live page (pointer, focus, history, playback, ...).
bool live_only(std::string_view name) {
  static constexpr std::string_view kNames[] = {"hover",         "active",
                                                "focus",         "focus-within",
                                                "focus-visible", "visited",
                                                "target",        "target-within",
                                                "current",       "past",
                                                "future",        "playing",
                                                "paused",        "seeking",
                                                "buffering",     "stalled",
                                                "muted",         "volume-locked",
                                                "fullscreen",    "picture-in-picture",
                                                "modal",         "popover-open",
                                                "open",          "closed",
                                                "autofill",      "-webkit-autofill",
                                                "user-invalid",  "user-valid",
                                                "drop",          "local-link",
                                                "xr-overlay",    "window-inactive"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : s_(text) {}

  SelectorList parse() {
    SelectorList list = parse_list(false, false);
    if (pos_ != s_.size()) invalid("unexpected " + quoted_text(std::string(1, s_[pos_])));
    return list;
  }

  std::size_t pos() const { return pos_; }

 private:
  [[noreturn]] void invalid(const std::string& why) const { throw Invalid{why, pos_}; }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  // Skips white space and comments; true when anything was skipped.
  bool skip_space() {
    const std::size_t start = pos_;
    for (;;) {
      if (!at_end() && is_css_space(s_[pos_])) {
        ++pos_;
      } else if (peek() == '/' && peek(1) == '*') {
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) invalid("unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return pos_ != start;
  }

  bool valid_escape(std::size_t at) const {
    return at < s_.size() && s_[at] == '\\' && (at + 1 >= s_.size() || s_[at + 1] != '\n');
  }

  bool starts_ident() const {
    const char c = peek();
    if (c == '-') {
      const char d = peek(1);
      return is_name_start(d) || d == '-' || valid_escape(pos_ + 1);
    }
    return is_name_start(c) || valid_escape(pos_);
  }

  // Reads one escape (the backslash at pos_) into `out`.
  void read_escape(std::string& out) {
    ++pos_;  // the backslash
    if (at_end()) {
      append_utf8(out, 0xFFFD);
      return;
    }
    if (is_hex(s_[pos_])) {
      std::uint32_t cp = 0;
      for (int i = 0; i < 6 && !at_end() && is_hex(s_[pos_]); ++i, ++pos_) {
        const char c = s_[pos_];
        cp = cp * 16 + static_cast<std::uint32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (peek() == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else if (!at_end() && is_css_space(s_[pos_])) {
        ++pos_;
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      append_utf8(out, static_cast<char32_t>(cp));
      return;
    }
    append_utf8(out, next_code_point(s_, pos_));
  }

  std::string ident(const char* what) {
    if (!starts_ident()) invalid("expected " + std::string(what));
    std::string out;
    while (!at_end()) {
      if (valid_escape(pos_)) {
        read_escape(out);
      } else if (static_cast<unsigned char>(s_[pos_]) >= 0x80) {
        append_utf8(out, next_code_point(s_, pos_));
      } else if (is_name_char(s_[pos_])) {
        out.push_back(s_[pos_++]);
      } else {
        break;
      }
    }
    return out;
  }

  std::string string_token() {
    const char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (at_end()) invalid("unterminated string");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n') invalid("line break in string");
      if (c == '\\') {
        if (peek(1) == '\n') {
          pos_ += 2;
        } else {
          read_escape(out);
        }
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        append_utf8(out, next_code_point(s_, pos_));
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
  }

  // Moves past the current entry of a forgiving list: to the next "," or the closing ")" at
  // this level, over nested blocks and strings.
  void skip_entry() {
    int depth = 0;
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == '\\') {
        pos_ += 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        const std::size_t close = s_.find(c, pos_ + 1);
        pos_ = close == std::string_view::npos ? s_.size() : close + 1;
        continue;
      }
      if (c == '(' || c == '[') ++depth;
      if (c == ')' || c == ']') {
        if (depth == 0) return;
        --depth;
      }
      if (c == ',' && depth == 0) return;
      ++pos_;
    }
    pos_ = std::min(pos_, s_.size());
  }

  SelectorList parse_list(bool nested, bool relative) {
    SelectorList list;
    for (;;) {
      skip_space();
      list.push_back(parse_complex(nested, relative));
      skip_space();
      if (peek() != ',') break;
      ++pos_;
    }
    return list;
  }

  // ":is()" and ":where()": entries that do not parse are dropped; the list may be empty.
  SelectorList parse_forgiving_list() {
    SelectorList list;
    skip_space();
    if (peek() == ')') return list;
    for (;;) {
      skip_space();
      const std::size_t start = pos_;
      const int counted = compounds_;
      try {
        Complex c = parse_complex(true, false);
        skip_space();
        if (peek() != ',' && peek() != ')') invalid("unexpected character");
        list.push_back(std::move(c));
      } catch (const Invalid&) {
        pos_ = start;
        compounds_ = counted;
        skip_entry();
      }
      if (peek() != ',') break;
      ++pos_;
    }
    return list;
  }

  Complex parse_complex(bool nested, bool relative) {
    Complex c;
    c.relative = relative;
    if (relative) {
      const char ch = peek();
      if (ch == '>' || ch == '+' || ch == '~') {
        c.lead = ch == '>' ? Combinator::kChild
                           : (ch == '+' ? Combinator::kAdjacent : Combinator::kSibling);
        ++pos_;
        skip_space();
      }
    }
    Compound first;
    if (!parse_compound(first)) invalid(at_end() ? "empty selector" : "expected a selector");
    c.parts.push_back(std::move(first));
    for (;;) {
      const bool space = skip_space();
      const char ch = peek();
      if (at_end() || ch == ',' || (nested && ch == ')')) break;
      Combinator comb = Combinator::kDescendant;
      if (ch == '>' || ch == '+' || ch == '~') {
        comb = ch == '>' ? Combinator::kChild
                         : (ch == '+' ? Combinator::kAdjacent : Combinator::kSibling);
        ++pos_;
        skip_space();
      } else if (!space) {
        invalid("unexpected " + quoted_text(std::string(1, ch)));
      }
      Compound next;
      if (!parse_compound(next)) invalid("expected a selector after a combinator");
      c.combinators.push_back(comb);
      c.parts.push_back(std::move(next));
    }
    return c;
  }

  // A namespace prefix before a type or attribute name: "*|" (any) or "|" (none, which nothing
  // matches: every element and attribute here has one). A named prefix was never declared.
  // Returns false for "|".
  bool namespace_prefix() {
    if (peek() == '*' && peek(1) == '|' && peek(2) != '=') {
      pos_ += 2;
      return true;
    }
    if (peek() == '|' && peek(1) != '=') {
      ++pos_;
      return false;
    }
    if (starts_ident()) {
      const std::size_t save = pos_;
      ident("a name");
      const bool prefixed = peek() == '|' && peek(1) != '=';
      pos_ = save;
      if (prefixed) invalid("undeclared namespace prefix");
    }
    return true;
  }

  // False when nothing of a compound stands at pos_.
  bool parse_compound(Compound& c) {
    bool any = false;
    const std::size_t start = pos_;
    const bool some_namespace = namespace_prefix();
    if (peek() == '*') {
      ++pos_;
      any = true;
    } else if (starts_ident()) {
      c.type = ascii_lower(ident("a type"));
      any = true;
    } else if (pos_ != start) {
      invalid("expected a type after a namespace");
    }
    if (!some_namespace) c.conds.push_back("false()");
    for (;;) {
      const char ch = peek();
      if (ch == '#') {
        ++pos_;
        c.conds.push_back("@id = " + literal(ident("an id")));
      } else if (ch == '.') {
        ++pos_;
        c.conds.push_back(token_condition("class", ident("a class name")));
      } else if (ch == '[') {
        ++pos_;
        c.conds.push_back(parse_attribute());
      } else if (ch == ':') {
        ++pos_;
        parse_pseudo(c);
      } else {
        break;
      }
      any = true;
    }
    if (any && ++compounds_ > kMaxCompoundSelectors) {
      throw Refused{"more than " + std::to_string(kMaxCompoundSelectors) + " compound selectors"};
    }
    return any;
  }

  // White-space-separated token test, native; a token holding white space (or empty) matches
  // nothing.
  static std::string token_condition(const std::string& name, const std::string& token) {
    if (token.empty()) return "false()";
    for (char c : token) {
      if (is_css_space(c)) return "false()";
    }
    if (name == "class") return "css:class(" + literal(token) + ")";
    return "css:attr(" + literal(name) + ", '~=', " + literal(token) + ", 's')";
  }

  std::string parse_attribute() {
    skip_space();
    const bool some_namespace = namespace_prefix();
    const std::string name = ascii_lower(ident("an attribute name"));
    skip_space();
    const std::string ref = attribute_ref(name);
    if (peek() == ']') {
      ++pos_;
      return some_namespace ? ref : "false()";
    }
    std::string op;
    if (peek() == '=') {
      op = "=";
      ++pos_;
    } else if (std::string_view("~|^$*").find(peek()) != std::string_view::npos && peek() != '\0' &&
               peek(1) == '=') {
      op = std::string(1, peek()) + "=";
      pos_ += 2;
    } else {
      invalid("expected an attribute operator or ']'");
    }
    skip_space();
    std::string value;
    if (peek() == '"' || peek() == '\'') {
      value = string_token();
    } else {
      value = ident("an attribute value");
    }
    skip_space();
    char flag = 0;
    if (starts_ident()) {
      const std::string f = ascii_lower(ident("an attribute flag"));
      if (f != "i" && f != "s") invalid("unknown attribute flag " + quoted_text(f));
      flag = f[0];
      skip_space();
    }
    if (peek() != ']') invalid("expected ']'");
    ++pos_;
    if (!some_namespace) return "false()";
    if (flag == 'i' || (flag == 0 && case_insensitive_attribute(name))) {
      const std::string cond = "css:attr(" + literal(name) + ", " + literal(op) + ", " +
                               literal(value) + ", " + (flag == 'i' ? "'i'" : "'h'") + ")";
      return cond;
    }
    const std::string lit = literal(value);
    if (op == "=") return ref + " = " + lit;
    if (op == "~=") return token_condition(name, value);
    if (op == "|=")
      return "(" + ref + " = " + lit + " or starts-with(" + ref + ", " + literal(value + "-") +
             "))";
    if (value.empty()) return "false()";  // ^=, $= and *= with an empty value match nothing
    if (op == "^=") return "starts-with(" + ref + ", " + lit + ")";
    if (op == "*=") return "contains(" + ref + ", " + lit + ")";
    const std::string len = std::to_string(char_count(value));
    return "substring(" + ref + ", string-length(" + ref + ") - " + len + " + 1) = " + lit;
  }

  // True at white space followed by the word "of" and no further name character.
  bool at_of() const {
    if (!is_css_space(peek())) return false;
    std::size_t i = pos_;
    while (i < s_.size() && is_css_space(s_[i])) ++i;
    return i + 1 < s_.size() && (s_[i] | 0x20) == 'o' && (s_[i + 1] | 0x20) == 'f' &&
           (i + 2 >= s_.size() || !is_name_char(s_[i + 2]));
  }

  // An+B up to the closing ")", which is consumed; with `of`, also " of S" before it.
  void parse_nth(std::int64_t& a, std::int64_t& b, SelectorList* of) {
    skip_space();
    const std::size_t start = pos_;
    while (!at_end() && peek() != ')' && !(of != nullptr && at_of())) ++pos_;
    if (at_end()) invalid("missing ')'");
    std::string t = ascii_lower(s_.substr(start, pos_ - start));
    std::size_t i = 0;
    auto skip = [&] {
      while (i < t.size() && is_css_space(t[i])) ++i;
    };
    std::size_t tail = t.size();
    while (tail > 0 && is_css_space(t[tail - 1])) --tail;
    t.resize(tail);
    const std::string bad = "bad :nth argument " + quoted_text(t);
    auto number = [&](std::int64_t& out) {
      const std::size_t from = i;
      while (i < t.size() && is_digit(t[i])) ++i;
      if (i == from) return false;
      if (i - from > 9) {
        out = 999999999;  // beyond any sibling count
      } else {
        std::from_chars(t.data() + from, t.data() + i, out);
      }
      return true;
    };
    if (t == "odd") {
      a = 2, b = 1;
    } else if (t == "even") {
      a = 2, b = 0;
    } else {
      std::int64_t sign = 1;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? -1 : 1;
      std::int64_t digits = 1;
      const bool has_digits = number(digits);
      if (i < t.size() && t[i] == 'n') {
        ++i;
        a = sign * digits;
        b = 0;
        skip();
        if (i != t.size()) {
          if (t[i] != '+' && t[i] != '-') invalid(bad);
          const std::int64_t bsign = t[i++] == '-' ? -1 : 1;
          skip();
          std::int64_t v = 0;
          if (!number(v) || i != t.size()) invalid(bad);
          b = bsign * v;
        }
      } else {
        if (!has_digits || i != t.size()) invalid(bad);
        a = 0;
        b = sign * digits;
      }
    }
    if (of != nullptr && at_of()) {
      skip_space();
      pos_ += 2;
      *of = parse_nested_list(false);
    }
    close_paren();
  }

  // Counts one level of selectors nested in a pseudo-class while it lives.
  class Nesting {
   public:
    explicit Nesting(int& depth) : depth_(depth) {
      if (++depth_ > kMaxSelectorNesting) {
        throw Refused{"nested deeper than " + std::to_string(kMaxSelectorNesting) + " levels"};
      }
    }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    int& depth_;
  };

  SelectorList parse_nested_list(bool relative) {
    const Nesting level(depth_);
    return parse_list(true, relative);
  }

  void close_paren() {
    skip_space();
    if (peek() != ')') invalid("missing ')'");
    ++pos_;
  }

  // One pseudo-class, added to the compound's tests.
  void parse_pseudo(Compound& c) {
    std::string path;
    std::string cond = parse_pseudo(path);
    if (!path.empty()) c.paths.push_back(std::move(path));
    if (!cond.empty()) c.conds.push_back(std::move(cond));
  }

  // A pseudo-class as a truth value, or (":has()") as a test in `path`.
  std::string parse_pseudo(std::string& path) {
    if (peek() == ':') {
      throw Refused{"pseudo-elements such as " + quoted_text(std::string(s_.substr(pos_ - 1))) +
                    " select no element"};
    }
    const std::size_t at = pos_;
    const std::string name = ascii_lower(ident("a pseudo-class"));
    if (live_only(name)) {
      throw Refused{"the pseudo-class " + quoted_text(":" + name) +
                    " depends on the live page, which a rule does not see"};
    }
    if (peek() == '(') {
      ++pos_;
      if (name == "not") {
        const SelectorList inner = parse_nested_list(false);
        close_paren();
        return "not(" + any_of(inner) + ")";
      }
      if (name == "is" || name == "where") {
        SelectorList inner;
        {
          const Nesting level(depth_);
          inner = parse_forgiving_list();
        }
        close_paren();
        return inner.empty() ? "false()" : any_of(inner);
      }
      if (name == "has") {
        if (in_has_) invalid(":has() inside :has()");
        SelectorList inner;
        in_has_ = true;
        try {
          inner = parse_nested_list(true);
        } catch (...) {
          in_has_ = false;
          throw;
        }
        in_has_ = false;
        close_paren();
        if (inner.size() == 1) {
          path = guard(forward(inner[0], 0, inner[0].lead));
          return {};
        }
        std::vector<std::string> alternatives;
        for (const Complex& cx : inner) {
          alternatives.push_back("self::*[" + forward(cx, 0, cx.lead) + "]");
        }
        path = guard(balanced(alternatives, "or"));
        return {};
      }
      if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" ||
          name == "nth-last-of-type") {
        std::int64_t a = 0, b = 0;
        const bool child = name == "nth-child" || name == "nth-last-child";
        const bool from_end = name == "nth-last-child" || name == "nth-last-of-type";
        SelectorList of;
        parse_nth(a, b, child ? &of : nullptr);
        if (!of.empty()) {
          const std::string self = any_of(of);
          const std::string axis = from_end ? "following-sibling::*[" : "preceding-sibling::*[";
          const std::string index = "(count(" + axis + self + "]) + 1)";
          return guard("(" + self + ") and " + nth_condition(a, b, index));
        }
        return nth_call(child ? (from_end ? 1 : 0) : (from_end ? 3 : 2), a, b);
      }
      if (name == "lang") {
        skip_space();
        const std::string lang = ident("a language");
        close_paren();
        return "css:lang(" + literal(lang) + ")";
      }
      pos_ = at;
      unknown_or_refused(name, "()");
    }
    if (name == "first-child") return nth_call(0, 0, 1);
    if (name == "last-child") return nth_call(1, 0, 1);
    if (name == "only-child") return nth_call(0, 0, 1) + " and " + nth_call(1, 0, 1);
    if (name == "first-of-type") return nth_call(2, 0, 1);
    if (name == "last-of-type") return nth_call(3, 0, 1);
    if (name == "only-of-type") return nth_call(2, 0, 1) + " and " + nth_call(3, 0, 1);
    if (name == "empty") return "not(*) and not(text())";
    if (name == "root" || name == "scope") return "not(parent::*)";
    if (name == "checked") return "css:checked()";
    if (name == "disabled") return "css:disabled()";
    if (name == "enabled") return "css:enabled()";
    if (name == "required") return "css:required()";
    if (name == "optional") return "css:optional()";
    if (name == "any-link" || name == "link") return "(self::a or self::area) and @href";
    pos_ = at;
    unknown_or_refused(name, "");
  }

  // A pseudo-class that browsers know but that is not supported here is refused; one that
  // nobody knows is invalid (and so dropped from a forgiving list).
  [[noreturn]] void unknown_or_refused(const std::string& name, const char* parens) const {
    static constexpr std::string_view kKnown[] = {"dir",
                                                  "default",
                                                  "defined",
                                                  "indeterminate",
                                                  "valid",
                                                  "invalid",
                                                  "in-range",
                                                  "out-of-range",
                                                  "read-only",
                                                  "read-write",
                                                  "placeholder-shown",
                                                  "-webkit-any",
                                                  "-webkit-any-link",
                                                  "host",
                                                  "host-context",
                                                  "state",
                                                  "blank",
                                                  "nth-col",
                                                  "nth-last-col",
                                                  "before",
                                                  "after",
                                                  "first-line",
                                                  "first-letter"};
    for (std::string_view k : kKnown) {
      if (k == name) throw Refused{"unsupported pseudo-class " + quoted_text(":" + name + parens)};
    }
    invalid("unknown pseudo-class " + quoted_text(":" + name + parens));
  }

  // A position test among siblings: kind 0 from the start, 1 from the end, 2 and 3 the same
  // among elements of the same name.
  static std::string nth_call(int kind, std::int64_t a, std::int64_t b) {
    return "css:nth(" + std::to_string(kind) + ", " + std::to_string(a) + ", " + std::to_string(b) +
           ")";
  }

  // Whether the element matches one of the selectors.
  std::string any_of(const SelectorList& list) {
    std::vector<std::string> alternatives;
    for (const Complex& cx : list) alternatives.push_back(match_self(cx));
    return guard("(" + balanced(alternatives, "or") + ")");
  }

 public:
  // The predicates of a compound, after its name test: its truth values, then each test that
  // looks around the element.
  static std::string filters(const Compound& c) {
    std::string out;
    if (!c.conds.empty()) out += "[" + balanced(c.conds, "and") + "]";
    for (const std::string& p : c.paths) out += "[" + p + "]";
    return out;
  }

  // A path from an element that matches parts[i] of `c`, which selects something when parts[0]
  // to parts[i - 1] match to its left; empty for i = 0. On the ancestor and preceding-sibling
  // axes only the nearest element that matches parts[i - 1] needs to be tried when every element
  // further out that matches it sees only a part of what the nearest one sees: an ancestor of an
  // ancestor, a sibling of a sibling, the same parent.
  static std::string back_path(const Complex& c, std::size_t i) {
    if (i == 0) return {};
    const Compound& part = c.parts[i - 1];
    const Combinator comb = c.combinators[i - 1];
    const std::string rest = back_path(c, i - 1);
    const std::string tests = filters(part);
    auto then = [&](std::string step) { return rest.empty() ? step : step + "/" + rest; };
    switch (comb) {
      case Combinator::kChild:
        return then(axis_step("parent", part.type) + tests);
      case Combinator::kAdjacent:
        return then("preceding-sibling::*[1]/" + axis_step("self", part.type) + tests);
      case Combinator::kDescendant:
      case Combinator::kSibling: {
        const bool down = comb == Combinator::kDescendant;
        const std::string step = axis_step(down ? "ancestor" : "preceding-sibling", part.type);
        const Combinator left = i >= 2 ? c.combinators[i - 2] : comb;
        const bool nearest =
            i == 1 || (down ? left == Combinator::kDescendant : left != Combinator::kAdjacent);
        if (!nearest) return step + tests + "[" + rest + "][1]";
        if (rest.empty()) return tests.empty() ? step : step + tests + "[1]";
        return step + tests + "[1]/" + rest;
      }
    }
    return {};
  }

  // The predicates after the name test of an element that matches `c` (its last compound, then
  // the path back through the others).
  static std::string match_filters(const Complex& c) {
    const std::size_t k = c.parts.size() - 1;
    const std::string back = back_path(c, k);
    return filters(c.parts[k]) + (back.empty() ? "" : "[" + back + "]");
  }

  // Whether the element itself matches `c`: a truth value for a lone compound that does not look
  // around, else a step on the self axis, empty or the element.
  static std::string match_self(const Complex& c) {
    const Compound& last = c.parts.back();
    if (c.parts.size() == 1 && last.paths.empty()) {
      std::vector<std::string> all;
      if (!last.type.empty()) {
        all.push_back(is_ncname(last.type) ? "self::" + last.type
                                           : "name() = " + literal(last.type));
      }
      all.insert(all.end(), last.conds.begin(), last.conds.end());
      return all.empty() ? "true()" : guard(balanced(all, "and"));
    }
    return guard(axis_step("self", last.type) + match_filters(c));
  }

  // A relative selector of ":has()", from parts[i] on, reached from its element (or from the
  // element that matches parts[i - 1]) across `comb`: a path forward that selects something when
  // it matches. An existence test, so it stops at the first element that passes.
  static std::string forward(const Complex& c, std::size_t i, Combinator comb) {
    const Compound& part = c.parts[i];
    const std::string rest =
        i + 1 < c.parts.size() ? forward(c, i + 1, c.combinators[i]) : std::string();
    const std::string tests = filters(part) + (rest.empty() ? "" : "[" + rest + "]");
    switch (comb) {
      case Combinator::kAdjacent:
        return "following-sibling::*[1]/" + axis_step("self", part.type) + tests;
      case Combinator::kChild:
      case Combinator::kDescendant:
      case Combinator::kSibling: {
        const char* axis = comb == Combinator::kChild        ? "child"
                           : comb == Combinator::kDescendant ? "descendant"
                                                             : "following-sibling";
        return axis_step(axis, part.type) + tests + (tests.empty() ? "" : "[1]");
      }
    }
    return {};
  }

  // One step from the document node over the elements that match any of the selectors.
  static std::string location_path(const SelectorList& list) {
    if (list.size() == 1) {
      const Complex& c = list.front();
      return guard(axis_step("descendant", c.parts.back().type) + match_filters(c));
    }
    std::vector<std::string> alternatives;
    for (const Complex& c : list) alternatives.push_back(match_self(c));
    return guard("descendant::*[" + balanced(alternatives, "or") + "]");
  }

  static std::string guard(std::string s) {
    if (s.size() > kMaxXPathLength) {
      throw Refused{"its XPath form would be longer than " + std::to_string(kMaxXPathLength) +
                    " characters"};
    }
    return s;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int compounds_ = 0;
  bool in_has_ = false;
};

// ---- native functions ---------------------------------------------------------------------

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool is_html(const xmlNode* n) { return n->extra != kForeignElement; }

bool is_element(const xmlNode* n, const char* name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE && is_html(n) &&
         std::strcmp(chars(n->name), name) == 0;
}

// The value of an attribute, null when absent ("" when present without a value).
const char* attr(const xmlNode* n, const char* name) {
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    if (std::strcmp(chars(a->name), name) != 0) continue;
    const xmlNode* c = a->children;
    return c != nullptr && c->content != nullptr ? chars(c->content) : "";
  }
  return nullptr;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const xmlNode* element_parent(const xmlNode* n) {
  const xmlNode* p = n->parent;
  return p != nullptr && p->type == XML_ELEMENT_NODE ? p : nullptr;
}

const xmlNode* context_element(xmlXPathParserContextPtr ctxt) {
  const xmlNode* n = ctxt->context->node;
  return n != nullptr && n->type == XML_ELEMENT_NODE ? n : nullptr;
}

// The next element after `n` in document order, within the tree.
const xmlNode* next_element(const xmlNode* n) {
  if (n->children != nullptr) {
    n = n->children;
  } else {
    while (n != nullptr && n->next == nullptr) n = n->parent;
    if (n == nullptr) return nullptr;
    n = n->next;
  }
  while (n != nullptr && n->type != XML_ELEMENT_NODE) {
    if (n->children != nullptr && n->type != XML_ATTRIBUTE_NODE) {
      n = n->children;
      continue;
    }
    while (n != nullptr && n->next == nullptr) n = n->parent;
    if (n == nullptr) return nullptr;
    n = n->next;
  }
  return n;
}

std::string input_type(const xmlNode* n) {
  const char* t = attr(n, "type");
  if (t == nullptr) return "text";
  static constexpr std::string_view kTypes[] = {
      "hidden", "text",  "search",         "tel",    "url",   "email", "password", "date",  "month",
      "week",   "time",  "datetime-local", "number", "range", "color", "checkbox", "radio", "file",
      "submit", "image", "reset",          "button"};
  for (std::string_view k : kTypes) {
    if (ascii_iequal(t, k)) return std::string(k);
  }
  return "text";
}

const xmlNode* form_owner(const xmlNode* n) {
  if (const char* id = attr(n, "form")) {
    const xmlNode* root = n;
    while (root->parent != nullptr && root->parent->type == XML_ELEMENT_NODE) root = root->parent;
    for (const xmlNode* e = root; e != nullptr; e = next_element(e)) {
      const char* eid = attr(e, "id");
      if (eid != nullptr && std::strcmp(eid, id) == 0) return is_element(e, "form") ? e : nullptr;
    }
    return nullptr;
  }
  for (const xmlNode* p = element_parent(n); p != nullptr; p = element_parent(p)) {
    if (is_element(p, "form")) return p;
  }
  return nullptr;
}

bool radio_checked(const xmlNode* n) {
  if (attr(n, "checked") == nullptr) return false;
  const char* name = attr(n, "name");
  if (name == nullptr || *name == 0) return true;
  const xmlNode* owner = form_owner(n);
  // A later radio of the same group that is checked too unchecks this one.
  for (const xmlNode* e = next_element(n); e != nullptr; e = next_element(e)) {
    if (!is_element(e, "input") || attr(e, "checked") == nullptr) continue;
    const char* other = attr(e, "name");
    if (other == nullptr || std::strcmp(other, name) != 0 || input_type(e) != "radio") continue;
    if (form_owner(e) == owner) return false;
  }
  return true;
}

bool option_disabled(const xmlNode* o) {
  if (attr(o, "disabled") != nullptr) return true;
  const xmlNode* p = element_parent(o);
  return is_element(p, "optgroup") && attr(p, "disabled") != nullptr;
}

bool option_selected(const xmlNode* o) {
  const xmlNode* select = element_parent(o);
  if (is_element(select, "optgroup")) select = element_parent(select);
  if (!is_element(select, "select")) return attr(o, "selected") != nullptr;
  std::int64_t size = 0;
  if (const char* s = attr(select, "size")) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f') ++s;
    while (*s >= '0' && *s <= '9' && size < 1000000) size = size * 10 + (*s++ - '0');
  }
  if (attr(select, "multiple") != nullptr || size > 1) return attr(o, "selected") != nullptr;
  // One choice shown: the last option marked selected, else the first that is not disabled.
  const xmlNode* last_selected = nullptr;
  const xmlNode* first_enabled = nullptr;
  auto visit = [&](const xmlNode* e) {
    if (!is_element(e, "option")) return;
    if (attr(e, "selected") != nullptr) last_selected = e;
    if (first_enabled == nullptr && !option_disabled(e)) first_enabled = e;
  };
  for (const xmlNode* c = select->children; c != nullptr; c = c->next) {
    if (is_element(c, "optgroup")) {
      for (const xmlNode* g = c->children; g != nullptr; g = g->next) visit(g);
    } else {
      visit(c);
    }
  }
  return o == (last_selected != nullptr ? last_selected : first_enabled);
}

bool checked(const xmlNode* n) {
  if (is_element(n, "input")) {
    const std::string type = input_type(n);
    if (type == "checkbox") return attr(n, "checked") != nullptr;
    if (type == "radio") return radio_checked(n);
    return false;
  }
  return is_element(n, "option") && option_selected(n);
}

// Inside a fieldset with "disabled", unless inside that fieldset's first legend.
bool in_disabled_fieldset(const xmlNode* n) {
  const xmlNode* below = n;
  for (const xmlNode* p = element_parent(n); p != nullptr; below = p, p = element_parent(p)) {
    if (!is_element(p, "fieldset") || attr(p, "disabled") == nullptr) continue;
    const xmlNode* legend = nullptr;
    for (const xmlNode* c = p->children; c != nullptr && legend == nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE && is_element(c, "legend")) legend = c;
    }
    if (legend == nullptr || below != legend) return true;
  }
  return false;
}

// 1 disabled, 0 enabled, -1 neither (an element that cannot be disabled).
int disabled_state(const xmlNode* n) {
  if (n == nullptr || !is_html(n)) return -1;
  const char* name = chars(n->name);
  for (const char* control : {"button", "input", "select", "textarea", "fieldset"}) {
    if (std::strcmp(name, control) == 0) {
      return attr(n, "disabled") != nullptr || in_disabled_fieldset(n) ? 1 : 0;
    }
  }
  if (std::strcmp(name, "optgroup") == 0) return attr(n, "disabled") != nullptr ? 1 : 0;
  if (std::strcmp(name, "option") == 0) return option_disabled(n) ? 1 : 0;
  return -1;
}

// 1 required, 0 optional (a control that is not required), -1 neither.
int required_state(const xmlNode* n) {
  if (n == nullptr || !is_html(n)) return -1;
  const char* name = chars(n->name);
  if (std::strcmp(name, "button") == 0) return 0;
  if (std::strcmp(name, "input") == 0) {
    // "required" does not apply to these.
    const std::string type = input_type(n);
    for (const char* t : {"hidden", "range", "color", "submit", "image", "reset", "button"}) {
      if (type == t) return 0;
    }
  } else if (std::strcmp(name, "select") != 0 && std::strcmp(name, "textarea") != 0) {
    return -1;
  }
  return attr(n, "required") != nullptr ? 1 : 0;
}

bool lang_matches(const xmlNode* n, std::string_view wanted) {
  for (const xmlNode* e = n; e != nullptr; e = element_parent(e)) {
    // "xml:lang" is in the XML namespace only on SVG and MathML elements; on HTML elements it
    // is a plain attribute that does not count.
    const char* lang = is_html(e) ? nullptr : attr(e, "xml:lang");
    if (lang == nullptr) lang = attr(e, "lang");
    if (lang == nullptr) continue;
    const std::string_view value(lang);
    if (value.empty() || wanted.empty() || value.size() < wanted.size()) return false;
    return ascii_iequal(value.substr(0, wanted.size()), wanted) &&
           (value.size() == wanted.size() || value[wanted.size()] == '-');
  }
  return false;
}

// Whether the index of `n` (from 1) among its element siblings, or among those of its name,
// counted from the start or the end, is a*k + b for some k >= 0.
bool nth_matches(const xmlNode* n, int kind, std::int64_t a, std::int64_t b) {
  const bool from_end = kind == 1 || kind == 3;
  const bool same_type = kind >= 2;
  // Past this index no later one matches (a <= 0), so counting can stop.
  const std::int64_t cap = a <= 0 ? b : INT64_MAX;
  std::int64_t index = 1;
  for (const xmlNode* s = from_end ? n->next : n->prev; s != nullptr;
       s = from_end ? s->next : s->prev) {
    if (s->type != XML_ELEMENT_NODE) continue;
    if (same_type && !xmlStrEqual(s->name, n->name)) continue;
    if (++index > cap) return false;
  }
  if (a == 0) return index == b;
  const std::int64_t d = index - b;
  return d % a == 0 && d / a >= 0;
}

void push_bool(xmlXPathParserContextPtr ctxt, bool v) {
  valuePush(ctxt, xmlXPathNewBoolean(v ? 1 : 0));
}

bool arity(xmlXPathParserContextPtr ctxt, int nargs, int want) {
  if (nargs == want) return true;
  xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
  return false;
}

// css:nth(kind, a, b)
void fn_nth(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 3)) return;
  const auto b = static_cast<std::int64_t>(xmlXPathPopNumber(ctxt));
  const auto a = static_cast<std::int64_t>(xmlXPathPopNumber(ctxt));
  const int kind = static_cast<int>(xmlXPathPopNumber(ctxt));
  const xmlNode* n = context_element(ctxt);
  push_bool(ctxt, n != nullptr && nth_matches(n, kind, a, b));
}

// Whether the white-space-separated list `list` holds `token`.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_css_space(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !is_css_space(list[j])) ++j;
    if (j - i == token.size() && list.compare(i, j - i, token) == 0) return true;
    i = j;
  }
  return false;
}

struct XmlString {
  xmlChar* s;
  ~XmlString() { xmlFree(s); }
  std::string_view view() const { return s != nullptr ? chars(s) : ""; }
};

// css:attr(name, operator, value, mode): the attribute test without ASCII case on every element
// (mode "i"), on HTML elements only (mode "h", exact elsewhere), or with case (mode "s").
void fn_attr(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 4)) return;
  const XmlString mode{xmlXPathPopString(ctxt)};
  const XmlString value{xmlXPathPopString(ctxt)};
  const XmlString op{xmlXPathPopString(ctxt)};
  const XmlString name{xmlXPathPopString(ctxt)};
  const xmlNode* n = context_element(ctxt);
  const char* raw = n != nullptr ? attr(n, std::string(name.view()).c_str()) : nullptr;
  if (raw == nullptr) {
    push_bool(ctxt, false);
    return;
  }
  const bool fold = mode.view() == "i" || (mode.view() == "h" && is_html(n));
  std::string have(raw), want(value.view());
  if (fold) {
    have = ascii_lower(have);
    want = ascii_lower(want);
  }
  const std::string_view o = op.view();
  bool match = false;
  if (o == "=") {
    match = have == want;
  } else if (o == "~=") {
    match = !want.empty() && has_token(have, want);
  } else if (o == "|=") {
    match = have == want || starts_with(have, want + "-");
  } else if (!want.empty()) {
    if (o == "^=") match = starts_with(have, want);
    if (o == "$=") match = ends_with(have, want);
    if (o == "*=") match = have.find(want) != std::string::npos;
  }
  push_bool(ctxt, match);
}

// css:class(token): the element's class list holds the token.
void fn_class(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 1)) return;
  const XmlString token{xmlXPathPopString(ctxt)};
  const xmlNode* n = context_element(ctxt);
  const char* list = n != nullptr ? attr(n, "class") : nullptr;
  push_bool(ctxt, list != nullptr && has_token(list, token.view()));
}

void fn_checked(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 0)) return;
  const xmlNode* n = context_element(ctxt);
  push_bool(ctxt, n != nullptr && checked(n));
}
void fn_disabled(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 0)) return;
  push_bool(ctxt, disabled_state(context_element(ctxt)) == 1);
}
void fn_enabled(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 0)) return;
  push_bool(ctxt, disabled_state(context_element(ctxt)) == 0);
}
void fn_required(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 0)) return;
  push_bool(ctxt, required_state(context_element(ctxt)) == 1);
}
void fn_optional(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 0)) return;
  push_bool(ctxt, required_state(context_element(ctxt)) == 0);
}
void fn_lang(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!arity(ctxt, nargs, 1)) return;
  const XmlString wanted{xmlXPathPopString(ctxt)};
  const xmlNode* n = context_element(ctxt);
  push_bool(ctxt, n != nullptr && lang_matches(n, wanted.view()));
}

// css:chars(piece, ...): the pieces joined, each a text or (a number) one code point; for texts
// that XPath literals cannot hold.
void fn_chars(xmlXPathParserContextPtr ctxt, int nargs) {
  std::vector<std::string> pieces(static_cast<std::size_t>(std::max(nargs, 0)));
  for (int i = nargs; i-- > 0;) {
    if (ctxt->value != nullptr && ctxt->value->type == XPATH_NUMBER) {
      const double cp = xmlXPathPopNumber(ctxt);
      if (cp >= 1 && cp <= 0x10FFFF) append_utf8(pieces[i], static_cast<char32_t>(cp));
    } else {
      const XmlString piece{xmlXPathPopString(ctxt)};
      pieces[i] = piece.view();
    }
    if (ctxt->error != XPATH_EXPRESSION_OK) return;
  }
  std::string out;
  for (const std::string& p : pieces) out += p;
  valuePush(ctxt, xmlXPathNewString(reinterpret_cast<const xmlChar*>(out.c_str())));
}

// The selector's start, for messages about selectors too long to quote whole.
std::string shown(std::string_view selector) {
  constexpr std::size_t kShown = 80;
  if (selector.size() <= kShown) return quoted_text(std::string(selector));
  return quoted_text(cut_chars(selector, kShown)) + " (" + std::to_string(selector.size()) +
         " bytes)";
}

}  // namespace

std::string css_to_xpath(std::string_view selector) {
  if (selector.size() > kMaxSelectorLength) {
    throw CssSelectorError("invalid CSS selector " + shown(selector) + ": longer than " +
                           std::to_string(kMaxSelectorLength) + " bytes");
  }
  // The text as CSS reads it: line breaks as line feeds, NUL as U+FFFD.
  std::string text;
  text.reserve(selector.size());
  for (std::size_t i = 0; i < selector.size(); ++i) {
    const char c = selector[i];
    if (c == '\0') {
      text += "\xEF\xBF\xBD";
    } else if (c == '\r' || c == '\f') {
      if (c == '\r' && i + 1 < selector.size() && selector[i + 1] == '\n') ++i;
      text += '\n';
    } else {
      text += c;
    }
  }
  SelectorParser parser(text);
  try {
    return SelectorParser::location_path(parser.parse());
  } catch (const Invalid& e) {
    throw CssSelectorError("invalid CSS selector " + shown(selector) + ": " + e.why +
                           " at position " + std::to_string(e.pos));
  } catch (const Refused& e) {
    throw CssSelectorError("unsupported CSS selector " + shown(selector) + ": " + e.why);
  }
}

void register_css_functions(void* xpath_context) {
  auto* ctxt = static_cast<xmlXPathContextPtr>(xpath_context);
  const auto* ns = reinterpret_cast<const xmlChar*>(kCssFunctionsNamespace);
  xmlXPathRegisterNs(ctxt, reinterpret_cast<const xmlChar*>("css"), ns);
  const std::pair<const char*, xmlXPathFunction> functions[] = {
      {"nth", fn_nth},           {"attr", fn_attr},         {"class", fn_class},
      {"checked", fn_checked},   {"disabled", fn_disabled}, {"enabled", fn_enabled},
      {"required", fn_required}, {"optional", fn_optional}, {"lang", fn_lang},
      {"chars", fn_chars}};
  for (const auto& [name, fn] : functions) {
    xmlXPathRegisterFuncNS(ctxt, reinterpret_cast<const xmlChar*>(name), ns, fn);
  }
}

}  // namespace gleanstack::parser
