/*
 * Compiles CSS and XPath rules into queries and runs them on parsed pages, answering element
 * positions or JSON values read from the chosen nodes. CSS rules run on an element table built
 * from the page, XPath rules through a libxml2 context; the two meet again in Page::Impl::value,
 * which reads text, markup or an attribute by the conventions of each style. The XPath context,
 * the element table and a reusable arena are shared through QueryContext and changed by queries
 * without a lock, so calls on one context must not overlap. A page may borrow that arena, so the
 * context has to outlive its pages.
 */
#include "gleanstack/parser/html_tree.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/html_serializer.h"
#include "gleanstack/parser/page_arena.h"
#include "gleanstack/parser/tree_builder.h"
#include "gleanstack/parser/xpath_rewrite.h"

namespace gleanstack::parser::html {
namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Called by both contexts and pages, whichever comes first; the flag makes later and concurrent
// calls harmless.
void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void silent_message(void*, const char*, ...) {}

// While it lives, what libxml2 reports on this thread is kept instead of printed on standard
// error: the message of the last error says why a call failed.
class LibxmlErrors {
 public:
  // The handlers in force are saved first and put back by the destructor, so objects of this class
  // can nest and a host program's own handlers survive.
  LibxmlErrors()
      : function_(xmlGenericError),
        context_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structured_context_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, silent_message);
    xmlSetStructuredErrorFunc(this, keep);
  }
  ~LibxmlErrors() {
    xmlSetStructuredErrorFunc(structured_context_, structured_);
    xmlSetGenericErrorFunc(context_, function_);
  }
  // The address of this object is registered with libxml2 as the handler's context, so a copy
  // would not be the one that receives errors.
  LibxmlErrors(const LibxmlErrors&) = delete;
  LibxmlErrors& operator=(const LibxmlErrors&) = delete;

  // The last error's message, or `fallback` when none came.
  std::string last(const char* fallback) const {
    // libxml2 ends its messages with a line break, which would split the exception text that
    // callers build around it.
    std::string text = last_.empty() ? fallback : last_;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

 private:
  // Copies the message, because the error structure belongs to libxml2 and a later error replaces
  // it.
  static void keep(void* self, xmlErrorPtr error) {
    if (error != nullptr && error->message != nullptr) {
      static_cast<LibxmlErrors*>(self)->last_ = error->message;
    }
  }

  xmlGenericErrorFunc function_;
  void* context_;
  xmlStructuredErrorFunc structured_;
  void* structured_context_;
  std::string last_;
};

struct XPathObjectFree {
  void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};

bool is_text(const xmlNode* n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

// Calls fn(n) for every node below `top` (elements' children, not attributes), in document
// order.
template <typename Node, typename Fn>
void for_each_node(Node* top, Fn&& fn) {
  // Walks by links alone, so deep trees cost no stack. Any other kind of node has nothing below it
  // to visit.
  if (top->type != XML_ELEMENT_NODE) return;
  Node* n = top->children;
  while (n != nullptr) {
    fn(n);
    // Only elements are entered.
    if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    // Climbs until some ancestor has a next sibling. Reaching `top` ends the walk before its own
    // sibling is looked at, which would leave the subtree.
    while (n != nullptr && n->next == nullptr) {
      n = n->parent;
      if (n == top) return;
    }
    if (n != nullptr) n = n->next;
  }
}

// Calls `fn` with the content of every text node below `node`, in document order.
template <typename Fn>
void for_each_text(const xmlNode* node, Fn&& fn) {
  for_each_node(node, [&](const xmlNode* n) {
    if (is_text(n) && n->content != nullptr) fn(std::string_view(chars(n->content)));
  });
}

// An absent attribute and an empty one both answer an empty string; `found` tells them apart.
// Names are compared byte for byte.
std::string attribute(const xmlNode* node, const std::string& name, bool& found) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (std::strcmp(chars(a->name), name.c_str()) != 0) continue;
    found = true;
    const xmlNode* c = a->children;
    if (c == nullptr) return "";
    // The usual shape, a single text node, is copied directly.
    if (c->next == nullptr && c->type == XML_TEXT_NODE && c->content != nullptr) {
      return chars(c->content);
    }
    // A value in several nodes is joined by libxml2 into a buffer that it allocates, which must be
    // released with xmlFree.
    xmlChar* joined = xmlNodeListGetString(node->doc, a->children, 1);
    std::string out = joined != nullptr ? chars(joined) : "";
    xmlFree(joined);
    return out;
  }
  found = false;
  return {};
}

