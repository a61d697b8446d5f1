/*
 * Splits an XPath expression into tokens and works on those, without building a syntax tree. For
 * the rewrite, each "//" step with predicates is judged by position_free(), and the steps that
 * pass are replaced by byte offset, so the rest of the text survives exactly. The name listing
 * walks the same tokens and tells operators, axes, variables and calls apart by their neighbours.
 * When the tokenizer gives up, the rewrite returns its input and the listing is empty.
 */
#include "gleanstack/parser/xpath_rewrite.h"

#include <optional>
#include <set>
#include <vector>

namespace gleanstack::parser::html {
namespace {

enum class Kind { kName, kString, kNumber, kPunct };

struct Token {
  Kind kind;
  std::size_t begin;
  std::size_t end;
  // A view into the expression, which must outlive the tokens. A string keeps its quotes here, so
  // the literal '[' is never mistaken for a bracket.
  std::string_view text;
};

// Bytes from 0x80 up count as letters, which keeps a name in UTF-8 in one token without decoding
// it.
bool name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto push = [&](Kind k, std::size_t b, std::size_t e) {
    out.push_back({k, b, e, s.substr(b, e - b)});
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"' || c == '\'') {
      const std::size_t close = s.find(c, i + 1);
      // XPath 1.0 literals have no escapes, so the next equal quote ends the string; without one
      // the whole expression is given up.
      if (close == std::string_view::npos) return std::nullopt;
      push(Kind::kString, i, close + 1);
      i = close + 1;
    } else if (digit(c) || (c == '.' && i + 1 < s.size() && digit(s[i + 1]))) {
      std::size_t j = i;
      while (j < s.size() && (digit(s[j]) || s[j] == '.')) ++j;
      push(Kind::kNumber, i, j);
      i = j;
    } else if (name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && name_char(s[j])) ++j;
      // A prefixed name ("p:name" or "p:*"), but not an axis ("name::").
      if (j + 1 < s.size() && s[j] == ':' && s[j + 1] != ':' &&
          (name_start(s[j + 1]) || s[j + 1] == '*')) {
        // Steps over the colon and the character after it, both checked above: "p:name" becomes
        // one token, while "child::a" stops after "child".
        j += 2;
        while (j < s.size() && name_char(s[j])) ++j;
      }
      push(Kind::kName, i, j);
      i = j;
    } else {
      static constexpr std::string_view kTwo[] = {"//", "::", "..", "!=", "<=", ">="};
      std::size_t len = 0;
      // Two-character marks are tried first, so "<=" is not split into "<" and "=".
      for (std::string_view two : kTwo) {
        if (s.substr(i, 2) == two) len = 2;
      }
      if (len == 0) {
        if (std::string_view("/.@()[],|+-=<>*$").find(c) == std::string_view::npos) {
          return std::nullopt;
        }
        len = 1;
      }
      push(Kind::kPunct, i, i + len);
      i += len;
    }
  }
  return out;
}

bool is(const Token& t, std::string_view text) { return t.text == text; }

// Whether the token before an "and", "or", "div", "mod" or "*" makes it an operator.
bool ends_operand(const Token* prev) {
  // XPath lets words such as "div" be names too, and only the token before decides. In "a div b"
  // the name "a" comes first, so "div" divides; in "/div" the slash ends no operand, so it is an
  // element name.
  if (prev == nullptr) return false;
  if (prev->kind != Kind::kPunct) return true;
  return is(*prev, ")") || is(*prev, "]") || is(*prev, ".") || is(*prev, "..") ||
         is(*prev, "*");  // "*" as a name test ends an operand
}

// Tokens [b, e) form a predicate whose truth does not depend on the context position.
bool position_free(const std::vector<Token>& t, std::size_t b, std::size_t e) {
  if (b >= e) return false;
  // This scan ignores nesting: "b[last()]" is refused although its last() concerns only the inner
  // step. That costs speed, not correctness.
  for (std::size_t i = b; i + 1 < e; ++i) {
    if (t[i].kind == Kind::kName && (is(t[i], "position") || is(t[i], "last")) &&
        is(t[i + 1], "(")) {
      return false;
    }
  }
  bool boolean = false;
  bool numeric = false;
  int depth = 0;
  for (std::size_t i = b; i < e; ++i) {
    const Token& k = t[i];
    if (is(k, "(") || is(k, "[")) {
      ++depth;
      continue;
    }
    if (is(k, ")") || is(k, "]")) {
      --depth;
      continue;
    }
    // Only operators outside brackets shape the predicate's own value: "count(a) > 1" is a truth,
    // "count(a) + 1" a number, and the "+" in "contains(a, 1 + 2)" does not count.
    if (depth != 0) continue;
    const Token* prev = i > b ? &t[i - 1] : nullptr;
    if (k.kind == Kind::kPunct) {
      if (is(k, "=") || is(k, "!=") || is(k, "<") || is(k, "<=") || is(k, ">") || is(k, ">=")) {
        boolean = true;
      } else if (is(k, "+") || is(k, "-") || (is(k, "*") && ends_operand(prev))) {
        numeric = true;
      }
    } else if (k.kind == Kind::kName && ends_operand(prev)) {
      if (is(k, "and") || is(k, "or")) boolean = true;
      if (is(k, "div") || is(k, "mod")) numeric = true;
    }
  }
  if (boolean) return true;  // comparisons and "and"/"or" bind loosest: the value is a truth
  if (numeric) return false;
  const Token& first = t[b];
  // The predicate [3] means position() = 3. A variable or a parenthesis may hold a number as well,
  // so these are refused without looking further.
  if (first.kind == Kind::kNumber || is(first, "$") || is(first, "(")) return false;
  if (first.kind == Kind::kName && b + 1 < e && is(t[b + 1], "(")) {
    static const std::set<std::string_view> kNotNumbers = {"contains",
                                                           "starts-with",
                                                           "not",
                                                           "boolean",
                                                           "true",
                                                           "false",
                                                           "lang",
                                                           "string",
                                                           "concat",
                                                           "substring",
                                                           "substring-before",
                                                           "substring-after",
                                                           "normalize-space",
                                                           "translate",
                                                           "name",
                                                           "local-name",
                                                           "namespace-uri",
                                                           "id",
                                                           "text",
                                                           "node",
                                                           "comment",
                                                           "processing-instruction"};
    // The list holds calls that never give a number, plus node tests such as text(). A call like
    // count(a) is missing from it and blocks the rewrite.
    return kNotNumbers.contains(first.text);  // number and unknown functions: kept as written
  }
  return true;  // a path (a node set), or a text
}

}  // namespace

