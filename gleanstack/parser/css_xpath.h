// CSS selectors compiled to XPath 1.0, so that CSS rules run on the same HTML tree as XPath rules.
//
// The selector set is what a browser's querySelectorAll answers on a static document: type
// selectors and "*" (with "*|" and "|" namespace forms), classes, ids, attribute presence and
// "=", "~=", "|=", "^=", "$=", "*=" with the flags "i" and "s" (the values of the HTML attributes
// that browsers compare without case, such as "type", compare so on HTML elements), the four
// combinators, selector lists, ":is()" and ":where()" (forgiving), ":not()", ":has()" with
// relative selectors, ":nth-child()" and ":nth-last-child()" (with "of S"), the "-child" and
// "-of-type" families, ":empty", ":root", ":scope" (the root: there is no scope element),
// ":checked", ":enabled", ":disabled", ":lang()", ":any-link", ":link", ":required",
// ":optional", comments and escapes. Element and attribute names match in ASCII lower case, as
// the tree stores them. Pseudo-classes that only a live page answers (":hover", ":focus",
// ":visited", ...), pseudo-elements and anything else are a CssSelectorError that quotes the
// selector; so are selectors longer than kMaxSelectorLength, nested deeper than
// kMaxSelectorNesting, made of more than kMaxCompoundSelectors compound selectors (nested ones
// included) or whose XPath form would pass kMaxXPathLength. Strings and escapes may hold any
// character: NUL reads as U+FFFD, and control characters match themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gleanstack/core/errors.h"

namespace gleanstack::parser {

// A selector that is empty, malformed or uses a construct that is not supported.
class CssSelectorError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::size_t kMaxSelectorLength = 64 * 1024;
inline constexpr int kMaxSelectorNesting = 32;
inline constexpr int kMaxCompoundSelectors = 256;
inline constexpr std::size_t kMaxXPathLength = 1024 * 1024;

// Mark in xmlNode::extra of the elements that are not in the HTML namespace (SVG, MathML).
inline constexpr unsigned short kForeignElement = 1;

// Namespace of the extension functions that the expression may call (bound to the prefix "css").
inline constexpr const char* kCssFunctionsNamespace = "urn:gleanstack:css-xpath";

// An XPath expression that, evaluated with the document node as context, selects every element
// that matches `selector`, in document order, each once. The combinators are predicates that
// look back from each candidate over the whole tree, as querySelectorAll matches them.
std::string css_to_xpath(std::string_view selector);

// Registers the prefix "css" and its functions on a libxml2 XPath context (an xmlXPathContext*).
void register_css_functions(void* xpath_context);

}  // namespace gleanstack::parser