// Wording for the error that check_kind raises.
const char* node_kind(const xmlNode* n) {
  switch (n->type) {
    case XML_ATTRIBUTE_NODE:
      return "an attribute value";
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      return "a text node";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE:
      return "the document node";
    case XML_NAMESPACE_DECL:
      return "a namespace node";
    default:
      return "a node that is not an element";
  }
}

// Splits on the four XPath white-space characters and appends to `out`, so several strings can
// fill one list: " a  b " adds "a" and "b", and blank text adds nothing.
void add_tokens(std::string_view text, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::strchr(" \t\n\r", text[i]) != nullptr) ++i;
    std::size_t j = i;
    while (j < text.size() && std::strchr(" \t\n\r", text[j]) == nullptr) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
}

// XPath's id(): the elements whose "id" is one of the white-space-separated names, in document
// order. The tree keeps no table of ids, so the document is walked.
void id_function(xmlXPathParserContextPtr ctxt, int nargs) {
  if (nargs != 1) {
    xmlXPathErr(ctxt, XPATH_INVALID_ARITY);
    return;
  }
  std::vector<std::string> wanted;
  // A node-set argument contributes the names in each node's string value; anything else is
  // converted to one string first.
  if (ctxt->value != nullptr && ctxt->value->type == XPATH_NODESET) {
    // Popping hands the object over to this function, which frees it below.
    xmlXPathObjectPtr set = valuePop(ctxt);
    for (int i = 0; set->nodesetval != nullptr && i < set->nodesetval->nodeNr; ++i) {
      xmlChar* text = xmlXPathCastNodeToString(set->nodesetval->nodeTab[i]);
      add_tokens(text != nullptr ? chars(text) : "", wanted);
      xmlFree(text);
    }
    xmlXPathFreeObject(set);
  } else {
    xmlChar* text = xmlXPathPopString(ctxt);
    add_tokens(text != nullptr ? chars(text) : "", wanted);
    xmlFree(text);
  }
  xmlXPathObjectPtr result = xmlXPathNewNodeSet(nullptr);
  xmlDocPtr doc = ctxt->context->doc;
  xmlNodePtr n = doc != nullptr ? doc->children : nullptr;
  // With no names wanted the walk is skipped and the result is an empty node set.
  while (n != nullptr && !wanted.empty()) {
    if (n->type == XML_ELEMENT_NODE) {
      bool found = false;
      const std::string id = attribute(n, "id", found);
      // Every element with a matching id is added, so a repeated id yields several nodes.
      if (found && std::find(wanted.begin(), wanted.end(), id) != wanted.end()) {
        xmlXPathNodeSetAdd(result->nodesetval, n);
      }
      if (n->children != nullptr) {
        n = n->children;
        continue;
      }
    }
    while (n != nullptr && n->next == nullptr) n = n->parent;
    // Past the last node the climb goes through the document node, which has no sibling and no
    // parent, so n becomes null and the loop ends.
    if (n != nullptr) n = n->next;
  }
  // The evaluator takes over the result object from here.
  valuePush(ctxt, result);
}

}  // namespace

// State that outlives single pages and queries. Page numbers start at 1, so the initial 0 in
// `elements_of` means that no table has been built yet.
struct QueryContext::Impl {
  xmlXPathContextPtr ctxt = nullptr;
  PageArena arena;  // the tree of one page at a time
  bool arena_in_use = false;
  ElementTable elements;          // of the page CSS selectors last ran on
  std::uint64_t elements_of = 0;  // that page's number
  std::uint64_t pages = 0;        // pages made so far
};

