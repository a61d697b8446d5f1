// CSS selector parser and XPath writer. A selector list becomes a union of location paths from
// the document node; each compound becomes a name test with predicates. Inside ":not()" a
// complex selector becomes one predicate on the element itself, read from right to left
// (ancestor::, parent::, preceding-sibling:: for the combinators).
#include "gleanstack/parser/css_xpath.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::parser {
namespace {

enum class Combinator { kDescendant, kChild, kAdjacent, kSibling };

struct Compound {
  std::string type;                // lower-case element name; empty for "*" or none
  std::vector<std::string> preds;  // XPath conditions on the element
};

struct Complex {
  std::vector<Compound> parts;
  std::vector<Combinator> combinators;  // combinators[i] joins parts[i] and parts[i + 1]
};

using SelectorList = std::vector<Complex>;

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

// An XPath string literal for any text.
std::string literal(std::string_view s) {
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

// True when `s` can stand as a name test in XPath (an NCName).
bool is_ncname(std::string_view s) {
  if (s.empty()) return false;
  const char c0 = s[0];
  if (!(is_name_start(c0))) return false;
  for (char c : s) {
    if (!(is_name_char(c) || c == '.')) return false;
  }
  return true;
}

// "self::name" or the equivalent name comparison.
std::string self_test(const std::string& name) {
  return is_ncname(name) ? "self::" + name : "name() = " + literal(name);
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

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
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

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : s_(text) {}

  SelectorList parse() {
    SelectorList list = parse_list(false);
    if (pos_ != s_.size()) fail("unexpected " + quoted_text(std::string(1, s_[pos_])));
    return list;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw CssSelectorError("invalid CSS selector " + quoted_text(s_) + ": " + why +
                           " at position " + std::to_string(pos_));
  }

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
        if (end == std::string_view::npos) fail("unterminated comment");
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
    const char32_t cp = next_code_point(s_, pos_);
    append_utf8(out, cp);
  }

  std::string ident(const char* what) {
    if (!starts_ident()) fail("expected " + std::string(what));
    std::string out;
    while (!at_end()) {
      if (valid_escape(pos_)) {
        read_escape(out);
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
      if (at_end()) fail("unterminated string");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n') fail("line break in string");
      if (c == '\\') {
        if (peek(1) == '\n') {
          pos_ += 2;
        } else {
          read_escape(out);
        }
        continue;
      }
      out.push_back(c);
      ++pos_;
    }
  }

  SelectorList parse_list(bool nested) {
    SelectorList list;
    for (;;) {
      skip_space();
      list.push_back(parse_complex(nested));
      skip_space();
      if (peek() != ',') break;
      ++pos_;
    }
    return list;
  }

  Complex parse_complex(bool nested) {
    Complex c;
    Compound first;
    if (!parse_compound(first)) fail(at_end() ? "empty selector" : "expected a selector");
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
        fail("unexpected " + quoted_text(std::string(1, ch)));
      }
      Compound next;
      if (!parse_compound(next)) fail("expected a selector after a combinator");
      c.combinators.push_back(comb);
      c.parts.push_back(std::move(next));
    }
    return c;
  }

  // False when nothing of a compound stands at pos_.
  bool parse_compound(Compound& c) {
    bool any = false;
    if (peek() == '*') {
      ++pos_;
      any = true;
    } else if (starts_ident()) {
      c.type = ascii_lower(ident("a type"));
      any = true;
    }
    if (peek() == '|') fail("namespaces are not supported");
    for (;;) {
      const char ch = peek();
      if (ch == '#') {
        ++pos_;
        c.preds.push_back("@id = " + literal(ident("an id")));
      } else if (ch == '.') {
        ++pos_;
        c.preds.push_back(token_condition("@class", ident("a class name")));
      } else if (ch == '[') {
        ++pos_;
        c.preds.push_back(parse_attribute());
      } else if (ch == ':') {
        ++pos_;
        c.preds.push_back(parse_pseudo(c));
      } else {
        break;
      }
      any = true;
    }
    return any;
  }

  // White-space-separated token test; a token holding white space (or empty) matches nothing.
  static std::string token_condition(const std::string& ref, const std::string& token) {
    if (token.empty()) return "false()";
    for (char c : token) {
      if (is_css_space(c)) return "false()";
    }
    return "contains(concat(' ', normalize-space(" + ref + "), ' '), " +
           literal(" " + token + " ") + ")";
  }

