// One parsed HTML page and compiled XPath queries over it (libxml2), for the rule-table parser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::parser::html {

// How selected nodes are read: CSS rules join trimmed text pieces and serialise nodes alone;
// XPath rules take the whole text and serialise nodes with the text that follows them.
enum class Style { kCss, kXPath };

// An XPath context shared by the queries of one call: compiles them and evaluates them on pages.
class QueryContext {
 public:
  QueryContext();
  ~QueryContext();
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A compiled query: an XPath expression, or a CSS selector matched on the tree.
class Query {
 public:
  // Throws CssSelectorError for a bad selector and ValueError with libxml2's message for an
  // expression that does not compile.
  static Query css(QueryContext& ctx, const std::string& selector);
  static Query xpath(QueryContext& ctx, const std::string& expression);

  Query(Query&&) noexcept;
  Query& operator=(Query&&) noexcept;
  ~Query();

  Style style() const { return style_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  Query(std::unique_ptr<Impl> impl, Style style);
  std::unique_ptr<Impl> impl_;
  Style style_;
};

// One page's tree, parsed once.
class Page {
 public:
  // The tree a browser builds from `html` (see build_document), built in the context's memory;
  // `name` names the page in errors.
  Page(QueryContext& ctx, std::string_view html, std::string_view name = {});
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // The value of the first selected node (null when none), or with `multi` the list of the
  // values of every selected node, read by `attr` in the query's style. An XPath query on a
  // page without a root element, or whose result is not a list of elements, raises ValueError.
  Json select(QueryContext& ctx, const Query& query, const std::string& attr, bool multi);

  // The positions in document order (from 0, among all elements) of the elements a query
  // selects; other nodes are left out.
  std::vector<long> positions(QueryContext& ctx, const Query& query);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gleanstack::parser::html