QueryContext::QueryContext() : impl_(std::make_unique<Impl>()) {
  init_libxml();
  // Made without a document: evaluate() sets one for the length of each evaluation.
  impl_->ctxt = xmlXPathNewContext(nullptr);
  if (impl_->ctxt == nullptr) throw std::bad_alloc();
  // Lets libxml2 reuse its temporary XPath objects between evaluations; -1 asks for its default
  // limit.
  xmlXPathContextSetCache(impl_->ctxt, 1, -1, 0);
  // The built-in function is removed before the new one is added, because registering a name that
  // is already taken does not replace it.
  const auto* id = reinterpret_cast<const xmlChar*>("id");
  xmlXPathRegisterFuncNS(impl_->ctxt, id, nullptr, nullptr);  // the built-in one reads no tree
  xmlXPathRegisterFuncNS(impl_->ctxt, id, nullptr, id_function);
}

QueryContext::~QueryContext() { xmlXPathFreeContext(impl_->ctxt); }

// One of `comp` and `css` is set, by the factory that made the query, and the query's style says
// which.
struct Query::Impl {
  std::string shown;                   // the rule as written, quoted
  xmlXPathCompExprPtr comp = nullptr;  // an XPath rule
  std::optional<CssSelector> css;      // a CSS rule
  ~Impl() { xmlXPathFreeCompExpr(comp); }
};

Query::Query(std::unique_ptr<Impl> impl, Style style) : impl_(std::move(impl)), style_(style) {}
// The moves and the destructor are defined here because deleting an Impl needs its full
// definition.
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

namespace {

// `expr` is what libxml2 gets, `shown` what error messages quote; they differ when the rule has
// been rewritten into a faster form.
std::unique_ptr<Query::Impl> compile(QueryContext& ctx, const std::string& expr,
                                     const std::string& shown) {
  xmlXPathContextPtr c = ctx.impl().ctxt;
  if (expr.find('\0') != std::string::npos) {
    // libxml2 would compile the text before the NUL alone.
    std::string visible;
    // The NUL is spelled out as \x00, since a raw one could cut the message short wherever it is
    // read as a C string.
    for (char ch : shown) visible += ch == '\0' ? std::string("\\x00") : std::string(1, ch);
    throw ValueError("XPath expression " + visible + " does not compile: it holds a NUL character");
  }
  // Held by a unique_ptr before compilation, so a throw below releases it.
  auto impl = std::make_unique<Query::Impl>();
  impl->shown = shown;
  const LibxmlErrors errors;
  impl->comp = xmlXPathCtxtCompile(c, reinterpret_cast<const xmlChar*>(expr.c_str()));
  if (impl->comp == nullptr) {
    throw ValueError("XPath expression " + shown +
                     " does not compile: " + errors.last("Invalid expression"));
  }
  return impl;
}

}  // namespace

// The context is not needed: a CSS rule is matched against the element table and never reaches
// libxml2's XPath engine.
Query Query::css(QueryContext&, const std::string& selector) {
  auto impl = std::make_unique<Impl>();
  impl->css.emplace(selector);
  return Query(std::move(impl), Style::kCss);
}