  std::string parse_attribute() {
    skip_space();
    if (peek() == '*' || peek() == '|') fail("namespaces are not supported");
    const std::string name = ascii_lower(ident("an attribute name"));
    if (peek() == '|' && peek(1) != '=') fail("namespaces are not supported");
    skip_space();
    const std::string ref = attribute_ref(name);
    if (peek() == ']') {
      ++pos_;
      return ref;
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
      fail("expected an attribute operator or ']'");
    }
    skip_space();
    std::string value;
    if (peek() == '"' || peek() == '\'') {
      value = string_token();
    } else {
      value = ident("an attribute value");
    }
    skip_space();
    if (starts_ident()) fail("attribute flags are not supported");
    if (peek() != ']') fail("expected ']'");
    ++pos_;
    const std::string lit = literal(value);
    if (op == "=") return ref + " = " + lit;
    if (op == "~=") return token_condition(ref, value);
    if (op == "|=")
      return "(" + ref + " = " + lit + " or starts-with(" + ref + ", " + literal(value + "-") +
             "))";
    if (value.empty()) return "false()";  // ^=, $= and *= with an empty value match nothing
    if (op == "^=") return "starts-with(" + ref + ", " + lit + ")";
    if (op == "*=") return "contains(" + ref + ", " + lit + ")";
    const std::string len = std::to_string(char_count(value));
    return "substring(" + ref + ", string-length(" + ref + ") - " + len + " + 1) = " + lit;
  }

  // The raw argument of a functional pseudo-class, up to its ")".
  std::string raw_argument() {
    const std::size_t close = s_.find(')', pos_);
    if (close == std::string_view::npos) fail("missing ')'");
    std::string arg(s_.substr(pos_, close - pos_));
    pos_ = close + 1;
    return arg;
  }

  void parse_nth(const std::string& raw, std::int64_t& a, std::int64_t& b) {
    std::string t = ascii_lower(raw);
    std::size_t i = 0;
    auto skip = [&] {
      while (i < t.size() && is_css_space(t[i])) ++i;
    };
    std::size_t end = t.size();
    while (end > 0 && is_css_space(t[end - 1])) --end;
    t.resize(end);
    skip();
    const std::string bad = "bad :nth argument " + quoted_text(raw);
    if (t.substr(i) == "odd") {
      a = 2, b = 1;
      return;
    }
    if (t.substr(i) == "even") {
      a = 2, b = 0;
      return;
    }
    auto number = [&](std::int64_t& out) {
      const std::size_t start = i;
      while (i < t.size() && is_digit(t[i])) ++i;
      if (i == start || i - start > 9) return false;
      std::from_chars(t.data() + start, t.data() + i, out);
      return true;
    };
    std::int64_t sign = 1;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? -1 : 1;
    std::int64_t digits = 1;
    const bool has_digits = number(digits);
    if (i < t.size() && t[i] == 'n') {
      ++i;
      a = sign * digits;
      b = 0;
      skip();
      if (i == t.size()) return;
      if (t[i] != '+' && t[i] != '-') fail(bad);
      const std::int64_t bsign = t[i++] == '-' ? -1 : 1;
      skip();
      std::int64_t v = 0;
      if (!number(v) || i != t.size()) fail(bad);
      b = bsign * v;
      return;
    }
    if (!has_digits || i != t.size()) fail(bad);
    a = 0;
    b = sign * digits;
  }

  std::string parse_pseudo(const Compound& c) {
    if (peek() == ':') fail("pseudo-elements are not supported");
    const std::size_t at = pos_;
    const std::string name = ascii_lower(ident("a pseudo-class"));
    const std::string& type = c.type;
    const std::string preceding = "count(" + axis_step("preceding-sibling", "") + ") + 1";
    const std::string following = "count(" + axis_step("following-sibling", "") + ") + 1";
    const std::string type_from_start =
        type.empty() ? "css:type-index()"
                     : "(count(" + axis_step("preceding-sibling", type) + ") + 1)";
    const std::string type_from_end =
        type.empty() ? "css:type-index-from-end()"
                     : "(count(" + axis_step("following-sibling", type) + ") + 1)";
    if (peek() == '(') {
      ++pos_;
      if (name == "not") {
        SelectorList inner = parse_list(true);
        skip_space();
        if (peek() != ')') fail("missing ')'");
        ++pos_;
        std::vector<std::string> alternatives;
        for (const Complex& cx : inner) {
          alternatives.push_back("(" + predicate(cx, cx.parts.size() - 1) + ")");
        }
        return "not(" + join(alternatives, " or ") + ")";
      }
      std::int64_t a = 0, b = 0;
      if (name == "nth-child" || name == "nth-last-child" || name == "nth-of-type" ||
          name == "nth-last-of-type") {
        parse_nth(raw_argument(), a, b);
        if (name == "nth-child") return nth_condition(a, b, "(" + preceding + ")");
        if (name == "nth-last-child") return nth_condition(a, b, "(" + following + ")");
        if (name == "nth-of-type") return nth_condition(a, b, type_from_start);
        return nth_condition(a, b, type_from_end);
      }
      pos_ = at;
      fail("unsupported pseudo-class " + quoted_text(":" + name + "()"));
    }
    if (name == "first-child") return "not(preceding-sibling::*)";
    if (name == "last-child") return "not(following-sibling::*)";
    if (name == "only-child") return "not(preceding-sibling::*) and not(following-sibling::*)";
    if (name == "first-of-type") return type_from_start + " = 1";
    if (name == "last-of-type") return type_from_end + " = 1";
    if (name == "only-of-type") return type_from_start + " = 1 and " + type_from_end + " = 1";
    if (name == "empty") return "not(*) and not(text())";
    if (name == "root") return "not(parent::*)";
    pos_ = at;
    fail("unsupported pseudo-class " + quoted_text(":" + name));
  }

