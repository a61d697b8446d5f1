// An equivalent form of an XPath expression that libxml2 evaluates faster.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gleanstack::parser::html {

// "//name[p]" becomes "/descendant::name[p]" wherever every predicate of the step is free of
// position: it uses neither position() nor last() and its value is not a number, so both forms
// select the same nodes. libxml2 rewrites "//name" without predicates itself; with predicates it
// walks every descendant of every context node and merges them with a quadratic duplicate check.
// An expression it cannot read comes back unchanged.
std::string fast_xpath(std::string_view expr);

// The functions an expression calls, the variables it reads and the namespace prefixes it names
// (in function names, name tests and attribute names), in order of appearance, each once. Empty
// for an expression it cannot read.
struct XPathNames {
  std::vector<std::string> functions;  // without a prefix
  std::vector<std::string> variables;
  std::vector<std::string> prefixes;
};
XPathNames xpath_names(std::string_view expr);

}  // namespace gleanstack::parser::html