namespace {

// Refuses an expression that names a function, a variable or a namespace prefix the context does
// not know, naming it (libxml2 finds out only when it gets there, and says none of them).
void check_names(xmlXPathContextPtr c, const std::string& expression) {
  const XPathNames names = xpath_names(expression);
  // Prefixes are checked first, then variables, then functions, and the first unknown name is the
  // one reported.
  for (const std::string& prefix : names.prefixes) {
    if (xmlXPathNsLookup(c, reinterpret_cast<const xmlChar*>(prefix.c_str())) == nullptr) {
      throw ValueError("XPath expression '" + expression +
                       "' uses the undeclared namespace prefix " + quoted_text(prefix));
    }
  }
  for (const std::string& variable : names.variables) {
    if (xmlXPathVariableLookup(c, reinterpret_cast<const xmlChar*>(variable.c_str())) == nullptr) {
      throw ValueError("XPath expression '" + expression + "' reads the undefined variable " +
                       quoted_text("$" + variable));
    }
  }
  for (const std::string& function : names.functions) {
    if (xmlXPathFunctionLookup(c, reinterpret_cast<const xmlChar*>(function.c_str())) == nullptr) {
      throw ValueError("XPath expression '" + expression + "' calls the unknown function " +
                       quoted_text(function + "()"));
    }
  }
}

}  // namespace

// Tries a rewritten form first and falls back on the rule as written, so a rewrite that libxml2
// refuses costs only time. If the original fails too, its own error reaches the caller.
Query Query::xpath(QueryContext& ctx, const std::string& expression) {
  std::unique_ptr<Impl> impl;
  const std::string fast = fast_xpath(expression);
  if (fast != expression) {
    try {
      impl = compile(ctx, fast, "'" + expression + "'");
    } catch (const ValueError&) {
      // Reported as written, below.
    }
  }
  if (!impl) impl = compile(ctx, expression, "'" + expression + "'");
  // Reads the rule as written, not the rewritten one, so an error names only what the rule's
  // author used. Functions must be registered on the context before this point, or they count as
  // unknown.
  check_names(ctx.impl().ctxt, expression);
  return Query(std::move(impl), Style::kXPath);
}

// A page lives either in the context's arena or, when that is taken, in one of its own; `in_use`
// is set only in the first case. Nodes are not freed one by one, so pointers to them end with the
// page.
struct Page::Impl {
  xmlDocPtr doc = nullptr;         // in `arena`, which goes as a whole with the page
  std::uint64_t number = 0;        // among the context's pages
  std::vector<xmlNodePtr> chosen;  // what the last CSS query selected
  PageArena* arena = nullptr;
  std::unique_ptr<PageArena> own_arena;  // when the context's arena holds another page
  bool* in_use = nullptr;                // the context's arena is taken
  // This body runs before the members are destroyed, so a private arena still exists when it is
  // reset. Lowering the flag afterwards lets the next page take the shared arena.
  ~Impl() {
    if (arena != nullptr) arena->reset();
    if (in_use != nullptr) *in_use = false;
  }

  // The texts that follow `node` up to the next other node, serialised.
  static void append_tail(const xmlNode* node, std::string& out) {
    // Used for XPath rules only. For the b in "<b>x</b>y<i>z</i>" it adds "y" and stops at the i,
    // so outer_html is "<b>x</b>y" by XPath and "<b>x</b>" by CSS.
    for (const xmlNode* t = node->next; t != nullptr && is_text(t); t = t->next) {
      append_outer_html(t, out);
    }
  }

  // Comments and processing instructions pass along with elements. A rule ending in "text()" or
  // "@href" selects text or attribute nodes and is refused here, before the wanted attribute is
  // considered.
  static void check_kind(const xmlNode* node) {
    if (node->type != XML_ELEMENT_NODE && node->type != XML_COMMENT_NODE &&
        node->type != XML_PI_NODE) {
      throw ValueError(std::string("XPath result is ") + node_kind(node) +
                       ", not an element: nothing can be read from it by \"attr\"");
    }
  }