 public:
  // The conditions of one compound on the element itself.
  static std::string conditions(const Compound& c) {
    std::vector<std::string> all;
    if (!c.type.empty()) all.push_back(self_test(c.type));
    all.insert(all.end(), c.preds.begin(), c.preds.end());
    if (all.empty()) return "true()";
    return join(all, " and ");
  }

  // Whether the element matches parts[0..k] of `c`, as one predicate.
  static std::string predicate(const Complex& c, std::size_t k) {
    std::string out = conditions(c.parts[k]);
    if (k == 0) return out;
    const std::string rest = predicate(c, k - 1);
    switch (c.combinators[k - 1]) {
      case Combinator::kDescendant:
        return "(" + out + ") and ancestor::*[" + rest + "]";
      case Combinator::kChild:
        return "(" + out + ") and parent::*[" + rest + "]";
      case Combinator::kAdjacent:
        return "(" + out + ") and preceding-sibling::*[1][" + rest + "]";
      case Combinator::kSibling:
        return "(" + out + ") and preceding-sibling::*[" + rest + "]";
    }
    return out;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string step(const std::string& axis, const Compound& c) {
  std::string out = axis_step(axis, c.type);
  if (!c.preds.empty()) out += "[" + join(c.preds, " and ") + "]";
  return out;
}

std::string location_path(const Complex& c) {
  std::string out = step("descendant", c.parts[0]);
  for (std::size_t i = 1; i < c.parts.size(); ++i) {
    switch (c.combinators[i - 1]) {
      case Combinator::kDescendant:
        out += "/" + step("descendant", c.parts[i]);
        break;
      case Combinator::kChild:
        out += "/" + step("child", c.parts[i]);
        break;
      case Combinator::kAdjacent: {
        out += "/following-sibling::*[1]";
        const std::string cond = SelectorParser::conditions(c.parts[i]);
        if (cond != "true()") out += "[" + cond + "]";
        break;
      }
      case Combinator::kSibling:
        out += "/" + step("following-sibling", c.parts[i]);
        break;
    }
  }
  return out;
}

// css:type-index() and css:type-index-from-end().
void type_position(xmlXPathParserContextPtr ctxt, int nargs, bool from_end) {
  if (nargs != 0) {
    xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
    return;
  }
  const xmlNode* node = ctxt->context->node;
  double index = 0;
  if (node != nullptr && node->type == XML_ELEMENT_NODE) {
    index = 1;
    for (const xmlNode* s = from_end ? node->next : node->prev; s != nullptr;
         s = from_end ? s->next : s->prev) {
      if (s->type == XML_ELEMENT_NODE && xmlStrEqual(s->name, node->name)) index += 1;
    }
  }
  valuePush(ctxt, xmlXPathNewFloat(index));
}

void type_index(xmlXPathParserContextPtr ctxt, int nargs) { type_position(ctxt, nargs, false); }
void type_index_from_end(xmlXPathParserContextPtr ctxt, int nargs) {
  type_position(ctxt, nargs, true);
}

}  // namespace

std::string css_to_xpath(std::string_view selector) {
  const SelectorList list = SelectorParser(selector).parse();
  std::vector<std::string> paths;
  paths.reserve(list.size());
  for (const Complex& c : list) paths.push_back(location_path(c));
  return join(paths, " | ");
}

void register_css_functions(void* xpath_context) {
  auto* ctxt = static_cast<xmlXPathContextPtr>(xpath_context);
  const auto* ns = reinterpret_cast<const xmlChar*>(kCssFunctionsNamespace);
  xmlXPathRegisterNs(ctxt, reinterpret_cast<const xmlChar*>("css"), ns);
  xmlXPathRegisterFuncNS(ctxt, reinterpret_cast<const xmlChar*>("type-index"), ns, type_index);
  xmlXPathRegisterFuncNS(ctxt, reinterpret_cast<const xmlChar*>("type-index-from-end"), ns,
                         type_index_from_end);
}

}  // namespace gleanstack::parser
