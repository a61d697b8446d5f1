// CSS selectors matched on the page's tree, as a browser's querySelectorAll matches them.
//
// The selector set is what querySelectorAll answers on a static document: type selectors and
// "*" (with "*|" and "|" namespace forms), classes, ids, attribute presence and "=", "~=", "|=",
// "^=", "$=", "*=" with the flags "i" and "s" (the values of the HTML attributes that browsers
// compare without case, such as "type", compare so on HTML elements), the four combinators,
// selector lists, ":is()" and ":where()" (forgiving), ":not()", ":has()" with relative
// selectors, ":nth-child()" and ":nth-last-child()" (with "of S"), the "-child" and "-of-type"
// families, ":empty", ":root", ":scope" (the root: there is no scope element), ":checked",
// ":enabled", ":disabled", ":lang()", ":any-link", ":link", ":required", ":optional", comments
// and escapes. Element and attribute names match in ASCII lower case, as the tree stores them.
// Pseudo-classes that only a live page answers (":hover", ":focus", ":visited", ...),
// pseudo-elements and anything else are a CssSelectorError that quotes the selector; so are
// selectors longer than kMaxSelectorLength, nested deeper than kMaxSelectorNesting or made of
// more than kMaxCompoundSelectors compound selectors (nested ones included). Strings and escapes
// may hold any character: NUL reads as U+FFFD, and control characters match themselves.
//
// Matching works on sets of elements, never element by element along an axis: each compound is
// tested once per element, and each combinator is one pass over the page that maps one set to
// the next. A selector of k compounds costs about k passes, whatever its combinators.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "gleanstack/core/errors.h"

struct _xmlDoc;
struct _xmlNode;

namespace gleanstack::parser {

// A selector that is empty, malformed or uses a construct that is not supported.
class CssSelectorError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::size_t kMaxSelectorLength = 64 * 1024;
inline constexpr int kMaxSelectorNesting = 32;
inline constexpr int kMaxCompoundSelectors = 256;

// Marks in xmlNode::extra of the elements that are not in the HTML namespace; HTML elements
// carry 0.
inline constexpr unsigned short kSvgElement = 1;
inline constexpr unsigned short kMathmlElement = 2;

// The elements of one document in document order, with what selectors ask of their places in
// the tree; built once per document, and what only some selectors need is worked out on first
// use. Its memory is kept for the next document.
class ElementTable {
 public:
  ElementTable();
  ~ElementTable();
  ElementTable(const ElementTable&) = delete;
  ElementTable& operator=(const ElementTable&) = delete;

  // Reads `doc` (null for none); the table describes it until the next call.
  void build(const _xmlDoc* doc);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A parsed selector list.
class CssSelector {
 public:
  // Throws CssSelectorError for a selector that is malformed, refused or past a bound.
  explicit CssSelector(std::string_view selector);
  ~CssSelector();
  CssSelector(CssSelector&&) noexcept;
  CssSelector& operator=(CssSelector&&) noexcept;

  // Appends to `out` every element of the table's document that matches, in document order,
  // each once.
  void select(const ElementTable& table, std::vector<_xmlNode*>& out) const;

  struct Program;

 private:
  std::unique_ptr<Program> program_;
};

}  // namespace gleanstack::parser