  // "text", "outer_html" and "inner_html" are reserved words; any other `attr` is looked up as an
  // attribute, so a real attribute with one of those names cannot be read.
  Json value(xmlNodePtr node, const std::string& attr, Style style) {
    const bool css = style == Style::kCss;
    check_kind(node);
    if (attr == "text") {
      std::string out;
      if (node->type != XML_ELEMENT_NODE) {
        if (node->content != nullptr) out = chars(node->content);
        return strip(out);
      }
      // CSS strips each text node and then joins, XPath joins and then strips. "<p> a <b> b
      // </b></p>" gives "ab" by CSS and "a  b" by XPath.
      if (css) {
        for_each_text(node, [&](std::string_view t) { out += strip(t); });
        return out;
      }
      for_each_text(node, [&](std::string_view t) { out += t; });
      return strip(out);
    }
    if (attr == "outer_html") {
      std::string out;
      append_outer_html(node, out);
      if (!css) append_tail(node, out);
      return out;
    }
    if (attr == "inner_html") {
      std::string out;
      if (node->type != XML_ELEMENT_NODE) return out;
      if (css) {
        append_inner_html(node, out);
        return out;
      }
      // Texts are written only as the tail of the child before them, so one that precedes the
      // first such child is left out: "<p>a<b>x</b>y</p>" gives "<b>x</b>y" by XPath, but
      // "a<b>x</b>y" by CSS. Skipping texts in this loop keeps the tails from being written twice.
      for (const xmlNode* c = first_serialised_child(node); c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE || c->type == XML_COMMENT_NODE || c->type == XML_PI_NODE) {
          append_outer_html(c, out);
          append_tail(c, out);
        }
      }
      return out;
    }
    // Null means that there is no such attribute; an attribute that is present but empty gives an
    // empty string.
    if (node->type != XML_ELEMENT_NODE) return nullptr;
    bool found = false;
    std::string v = attribute(node, attr, found);
    if (!found) return nullptr;
    return v;
  }
};

Page::Page(QueryContext& ctx, std::string_view html, std::string_view name)
    : impl_(std::make_unique<Impl>()) {
  init_libxml();
  QueryContext::Impl& c = ctx.impl();
  // A fresh number per page, never reused within a context, is what tells css_select that its
  // table belongs to another page.
  impl_->number = ++c.pages;
  // An earlier page still holds the shared arena, and resetting or filling it would destroy that
  // page's tree, so this page brings its own.
  if (c.arena_in_use) {
    impl_->own_arena = std::make_unique<PageArena>();
    impl_->arena = impl_->own_arena.get();
  } else {
    impl_->arena = &c.arena;
    impl_->in_use = &c.arena_in_use;
    c.arena_in_use = true;
  }
  try {
    impl_->doc = build_document(html, name, *impl_->arena);
  } catch (...) {
    // Gives the shared arena back and clears the pointer, so that ~Impl, which still runs when
    // this constructor throws, does not reset the arena.
    if (impl_->in_use != nullptr) *impl_->in_use = false;
    impl_->arena = nullptr;
    throw;
  }
}

Page::~Page() = default;

namespace {

using XPathResult = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// An XPath query's result on the page, evaluated from the root element; null for a page
// without a root element.
XPathResult evaluate(xmlDocPtr doc, xmlXPathContextPtr c, const Query& query) {
  // Relative paths start at the root element: "body" finds a child of html, while "html" finds
  // nothing.
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) return nullptr;
  c->doc = doc;
  c->node = root;
  const LibxmlErrors errors;
  XPathResult result(xmlXPathCompiledEval(query.impl().comp, c));
  // Cleared before any throw, so the long-lived context keeps no pointers into a page that may
  // soon be gone. A node set in the result still points into the page and must be used while the
  // page lives.
  c->node = nullptr;
  c->doc = nullptr;
  if (!result) {
    throw ValueError("XPath expression " + query.impl().shown +
                     " cannot be evaluated: " + errors.last("unknown error"));
  }
  return result;
}

// The elements a CSS query selects on the page, in document order.
const std::vector<xmlNodePtr>& css_select(QueryContext::Impl& c, Page::Impl& page,
                                          const Query& query) {
  // The table is kept while queries stay on one page and rebuilt on a switch, so running all rules
  // on one page before the next is cheaper than alternating. Numbers are compared, not addresses,
  // because a reused arena may place a new document where the old one was.
  if (c.elements_of != page.number) {
    c.elements.build(page.doc);
    c.elements_of = page.number;
  }
  // The vector is reused to save allocations, so the returned reference holds only until the
  // page's next CSS query.
  page.chosen.clear();
  query.impl().css->select(c.elements, page.chosen);
  return page.chosen;
}