std::string fast_xpath(std::string_view expr) {
  const auto tokens = tokenize(expr);
  if (!tokens) return std::string(expr);
  const std::vector<Token>& t = *tokens;
  std::vector<std::size_t> rewrite;  // indexes of "//" tokens to replace
  // The index moves one token at a time, also through predicates, so nested steps get their own
  // turn: "//a[.//b[@c]]" becomes "/descendant::a[./descendant::b[@c]]".
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!is(t[i], "//")) continue;
    const Token& test = t[i + 1];
    // A name before "(" is a node test or call, and one before "::" is an axis; putting
    // "descendant::" in front of an axis would not parse.
    const bool name_test = (test.kind == Kind::kName &&
                            !(i + 2 < t.size() && (is(t[i + 2], "(") || is(t[i + 2], "::")))) ||
                           is(test, "*");
    if (!name_test) continue;
    std::size_t k = i + 2;
    bool any = false;
    bool free = true;
    // Visits the step's predicates in turn; the depth count pairs each "[" with its own "]", so in
    // "a[b[1]][c]" the first predicate is "b[1]".
    while (k < t.size() && is(t[k], "[")) {
      int depth = 0;
      std::size_t close = k;
      for (; close < t.size(); ++close) {
        if (is(t[close], "[")) ++depth;
        if (is(t[close], "]") && --depth == 0) break;
      }
      if (close >= t.size()) return std::string(expr);
      any = true;
      // One dependent predicate spoils the step. "//li[1]" takes the first li under each parent,
      // but "/descendant::li[1]" takes a single li from the whole list, so "//li[@x][1]" must stay
      // as written.
      free = free && position_free(t, k + 1, close);
      k = close + 1;
    }
    if (any && free) rewrite.push_back(i);
  }
  if (rewrite.empty()) return std::string(expr);
  std::string out;
  std::size_t last = 0;
  // The indexes are in ascending order, so the text between two replacements can be copied
  // straight from the expression, spaces included.
  for (std::size_t i : rewrite) {
    out.append(expr.substr(last, t[i].begin - last));
    out.append("/descendant::");
    last = t[i].end;
  }
  out.append(expr.substr(last));
  return out;
}

XPathNames xpath_names(std::string_view expr) {
  XPathNames out;
  const auto tokens = tokenize(expr);
  if (!tokens) return out;
  const std::vector<Token>& t = *tokens;
  auto add = [](std::vector<std::string>& list, std::string_view name) {
    for (const std::string& n : list) {
      if (n == name) return;
    }
    list.emplace_back(name);
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Token& k = t[i];
    if (k.kind != Kind::kName) continue;
    const Token* prev = i > 0 ? &t[i - 1] : nullptr;
    const Token* next = i + 1 < t.size() ? &t[i + 1] : nullptr;
    // Without this test "a div b" would be handled as three names; in "@div" the "@" ends no
    // operand, so "div" stays a name.
    const bool op = (is(k, "and") || is(k, "or") || is(k, "div") || is(k, "mod")) &&
                    ends_operand(prev) && !(prev != nullptr && (is(*prev, "@") || is(*prev, "::")));
    if (op || (next != nullptr && is(*next, "::"))) continue;  // an operator or an axis
    const std::size_t colon = k.text.find(':');
    if (colon != std::string_view::npos) {
      // A prefixed name yields its prefix alone: "p:f(a)" adds "p" here and nothing to the
      // functions, and "$p:v" adds nothing to the variables.
      add(out.prefixes, k.text.substr(0, colon));
      continue;
    }
    if (prev != nullptr && is(*prev, "$")) {
      add(out.variables, k.text);
      continue;
    }
    const bool call = next != nullptr && is(*next, "(");
    if (call && !is(k, "comment") && !is(k, "text") && !is(k, "processing-instruction") &&
        !is(k, "node")) {
      add(out.functions, k.text);
    }
  }
  return out;
}

}  // namespace gleanstack::parser::html
