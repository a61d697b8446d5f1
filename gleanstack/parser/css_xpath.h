// CSS selectors compiled to XPath 1.0, so that CSS rules run on the same HTML tree as XPath rules.
//
// Supported: type selectors and "*", classes (white-space-separated tokens of "class"), ids,
// compounds, selector lists, the descendant, ">", "+" and "~" combinators, attribute presence
// and "=", "~=", "|=", "^=", "$=", "*=" with quoted or bare values, ":not()" (selector lists),
// ":first-child", ":last-child", ":only-child", ":nth-child()", ":nth-last-child()",
// ":first-of-type", ":last-of-type", ":only-of-type", ":nth-of-type()", ":nth-last-of-type()"
// (an+b, "odd", "even"), ":empty", ":root", comments and CSS escapes. Element and attribute
// names match in ASCII lower case, as the HTML parser stores them; values match with case.
// Anything else is a CssSelectorError that quotes the selector.
#pragma once

#include <string>
#include <string_view>

#include "gleanstack/core/errors.h"

namespace gleanstack::parser {

// A selector that is empty, malformed or uses a construct that is not supported.
class CssSelectorError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Namespace of the extension functions that the expression may call (bound to the prefix "css"):
// css:type-index() and css:type-index-from-end(), the 1-based position of the context element
// among its sibling elements of the same name, from the start and from the end.
inline constexpr const char* kCssFunctionsNamespace = "urn:gleanstack:css-xpath";

// An XPath expression that, evaluated with the document node as context, selects every element
// that matches `selector`, in document order, each once.
std::string css_to_xpath(std::string_view selector);

// Registers the prefix "css" and its functions on a libxml2 XPath context (an xmlXPathContext*).
void register_css_functions(void* xpath_context);

}  // namespace gleanstack::parser