// Document order numbers are kept, negated and from 1, in the elements' content.
long position(const xmlNode* n) { return -reinterpret_cast<std::ptrdiff_t>(n->content) - 1; }

}  // namespace

// Positions count from 0 in document order: a stored content of -1 gives 0, and -5 gives 4.
std::vector<long> Page::positions(QueryContext& ctx, const Query& query) {
  std::vector<long> out;
  if (query.style() == Style::kCss) {
    for (const xmlNode* n : css_select(ctx.impl(), *impl_, query)) out.push_back(position(n));
    return out;
  }
  const XPathResult result = evaluate(impl_->doc, ctx.impl().ctxt, query);
  // A string, number or boolean result gives an empty list here, while select() throws for
  // numbers, booleans and non-empty strings.
  if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) return out;
  const xmlNodeSet* set = result->nodesetval;
  for (int i = 0; i < set->nodeNr; ++i) {
    const xmlNode* n = set->nodeTab[i];
    // Only elements keep a number in their content. In a text node the same field points to
    // characters, so the type test must come before position().
    if (n->type == XML_ELEMENT_NODE) out.push_back(position(n));
  }
  return out;
}

// With `multi` the answer is an array, empty when nothing matches; without it, the first node's
// value, or null when nothing matches.
Json Page::select(QueryContext& ctx, const Query& query, const std::string& attr, bool multi) {
  Json values = Json::array();
  if (query.style() == Style::kCss) {
    const std::vector<xmlNodePtr>& nodes = css_select(ctx.impl(), *impl_, query);
    if (!multi) return nodes.empty() ? Json(nullptr) : impl_->value(nodes[0], attr, Style::kCss);
    for (xmlNodePtr n : nodes) values.push_back(impl_->value(n, attr, Style::kCss));
    return values;
  }
  const XPathResult result = evaluate(impl_->doc, ctx.impl().ctxt, query);
  if (!result) {
    // A null result means that the page has no root element; failed evaluations have already
    // thrown.
    if (query.style() == Style::kXPath) throw ValueError("Document is empty");
    return multi ? values : Json(nullptr);
  }
  switch (result->type) {
    case XPATH_NODESET: {
      const xmlNodeSet* set = result->nodesetval;
      // libxml2 may represent an empty node set by a null pointer.
      const int n = set != nullptr ? set->nodeNr : 0;
      if (multi) {
        // One node of a refused kind makes the whole call throw; values already read are dropped.
        for (int i = 0; i < n; ++i)
          values.push_back(impl_->value(set->nodeTab[i], attr, query.style()));
        break;
      }
      // Only the first value is read; every node must still be one that can be read.
      for (int i = 1; i < n; ++i) Impl::check_kind(set->nodeTab[i]);
      if (n > 0) return impl_->value(set->nodeTab[0], attr, query.style());
      break;
    }
    case XPATH_STRING:
      // An empty string counts as no match, so "string(//h1)" on a page without an h1 answers null
      // or an empty array, but throws when the h1 has text.
      if (result->stringval != nullptr && result->stringval[0] != 0) {
        throw ValueError(
            "XPath result is a string, not a list of elements: nothing can be read "
            "from it by \"attr\"");
      }
      break;
    case XPATH_NUMBER:
      throw ValueError("XPath result is a number, not a list of elements");
    case XPATH_BOOLEAN:
      throw ValueError("XPath result is a boolean, not a list of elements");
    default:
      throw ValueError("XPath result is not a list of elements");
  }
  if (multi) return values;
  return values.empty() ? Json(nullptr) : values.front();
}

}  // namespace gleanstack::parser::html
