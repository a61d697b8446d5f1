// CSS selector parser and set-based matcher. A selector list is parsed into compounds of simple
// tests joined by combinators; matching computes, for one compound after another, the set of
// elements that match the selector up to that compound (a flag per element, in document order),
// each combinator being one pass over the page. Nested lists (":not()", ":is()", ":has()",
// ":nth-child(... of S)") are sets worked out once per selection, so a test inside them costs an
// element what any other test costs. What selectors ask of the tree beyond an element's own name
// and attributes (positions among siblings, form states, languages) is worked out for the whole
// page in one pass, the first time a selector asks.
#include "gleanstack/parser/css_select.h"

#include <libxml/tree.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::parser {
namespace {

enum class Combinator : std::uint8_t { kDescendant, kChild, kAdjacent, kSibling };

enum class Test : std::uint8_t {
  kFalse,
  kId,
  kClass,
  kAttrPresent,
  kAttr,
  kNth,    // position among siblings (kind 0 to 3)
  kNthOf,  // position among the siblings that match a list
  kEmpty,
  kRoot,
  kChecked,
  kDisabled,
  kEnabled,
  kRequired,
  kOptional,
  kLang,
  kAnyLink,
  kNot,
  kIs,
  kHas,
};

struct Simple {
  Test test = Test::kFalse;
  std::string name;   // attribute name; the id, class token or language
  std::string value;  // attribute value
  char op = 0;        // attribute operator: '=', '~', '|', '^', '$' or '*'
  char mode = 's';    // attribute values compare with case ('s'), without ('i'), or without on
                      // HTML elements only ('h')
  int kind = 0;       // kNth: 0 from the start, 1 from the end, 2 and 3 the same by type
  std::int64_t a = 0;
  std::int64_t b = 0;
  int list = -1;  // the nested list
  int slot = -1;  // kNthOf: the set it keeps for one selection
};

struct Compound {
  std::string type;  // lower-case element name; empty for "*" or none
  std::vector<Simple> tests;
  int number = 0;  // among the selector's compounds
};

struct Complex {
  Combinator lead = Combinator::kDescendant;  // a relative selector of ":has()": from its element
  std::vector<Compound> parts;
  std::vector<Combinator> combinators;  // combinators[i] joins parts[i] and parts[i + 1]
};

using SelectorList = std::vector<Complex>;

}  // namespace

struct CssSelector::Program {
  SelectorList top;
  std::vector<SelectorList> lists;  // nested lists, by number
  std::vector<bool> relative;       // per nested list: the relative selectors of ":has()"
  int slots = 0;                    // sets kept per selection beyond one per nested list
  int compounds = 0;
};

namespace {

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

Simple simple(Test test) {
  Simple s;
  s.test = test;
  return s;
}

Simple nth(int kind, std::int64_t a, std::int64_t b) {
  Simple s = simple(Test::kNth);
  s.kind = kind;
  s.a = a;
  s.b = b;
  return s;
}

// A white-space-separated token test; a token holding white space (or empty) matches nothing.
Simple token_test(const std::string& name, const std::string& token) {
  if (token.empty()) return simple(Test::kFalse);
  for (char c : token) {
    if (is_css_space(c)) return simple(Test::kFalse);
  }
  Simple s = simple(name == "class" ? Test::kClass : Test::kAttr);
  if (s.test == Test::kClass) {
    s.name = token;
  } else {
    s.name = name;
    s.op = '~';
    s.value = token;
  }
  return s;
}

class SelectorParser {
 public:
  SelectorParser(std::string_view text, CssSelector::Program& program)
      : s_(text), program_(program) {}

  SelectorList parse() {
    SelectorList list = parse_list(false, false);
    if (pos_ != s_.size()) invalid("unexpected " + quoted_text(std::string(1, s_[pos_])));
    return list;
  }

 private:
  [[noreturn]] void invalid(const std::string& why) const { throw Invalid{why, pos_}; }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }

  // Skips one comment at pos_; false when none starts there.
  bool skip_comment() {
    if (peek() != '/' || peek(1) != '*') return false;
    const std::size_t end = s_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) invalid("unterminated comment");
    pos_ = end + 2;
    return true;
  }

  // Comments between two tokens are nothing.
  void skip_comments() {
    while (skip_comment()) {
    }
  }

  // The place of the first character from `at` on that is not in a comment (or, with `space`,
  // white space).
  std::size_t past_comments(std::size_t at, bool space = false) const {
    for (;;) {
      if (space && at < s_.size() && is_css_space(s_[at])) {
        ++at;
        continue;
      }
      if (at + 1 < s_.size() && s_[at] == '/' && s_[at + 1] == '*') {
        const std::size_t end = s_.find("*/", at + 2);
        if (end == std::string_view::npos) return s_.size();
        at = end + 2;
        continue;
      }
      return at;
    }
  }
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // Skips white space and comments; true when white space was among them (comments alone are
  // nothing, as between the simple selectors of a compound).
  bool skip_space() {
    bool space = false;
    for (;;) {
      if (!at_end() && is_css_space(s_[pos_])) {
        ++pos_;
        space = true;
      } else if (!skip_comment()) {
        break;
      }
    }
    return space;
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

  static Combinator combinator(char ch) {
    return ch == '>' ? Combinator::kChild
                     : (ch == '+' ? Combinator::kAdjacent : Combinator::kSibling);
  }

  Complex parse_complex(bool nested, bool relative) {
    Complex c;
    if (relative) {
      const char ch = peek();
      if (ch == '>' || ch == '+' || ch == '~') {
        c.lead = combinator(ch);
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
        comb = combinator(ch);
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
    if (peek() == '*') {
      const std::size_t bar = past_comments(pos_ + 1);
      if (at(bar) == '|' && at(bar + 1) != '=') {
        pos_ = bar + 1;
        skip_comments();
        return true;
      }
    }
    if (peek() == '|' && peek(1) != '=') {
      ++pos_;
      skip_comments();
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

  // False when nothing of a compound stands at pos_. Comments between its simple selectors are
  // nothing.
  bool parse_compound(Compound& c) {
    c.number = program_.compounds++;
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
    if (!some_namespace) c.tests.push_back(simple(Test::kFalse));
    for (;;) {
      const std::size_t before = pos_;
      skip_comments();
      const char ch = peek();
      if (ch == '#') {
        ++pos_;
        Simple s = simple(Test::kId);
        s.name = ident("an id");
        c.tests.push_back(std::move(s));
      } else if (ch == '.') {
        ++pos_;
        skip_comments();
        c.tests.push_back(token_test("class", ident("a class name")));
      } else if (ch == '[') {
        ++pos_;
        c.tests.push_back(parse_attribute());
      } else if (ch == ':') {
        ++pos_;
        skip_comments();
        parse_pseudo(c);
      } else {
        // The comments belong to what follows (white space, a combinator or the end).
        pos_ = before;
        break;
      }
      any = true;
    }
    if (any && ++compounds_ > kMaxCompoundSelectors) {
      throw Refused{"more than " + std::to_string(kMaxCompoundSelectors) + " compound selectors"};
    }
    return any;
  }

  Simple parse_attribute() {
    skip_space();
    const bool some_namespace = namespace_prefix();
    const std::string name = ascii_lower(ident("an attribute name"));
    skip_space();
    if (peek() == ']') {
      ++pos_;
      Simple s = simple(some_namespace ? Test::kAttrPresent : Test::kFalse);
      s.name = name;
      return s;
    }
    char op = 0;
    if (peek() == '=') {
      op = '=';
      ++pos_;
    } else if (std::string_view("~|^$*").find(peek()) != std::string_view::npos && peek() != '\0' &&
               peek(1) == '=') {
      op = peek();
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
    if (!some_namespace) return simple(Test::kFalse);
    const bool fold = flag == 'i' || (flag == 0 && case_insensitive_attribute(name));
    if (!fold && op == '~') return token_test(name, value);
    Simple s = simple(Test::kAttr);
    s.name = name;
    s.op = op;
    s.value = std::move(value);
    s.mode = !fold ? 's' : (flag == 'i' ? 'i' : 'h');
    return s;
  }

  // True at white space or a comment followed by the word "of" and no further name character.
  bool at_of() const {
    const std::size_t i = past_comments(pos_, true);
    if (i == pos_) return false;
    return i + 1 < s_.size() && (s_[i] | 0x20) == 'o' && (s_[i + 1] | 0x20) == 'f' &&
           (i + 2 >= s_.size() || !is_name_char(s_[i + 2]));
  }

  // An+B up to the closing ")", which is consumed; with `of`, also " of S" before it (its list
  // number, or -1 when there is none).
  void parse_nth(std::int64_t& a, std::int64_t& b, int* of) {
    skip_space();
    std::string t;  // the argument, a run of white space and comments read as one space
    while (!at_end() && peek() != ')') {
      if (is_css_space(peek()) || (peek() == '/' && peek(1) == '*')) {
        if (of != nullptr && at_of()) break;
        pos_ = past_comments(pos_, true);
        t += ' ';
      } else {
        t += s_[pos_++];
      }
    }
    if (at_end()) invalid("missing ')'");
    t = ascii_lower(t);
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
    if (of != nullptr) {
      *of = -1;
      if (at_of()) {
        skip_space();
        pos_ += 2;
        *of = nested_list(false);
      }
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

  // Keeps a nested list in the program; its number.
  int keep(SelectorList list, bool relative) {
    program_.lists.push_back(std::move(list));
    program_.relative.push_back(relative);
    return static_cast<int>(program_.lists.size()) - 1;
  }

  int nested_list(bool relative) {
    SelectorList list;
    {
      const Nesting level(depth_);
      list = parse_list(true, relative);
    }
    return keep(std::move(list), relative);
  }

  void close_paren() {
    skip_space();
    if (peek() != ')') invalid("missing ')'");
    ++pos_;
  }

  // One pseudo-class, added to the compound's tests.
  void parse_pseudo(Compound& c) {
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
        Simple s = simple(Test::kNot);
        s.list = nested_list(false);
        close_paren();
        c.tests.push_back(std::move(s));
        return;
      }
      if (name == "is" || name == "where") {
        SelectorList inner;
        {
          const Nesting level(depth_);
          inner = parse_forgiving_list();
        }
        close_paren();
        if (inner.empty()) {
          c.tests.push_back(simple(Test::kFalse));
        } else {
          Simple s = simple(Test::kIs);
          s.list = keep(std::move(inner), false);
          c.tests.push_back(std::move(s));
        }
        return;
      }
      if (name == "has") {
        if (in_has_) invalid(":has() inside :has()");
        Simple s = simple(Test::kHas);
        in_has_ = true;
        try {
          s.list = nested_list(true);
        } catch (...) {
          in_has_ = false;
          throw;
        }
        in_has_ = false;
        close_paren();
        c.tests.push_back(std::move(s));
        return;
      }
      if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" ||
          name == "nth-last-of-type") {
        std::int64_t a = 0, b = 0;
        const bool child = name == "nth-child" || name == "nth-last-child";
        const bool from_end = name == "nth-last-child" || name == "nth-last-of-type";
        int of = -1;
        parse_nth(a, b, child ? &of : nullptr);
        Simple s = nth(child ? (from_end ? 1 : 0) : (from_end ? 3 : 2), a, b);
        if (of >= 0) {
          s.test = Test::kNthOf;
          s.list = of;
          s.slot = program_.slots++;
        }
        c.tests.push_back(std::move(s));
        return;
      }
      if (name == "lang") {
        skip_space();
        Simple s = simple(Test::kLang);
        s.name = ident("a language");
        close_paren();
        c.tests.push_back(std::move(s));
        return;
      }
      pos_ = at;
      unknown_or_refused(name, "()");
    }
    if (name == "first-child") return c.tests.push_back(nth(0, 0, 1));
    if (name == "last-child") return c.tests.push_back(nth(1, 0, 1));
    if (name == "only-child") {
      c.tests.push_back(nth(0, 0, 1));
      return c.tests.push_back(nth(1, 0, 1));
    }
    if (name == "first-of-type") return c.tests.push_back(nth(2, 0, 1));
    if (name == "last-of-type") return c.tests.push_back(nth(3, 0, 1));
    if (name == "only-of-type") {
      c.tests.push_back(nth(2, 0, 1));
      return c.tests.push_back(nth(3, 0, 1));
    }
    static const std::pair<std::string_view, Test> kPlain[] = {
        {"empty", Test::kEmpty},       {"root", Test::kRoot},         {"scope", Test::kRoot},
        {"checked", Test::kChecked},   {"disabled", Test::kDisabled}, {"enabled", Test::kEnabled},
        {"required", Test::kRequired}, {"optional", Test::kOptional}, {"any-link", Test::kAnyLink},
        {"link", Test::kAnyLink}};
    for (const auto& [plain, test] : kPlain) {
      if (name == plain) return c.tests.push_back(simple(test));
    }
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

  std::string_view s_;
  CssSelector::Program& program_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  int compounds_ = 0;
  bool in_has_ = false;
};

// The selector's start, for messages about selectors too long to quote whole.
std::string shown(std::string_view selector) {
  constexpr std::size_t kShown = 80;
  if (selector.size() <= kShown) return quoted_text(std::string(selector));
  return quoted_text(cut_chars(selector, kShown)) + " (" + std::to_string(selector.size()) +
         " bytes)";
}

// ---- the tree -------------------------------------------------------------------------------

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool is_html(const xmlNode* n) { return n->extra == 0; }

bool named(const xmlNode* n, const char* name) { return std::strcmp(chars(n->name), name) == 0; }

bool is_element(const xmlNode* n, const char* name) {
  return n != nullptr && n->type == XML_ELEMENT_NODE && is_html(n) && named(n, name);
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

std::string_view input_type(const xmlNode* n) {
  const char* t = attr(n, "type");
  if (t == nullptr) return "text";
  static constexpr std::string_view kTypes[] = {
      "hidden", "text",  "search",         "tel",    "url",   "email", "password", "date",  "month",
      "week",   "time",  "datetime-local", "number", "range", "color", "checkbox", "radio", "file",
      "submit", "image", "reset",          "button"};
  for (std::string_view k : kTypes) {
    if (ascii_iequal(t, k)) return k;
  }
  return "text";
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

// Whether `index` (from 1) is a*k + b for some k >= 0.
bool nth_index(std::int64_t a, std::int64_t b, std::int64_t index) {
  if (a == 0) return index == b;
  const std::int64_t d = index - b;
  return d % a == 0 && d / a >= 0;
}

// Word buffers for sets, kept for the next selection.
class BitPool {
 public:
  std::vector<std::uint64_t> take(std::size_t words) {
    std::vector<std::uint64_t> v;
    if (!spare_.empty()) {
      v = std::move(spare_.back());
      spare_.pop_back();
    }
    v.assign(words, 0);
    return v;
  }
  void give(std::vector<std::uint64_t>&& v) {
    if (v.capacity() > 0) spare_.push_back(std::move(v));
  }

 private:
  std::vector<std::vector<std::uint64_t>> spare_;
};

// A set of elements: a bit per element, by place in document order.
class Bits {
 public:
  Bits() = default;
  Bits(BitPool& pool, std::size_t n) : pool_(&pool), words_(pool.take((n + 63) / 64)) {}
  ~Bits() {
    if (pool_ != nullptr) pool_->give(std::move(words_));
  }
  Bits(Bits&& o) noexcept : pool_(o.pool_), words_(std::move(o.words_)) { o.pool_ = nullptr; }
  Bits& operator=(Bits&& o) noexcept {
    if (this != &o) {
      if (pool_ != nullptr) pool_->give(std::move(words_));
      pool_ = o.pool_;
      words_ = std::move(o.words_);
      o.pool_ = nullptr;
    }
    return *this;
  }
  Bits(const Bits&) = delete;
  Bits& operator=(const Bits&) = delete;

  bool operator[](std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1U; }
  void set(std::size_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  bool none() const {
    for (std::uint64_t w : words_) {
      if (w != 0) return false;
    }
    return true;
  }
  void unite(const Bits& o) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= o.words_[i];
  }
  // Calls fn(i) for every member, in order.
  template <typename Fn>
  void each(Fn&& fn) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        fn(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
      }
    }
  }

 private:
  BitPool* pool_ = nullptr;
  std::vector<std::uint64_t> words_;
};

}  // namespace

struct ElementTable::Impl {
  // Places are indices into these, in document order; -1 is none.
  std::vector<xmlNode*> node;
  std::vector<std::int32_t> parent;
  std::vector<std::int32_t> first_child;  // first element child
  std::vector<std::int32_t> prev;         // previous element sibling
  std::vector<std::int32_t> next;         // next element sibling
  std::vector<std::int32_t> end;          // past the last element below
  std::vector<std::int32_t> index;        // among element siblings, from 1
  std::vector<std::int32_t> index_from_end;

  BitPool pool;  // before the sets that give their words back to it

  // Worked out on first use.
  bool has_types = false;
  std::vector<std::int32_t> type_index;  // among siblings of the same name, from 1
  std::vector<std::int32_t> type_index_from_end;
  bool has_langs = false;
  std::vector<const char*> lang;  // the language attribute that applies, or null
  bool has_states = false;
  Bits checked, disabled, enabled;

  std::size_t size() const { return node.size(); }

  void build(const xmlDoc* doc) {
    for (auto* v : {&parent, &first_child, &prev, &next, &end, &index, &index_from_end}) v->clear();
    node.clear();
    has_types = has_langs = has_states = false;
    if (doc == nullptr) return;
    // Preorder over the elements, without recursion; `open` holds the element entered last and
    // its ancestors.
    std::vector<std::int32_t>& open = open_;
    std::vector<std::int32_t>& last_child = last_child_;
    open.clear();
    last_child.clear();
    std::int32_t top_last = -1;  // the last element at the top level
    auto enter = [&](xmlNode* e) {
      const auto i = static_cast<std::int32_t>(node.size());
      const std::int32_t p = open.empty() ? -1 : open.back();
      const std::int32_t before = p >= 0 ? last_child[p] : top_last;
      node.push_back(e);
      last_child.push_back(-1);
      parent.push_back(p);
      first_child.push_back(-1);
      prev.push_back(before);
      next.push_back(-1);
      end.push_back(i + 1);
      index.push_back(before >= 0 ? index[before] + 1 : 1);
      index_from_end.push_back(0);
      if (before >= 0) {
        next[before] = i;
      } else if (p >= 0) {
        first_child[p] = i;
      }
      (p >= 0 ? last_child[p] : top_last) = i;
      return i;
    };
    auto leave = [&] {
      end[open.back()] = static_cast<std::int32_t>(node.size());
      open.pop_back();
    };
    const xmlNode* n = doc->children;
    while (n != nullptr) {
      if (n->type == XML_ELEMENT_NODE) {
        open.push_back(enter(const_cast<xmlNode*>(n)));
        if (n->children != nullptr) {
          n = n->children;
          continue;
        }
        leave();
      }
      while (n != nullptr && n->next == nullptr) {
        n = n->parent;
        if (n == reinterpret_cast<const xmlNode*>(doc)) {
          n = nullptr;
        } else if (n != nullptr && n->type == XML_ELEMENT_NODE) {
          leave();
        }
      }
      if (n != nullptr) n = n->next;
    }
    for (std::size_t i = size(); i-- > 0;) {
      const std::int32_t after = next[i];
      index_from_end[i] = after >= 0 ? index_from_end[after] + 1 : 1;
    }
  }

  // Positions among siblings of the same name.
  void need_types() {
    if (has_types) return;
    has_types = true;
    const std::size_t n = size();
    type_index.assign(n, 1);
    type_index_from_end.assign(n, 1);
    std::unordered_map<std::string_view, std::int32_t> seen;
    auto count = [&](std::int32_t first, bool forward) {
      // Clearing costs the table's buckets: one grown by a long list of names is made anew.
      if (seen.bucket_count() > 64) {
        seen = {};
      } else {
        seen.clear();
      }
      for (std::int32_t i = first; i >= 0; i = forward ? next[i] : prev[i]) {
        std::int32_t& k = seen[chars(node[i]->name)];
        (forward ? type_index : type_index_from_end)[i] = ++k;
      }
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (prev[i] < 0) count(static_cast<std::int32_t>(i), true);
      if (next[i] < 0) count(static_cast<std::int32_t>(i), false);
    }
  }

  // The language attribute that applies to each element: its own, else its parent's. On SVG
  // and MathML elements "xml:lang" comes first; on HTML elements it is a plain attribute.
  void need_langs() {
    if (has_langs) return;
    has_langs = true;
    lang.assign(size(), nullptr);
    for (std::size_t i = 0; i < size(); ++i) {
      const xmlNode* e = node[i];
      const char* own = is_html(e) ? nullptr : attr(e, "xml:lang");
      if (own == nullptr) own = attr(e, "lang");
      lang[i] = own != nullptr ? own : (parent[i] >= 0 ? lang[parent[i]] : nullptr);
    }
  }

  void need_states();

 private:
  std::vector<std::int32_t> open_;
  std::vector<std::int32_t> last_child_;
};

namespace {

using Table = ElementTable::Impl;

bool option_disabled(const xmlNode* o) {
  if (attr(o, "disabled") != nullptr) return true;
  const xmlNode* p = o->parent;
  return is_element(p, "optgroup") && attr(p, "disabled") != nullptr;
}

// The option that a select showing one choice shows: the last marked selected, else the first
// that is not disabled.
const xmlNode* shown_option(const xmlNode* select) {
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
  return last_selected != nullptr ? last_selected : first_enabled;
}

bool shows_one(const xmlNode* select) {
  std::int64_t size = 0;
  if (const char* s = attr(select, "size")) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f') ++s;
    while (*s >= '0' && *s <= '9' && size < 1000000) size = size * 10 + (*s++ - '0');
  }
  return attr(select, "multiple") == nullptr && size <= 1;
}

bool is_control(const xmlNode* n) {
  for (const char* control : {"button", "input", "select", "textarea", "fieldset"}) {
    if (named(n, control)) return true;
  }
  return false;
}

}  // namespace

// :checked, :disabled and :enabled for the whole page, in two passes.
void ElementTable::Impl::need_states() {
  if (has_states) return;
  has_states = true;
  const std::size_t n = size();
  checked = Bits(pool, n);
  disabled = Bits(pool, n);
  enabled = Bits(pool, n);
  // Inside a fieldset with "disabled", unless inside that fieldset's first legend: what holds
  // for the parent holds for the child, and a disabled fieldset adds its children but its legend.
  Bits in_disabled_fieldset(pool, n);
  // The form of each element: its nearest form ancestor; and the first element of each id.
  std::vector<std::int32_t> form(n, -1);
  std::unordered_map<std::string_view, std::int32_t> first_with_id;
  for (std::size_t i = 0; i < n; ++i) {
    const xmlNode* e = node[i];
    if (const char* id = attr(e, "id")) first_with_id.emplace(id, static_cast<std::int32_t>(i));
    const std::int32_t p = parent[i];
    if (p < 0) continue;
    const xmlNode* pe = node[p];
    form[i] = is_element(pe, "form") ? p : form[p];
    bool inside = in_disabled_fieldset[p];
    if (!inside && is_element(pe, "fieldset") && attr(pe, "disabled") != nullptr) {
      const xmlNode* legend = nullptr;
      for (const xmlNode* c = pe->children; c != nullptr && legend == nullptr; c = c->next) {
        if (is_element(c, "legend")) legend = c;
      }
      inside = legend != e;
    }
    if (inside) in_disabled_fieldset.set(i);
  }
  auto owner = [&](std::size_t i) -> std::int32_t {
    if (const char* id = attr(node[i], "form")) {
      const auto it = first_with_id.find(id);
      if (it == first_with_id.end()) return -1;
      return is_element(node[it->second], "form") ? it->second : -1;
    }
    return form[i];
  };
  // Of the checked radios of one group (name and form), the last one is checked.
  std::unordered_map<std::string, std::int32_t> radio_groups;
  auto group = [&](std::size_t i, const char* name) {
    return std::to_string(owner(i)) + ' ' + name;
  };
  std::unordered_map<const xmlNode*, const xmlNode*> shown;
  for (std::size_t i = 0; i < n; ++i) {
    const xmlNode* e = node[i];
    if (!is_html(e)) continue;
    if (named(e, "input")) {
      const std::string_view type = input_type(e);
      if (attr(e, "checked") != nullptr && (type == "checkbox" || type == "radio")) {
        const char* name = attr(e, "name");
        if (type == "radio" && name != nullptr && *name != 0) {
          radio_groups[group(i, name)] = static_cast<std::int32_t>(i);
        } else {
          checked.set(i);
        }
      }
    } else if (named(e, "option")) {
      const xmlNode* select = e->parent;
      if (is_element(select, "optgroup")) select = select->parent;
      if (!is_element(select, "select") || !shows_one(select)) {
        if (attr(e, "selected") != nullptr) checked.set(i);
      } else {
        const auto [it, fresh] = shown.emplace(select, nullptr);
        if (fresh) it->second = shown_option(select);
        if (it->second == e) checked.set(i);
      }
    }
    int state = -1;
    if (is_control(e)) {
      state = attr(e, "disabled") != nullptr || in_disabled_fieldset[i] ? 1 : 0;
    } else if (named(e, "optgroup")) {
      state = attr(e, "disabled") != nullptr ? 1 : 0;
    } else if (named(e, "option")) {
      state = option_disabled(e) ? 1 : 0;
    }
    if (state == 1) disabled.set(i);
    if (state == 0) enabled.set(i);
  }
  for (const auto& [key, winner] : radio_groups) checked.set(static_cast<std::size_t>(winner));
}

ElementTable::ElementTable() : impl_(std::make_unique<Impl>()) {}
ElementTable::~ElementTable() = default;
void ElementTable::build(const _xmlDoc* doc) { impl_->build(doc); }

namespace {

// 1 required, 0 optional (a control that is not required), -1 neither.
int required_state(const xmlNode* n) {
  if (!is_html(n)) return -1;
  if (named(n, "button")) return 0;
  if (named(n, "input")) {
    // "required" does not apply to these.
    const std::string_view type = input_type(n);
    for (const char* t : {"hidden", "range", "color", "submit", "image", "reset", "button"}) {
      if (type == t) return 0;
    }
  } else if (!named(n, "select") && !named(n, "textarea")) {
    return -1;
  }
  return attr(n, "required") != nullptr ? 1 : 0;
}

bool lang_matches(const char* lang, std::string_view wanted) {
  if (lang == nullptr) return false;
  const std::string_view value(lang);
  if (value.empty() || wanted.empty() || value.size() < wanted.size()) return false;
  return ascii_iequal(value.substr(0, wanted.size()), wanted) &&
         (value.size() == wanted.size() || value[wanted.size()] == '-');
}

bool attribute_matches(const xmlNode* n, const Simple& s) {
  const char* raw = attr(n, s.name.c_str());
  if (raw == nullptr) return false;
  std::string folded_have, folded_want;
  std::string_view have(raw), want(s.value);
  if (s.mode == 'i' || (s.mode == 'h' && is_html(n))) {
    folded_have = ascii_lower(have);
    folded_want = ascii_lower(want);
    have = folded_have;
    want = folded_want;
  }
  switch (s.op) {
    case '=':
      return have == want;
    case '~':
      return !want.empty() && has_token(have, want);
    case '|':
      return have == want ||
             (have.size() > want.size() && starts_with(have, want) && have[want.size()] == '-');
    case '^':
      return !want.empty() && starts_with(have, want);
    case '$':
      return !want.empty() && ends_with(have, want);
    case '*':
      return !want.empty() && have.find(want) != std::string_view::npos;
    default:
      return false;
  }
}

bool is_empty(const xmlNode* n) {
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE || c->type == XML_TEXT_NODE ||
        c->type == XML_CDATA_SECTION_NODE) {
      return false;
    }
  }
  return true;
}

// One selection: the sets of the nested lists, each worked out once, on first use.
class Matcher {
 public:
  Matcher(const CssSelector::Program& program, Table& table)
      : program_(program),
        table_(table),
        n_(table.size()),
        lists_(program.lists.size()),
        slots_(static_cast<std::size_t>(program.slots)),
        names_(static_cast<std::size_t>(program.compounds)) {}

  // The elements that match any selector of the list.
  Bits list(const SelectorList& list) {
    Bits out = complex(list[0]);
    for (std::size_t k = 1; k < list.size(); ++k) out.unite(complex(list[k]));
    return out;
  }

 private:
  Bits bits() { return Bits(table_.pool, n_); }

  const Bits& nested(int id) {
    std::optional<Bits>& kept = lists_[static_cast<std::size_t>(id)];
    if (!kept) {
      const SelectorList& l = program_.lists[static_cast<std::size_t>(id)];
      kept = program_.relative[static_cast<std::size_t>(id)] ? anchors(l) : list(l);
    }
    return *kept;
  }

  // Elements matching c.parts[0], then for each combinator those of the next part that stand
  // where it says from one of the elements found so far.
  Bits complex(const Complex& c) {
    Bits found = bits();
    for (std::size_t i = 0; i < n_; ++i) {
      if (matches(c.parts[0], i)) found.set(i);
    }
    for (std::size_t k = 1; k < c.parts.size(); ++k) {
      if (found.none()) return found;
      found = reached(found, c.combinators[k - 1], c.parts[k]);
    }
    return found;
  }

  // The elements that match `c` and stand across `comb` from a member of `from`: below one, a
  // child of one, right after one, after one among siblings. Each element is looked at once
  // at most.
  Bits reached(const Bits& from, Combinator comb, const Compound& c) {
    Bits out = bits();
    const auto& next = table_.next;
    auto visit = [&](std::int32_t i) {
      if (matches(c, static_cast<std::size_t>(i))) out.set(static_cast<std::size_t>(i));
    };
    switch (comb) {
      case Combinator::kDescendant: {
        // Members come in document order: one below another adds nothing.
        std::int32_t covered = 0;
        from.each([&](std::size_t m) {
          const auto j = static_cast<std::int32_t>(m);
          if (j < covered) return;
          covered = table_.end[m];
          for (std::int32_t i = j + 1; i < covered; ++i) visit(i);
        });
        break;
      }
      case Combinator::kChild:
        from.each([&](std::size_t m) {
          for (std::int32_t i = table_.first_child[m]; i >= 0; i = next[i]) visit(i);
        });
        break;
      case Combinator::kAdjacent:
        from.each([&](std::size_t m) {
          if (next[m] >= 0) visit(next[m]);
        });
        break;
      case Combinator::kSibling: {
        // A later sibling already reached was reached with all the siblings after it.
        Bits after = bits();
        from.each([&](std::size_t m) {
          for (std::int32_t i = next[m]; i >= 0 && !after[static_cast<std::size_t>(i)];
               i = next[i]) {
            after.set(static_cast<std::size_t>(i));
            visit(i);
          }
        });
        break;
      }
    }
    return out;
  }

  // The elements from which a relative selector of the list finds a match.
  Bits anchors(const SelectorList& list) {
    Bits out = anchors(list[0]);
    for (std::size_t k = 1; k < list.size(); ++k) out.unite(anchors(list[k]));
    return out;
  }

  // From the right: the elements that match the last part, then those of each part before it
  // from which one of them stands across the combinator, then the anchors across the lead.
  Bits anchors(const Complex& c) {
    Bits found = bits();
    for (std::size_t i = 0; i < n_; ++i) {
      if (matches(c.parts.back(), i)) found.set(i);
    }
    for (std::size_t k = c.parts.size() - 1; k-- > 0;) {
      if (found.none()) return found;
      found = reaching(found, c.combinators[k], &c.parts[k]);
    }
    return reaching(found, c.lead, nullptr);
  }

  // The elements (that match `c`, when given) from which a member of `to` stands across `comb`.
  Bits reaching(const Bits& to, Combinator comb, const Compound* c) {
    Bits hit = bits();
    const auto& parent = table_.parent;
    const auto& prev = table_.prev;
    // From each member, the elements `link` leads to one after another, up to one already
    // marked: those beyond it are marked too.
    auto mark_chains = [&](const std::vector<std::int32_t>& link) {
      to.each([&](std::size_t m) {
        for (std::int32_t i = link[m]; i >= 0 && !hit[static_cast<std::size_t>(i)]; i = link[i]) {
          hit.set(static_cast<std::size_t>(i));
        }
      });
    };
    switch (comb) {
      case Combinator::kDescendant:
        mark_chains(parent);  // ancestors
        break;
      case Combinator::kChild:
        to.each([&](std::size_t m) {
          if (parent[m] >= 0) hit.set(static_cast<std::size_t>(parent[m]));
        });
        break;
      case Combinator::kAdjacent:
        to.each([&](std::size_t m) {
          if (prev[m] >= 0) hit.set(static_cast<std::size_t>(prev[m]));
        });
        break;
      case Combinator::kSibling:
        mark_chains(prev);  // earlier siblings
        break;
    }
    if (c == nullptr) return hit;
    Bits out = bits();
    hit.each([&](std::size_t i) {
      if (matches(*c, i)) out.set(i);
    });
    return out;
  }

  // Whether the element's name is the compound's type. Elements of a name that the parser
  // knows share one name string, so the last name string seen to match, or not to, answers
  // without comparing.
  bool type_matches(const Compound& c, const xmlNode* e) {
    Names& seen = names_[static_cast<std::size_t>(c.number)];
    if (e->name == seen.match) return true;
    if (e->name == seen.other) return false;
    if (e->name[0] == static_cast<unsigned char>(c.type[0]) &&
        std::strcmp(chars(e->name), c.type.c_str()) == 0) {
      seen.match = e->name;
      return true;
    }
    seen.other = e->name;
    return false;
  }

  bool matches(const Compound& c, std::size_t i) {
    const xmlNode* e = table_.node[i];
    if (!c.type.empty() && !type_matches(c, e)) return false;
    for (const Simple& s : c.tests) {
      if (!test(s, i, e)) return false;
    }
    return true;
  }

  bool test(const Simple& s, std::size_t i, const xmlNode* e) {
    switch (s.test) {
      case Test::kFalse:
        return false;
      case Test::kId: {
        const char* id = attr(e, "id");
        return id != nullptr && s.name == id;
      }
      case Test::kClass: {
        const char* list = attr(e, "class");
        return list != nullptr && has_token(list, s.name);
      }
      case Test::kAttrPresent:
        return attr(e, s.name.c_str()) != nullptr;
      case Test::kAttr:
        return attribute_matches(e, s);
      case Test::kNth:
        return nth_index(s.a, s.b, position(s.kind, i));
      case Test::kNthOf:
        return nth_of(s)[i];
      case Test::kEmpty:
        return is_empty(e);
      case Test::kRoot:
        return table_.parent[i] < 0;
      case Test::kChecked:
        table_.need_states();
        return table_.checked[i];
      case Test::kDisabled:
        table_.need_states();
        return table_.disabled[i];
      case Test::kEnabled:
        table_.need_states();
        return table_.enabled[i];
      case Test::kRequired:
        return required_state(e) == 1;
      case Test::kOptional:
        return required_state(e) == 0;
      case Test::kLang:
        table_.need_langs();
        return lang_matches(table_.lang[i], s.name);
      case Test::kAnyLink:
        return (named(e, "a") || named(e, "area")) && attr(e, "href") != nullptr;
      case Test::kNot:
        return !nested(s.list)[i];
      case Test::kIs:
      case Test::kHas:
        return nested(s.list)[i];
    }
    return false;
  }

  std::int64_t position(int kind, std::size_t i) {
    switch (kind) {
      case 0:
        return table_.index[i];
      case 1:
        return table_.index_from_end[i];
      case 2:
        table_.need_types();
        return table_.type_index[i];
      default:
        table_.need_types();
        return table_.type_index_from_end[i];
    }
  }

  // The elements that match the list of ":nth-child(An+B of S)" at a place An+B among the
  // siblings that match it: one count along each parent's children.
  const Bits& nth_of(const Simple& s) {
    std::optional<Bits>& kept = slots_[static_cast<std::size_t>(s.slot)];
    if (kept) return *kept;
    const Bits& of = nested(s.list);
    Bits out = bits();
    std::vector<std::int32_t> count(n_, 0);
    const bool from_end = s.kind == 1;
    const auto& before = from_end ? table_.next : table_.prev;
    auto visit = [&](std::size_t i) {
      const std::int32_t b = before[i];
      count[i] = (b >= 0 ? count[static_cast<std::size_t>(b)] : 0) + (of[i] ? 1 : 0);
      if (of[i] && nth_index(s.a, s.b, count[i])) out.set(i);
    };
    if (from_end) {
      for (std::size_t i = n_; i-- > 0;) visit(i);
    } else {
      for (std::size_t i = 0; i < n_; ++i) visit(i);
    }
    kept = std::move(out);
    return *kept;
  }

  const CssSelector::Program& program_;
  Table& table_;
  std::size_t n_;
  std::vector<std::optional<Bits>> lists_;
  std::vector<std::optional<Bits>> slots_;
  struct Names {
    const xmlChar* match = nullptr;
    const xmlChar* other = nullptr;
  };
  std::vector<Names> names_;  // per compound
};

}  // namespace

CssSelector::CssSelector(std::string_view selector) : program_(std::make_unique<Program>()) {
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
  try {
    program_->top = SelectorParser(text, *program_).parse();
  } catch (const Invalid& e) {
    throw CssSelectorError("invalid CSS selector " + shown(selector) + ": " + e.why +
                           " at position " + std::to_string(e.pos));
  } catch (const Refused& e) {
    throw CssSelectorError("unsupported CSS selector " + shown(selector) + ": " + e.why);
  }
}

CssSelector::~CssSelector() = default;
CssSelector::CssSelector(CssSelector&&) noexcept = default;
CssSelector& CssSelector::operator=(CssSelector&&) noexcept = default;

void CssSelector::select(const ElementTable& table, std::vector<_xmlNode*>& out) const {
  Table& t = table.impl();
  if (t.size() == 0) return;
  Matcher(*program_, t).list(program_->top).each([&](std::size_t i) { out.push_back(t.node[i]); });
}

}  // namespace gleanstack::parser
