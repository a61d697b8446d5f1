// Selectors over tests/fixtures/parser/selectors.html and the ids of the elements each selects,
// in document order. Shared by the translation test and its comparison with Chromium.
#pragma once

#include <string>
#include <vector>

namespace gleanstack::parser::testing {

// Pairs a selector with the ids it must select, and hands all pairs to the tests as one shared
// table. The order within an id list is part of the expectation: "#s2, h1, #p1" expects p1 before
// s2, since results follow the page and not the selector list. Ids can only be checked against the
// fixture page, so a change to its elements or attributes can alter many rows at once.
struct SelectorCase {
  // Selector text after C++ unescaping: the literal "d\\69 v#d2" holds a single backslash, and CSS
  // reads \69 plus the space that ends it as the letter i, giving div#d2.
  std::string selector;
  // An empty list is an expectation too: the selector is valid but selects nothing. So
  // li:nth-child(0) has no ids because positions start at 1.
  std::vector<std::string> ids;
};

inline const std::vector<SelectorCase>& selector_cases() {
  // Built on the first call and then shared, so callers may keep the reference.
  static const std::vector<SelectorCase> cases = {
      // type, universal, class, id, compounds, case of names
      {"p", {"p1", "p2", "p3", "p4"}},
      {"#d2 *", {"e1", "e2", "b1"}},
      {".item", {"p1", "p2", "p3", "p4"}},
      {".box", {"d1", "d2"}},
      {".box.main", {"d1"}},
      {"#p2", {"p2"}},
      {"DIV#d2", {"d2"}},
      {"div#d1 > p.item.first", {"p1"}},
      // combinators and lists (document order, each element once)
      {"#d1 span", {"s1", "s2"}},
      {"#d1 > span", {"s2"}},
      {"p + span", {"s2"}},
      {"#p1 ~ p", {"p2", "p3", "p4"}},
      {"p ~ a", {"a1", "a2", "a3"}},
      {"#s2, h1, #p1", {"p1", "s2"}},
      {"div p, #d1 > p", {"p1", "p2", "p3", "p4"}},
      {"ul>li+li+li", {"l3", "l4", "l5", "l6", "l7"}},
      // attributes
      {"[href]", {"a1", "a2"}},
      {"a[href$='.pdf']", {"a1"}},
      {"a[href^=\"/local\"]", {"a2"}},
      {"[data-x*='b c']", {"s2"}},
      {"[data-x~=c]", {"s2"}},
      {"[data-x~='a-b']", {"s2"}},
      {"[data-x~='b']", {}},
      {"[lang|=en]", {"root", "p3", "p4"}},
      {"[title='Hello world']", {"d1"}},
      {"[class=box]", {"d2"}},
      {"[ DATA-ROLE = list ]", {"d1"}},
      {"[data-x^='']", {}},
      {"[data-x$=\"\"]", {}},
      {"[data-x*='']", {}},
      {"[data-x~='']", {}},
      {"[data-x~='a c']", {}},
      // negation
      {"#d1 > :not(.item)", {"s2", "a1", "a2", "a3"}},
      {"#d1 > p:not(.first, .last-item)", {"p2", "p4"}},
      {"span:not(p > span)", {"s2"}},
      // structure
      {"li:first-child", {"l1"}},
      {"li:last-child", {"l7"}},
      {"#sec :only-child", {"only", "i1"}},
      {"li:nth-child(2n+1)", {"l1", "l3", "l5", "l7"}},
      {"li:nth-child(odd)", {"l1", "l3", "l5", "l7"}},
      {"li:nth-child(EVEN)", {"l2", "l4", "l6"}},
      {"li:nth-child(3)", {"l3"}},
      {"li:nth-child( -n + 3 )", {"l1", "l2", "l3"}},
      {"li:nth-child(n+5)", {"l5", "l6", "l7"}},
      {"li:nth-child(3n)", {"l3", "l6"}},
      {"li:nth-child(0)", {}},
      {"li:nth-last-child(2)", {"l6"}},
      {"#d1 > p:nth-of-type(2)", {"p2"}},
      {"#d1 > :nth-of-type(2)", {"p2", "a2"}},
      {"#d1 > :last-of-type", {"s2", "p4", "a3"}},
      {"#d1 > span:only-of-type", {"s2"}},
      {"#d2 :empty", {"e1"}},
      {"p:empty", {"p4"}},
      {":root", {"root"}},
      {"P:FIRST-CHILD", {"p1"}},
      // escapes and non-ASCII names
      {"#x\\:y", {"x:y"}},
      {".a\\.b", {"x:y"}},
      {"#\\7a7a", {"空"}},
      {".ünï", {"空"}},
      {"d\\69 v#d2", {"d2"}},
      {"/* comment */ #d2 /* between */ > b", {"b1"}},
  };
  return cases;
}

}  // namespace gleanstack::parser::testing
