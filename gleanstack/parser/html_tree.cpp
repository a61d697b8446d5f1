#include "gleanstack/parser/html_tree.h"

#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cstring>
#include <mutex>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/parser/css_xpath.h"
#include "gleanstack/parser/page_arena.h"
#include "gleanstack/parser/tree_builder.h"
#include "gleanstack/parser/xpath_rewrite.h"

namespace gleanstack::parser::html {
namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Errors are read from the context after a failed call; nothing is printed.
void silent_error(void*, xmlErrorPtr) {}

std::string last_error(xmlXPathContextPtr ctxt, const char* fallback) {
  const char* msg = ctxt->lastError.message;
  std::string text = msg != nullptr ? msg : fallback;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  xmlResetError(&ctxt->lastError);
  return text;
}

struct XPathObjectFree {
  void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};

bool is_text(const xmlNode* n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE;
}

// Calls `fn` with the content of every text node below `node`, in document order.
template <typename Fn>
void for_each_text(const xmlNode* node, Fn&& fn) {
  const xmlNode* n = node->children;
  while (n != nullptr) {
    if (is_text(n)) {
      if (n->content != nullptr) fn(std::string_view(chars(n->content)));
    } else if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    while (n != nullptr && n->next == nullptr) {
      n = n->parent;
      if (n == node) return;
    }
    if (n != nullptr) n = n->next;
  }
}

// Serialises nodes as HTML into one reused buffer.
class Serializer {
 public:
  Serializer() : buf_(xmlBufferCreate()) {
    if (buf_ == nullptr) throw std::bad_alloc();
  }
  ~Serializer() { xmlBufferFree(buf_); }
  Serializer(const Serializer&) = delete;
  Serializer& operator=(const Serializer&) = delete;

  void append(xmlDocPtr doc, xmlNodePtr node, std::string& out) {
    xmlBufferEmpty(buf_);
    xmlOutputBufferPtr ob = xmlOutputBufferCreateBuffer(buf_, nullptr);
    if (ob == nullptr) throw std::bad_alloc();
    htmlNodeDumpFormatOutput(ob, doc, node, nullptr, 0);
    xmlOutputBufferFlush(ob);
    out.append(chars(xmlBufferContent(buf_)), static_cast<std::size_t>(xmlBufferLength(buf_)));
    xmlOutputBufferClose(ob);
  }

  // The node, then (with_tail) the text nodes that follow it up to the next other node.
  void append_with_tail(xmlDocPtr doc, xmlNodePtr node, std::string& out) {
    append(doc, node, out);
    for (xmlNodePtr t = node->next; t != nullptr && is_text(t); t = t->next) append(doc, t, out);
  }

 private:
  xmlBufferPtr buf_;
};

std::string attribute(const xmlNode* node, const std::string& name, bool& found) {
  for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
    if (std::strcmp(chars(a->name), name.c_str()) != 0) continue;
    found = true;
    const xmlNode* c = a->children;
    if (c == nullptr) return "";
    if (c->next == nullptr && c->type == XML_TEXT_NODE && c->content != nullptr) {
      return chars(c->content);
    }
    xmlChar* joined = xmlNodeListGetString(node->doc, a->children, 1);
    std::string out = joined != nullptr ? chars(joined) : "";
    xmlFree(joined);
    return out;
  }
  found = false;
  return {};
}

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

}  // namespace

struct QueryContext::Impl {
  xmlXPathContextPtr ctxt = nullptr;
  PageArena arena;  // for one page's tree at a time
};

QueryContext::QueryContext() : impl_(std::make_unique<Impl>()) {
  init_libxml();
  impl_->ctxt = xmlXPathNewContext(nullptr);
  if (impl_->ctxt == nullptr) throw std::bad_alloc();
  impl_->ctxt->error = silent_error;
  xmlXPathContextSetCache(impl_->ctxt, 1, -1, 0);
  register_css_functions(impl_->ctxt);
}

QueryContext::~QueryContext() { xmlXPathFreeContext(impl_->ctxt); }

struct Query::Impl {
  xmlXPathCompExprPtr comp = nullptr;
  ~Impl() { xmlXPathFreeCompExpr(comp); }
};

Query::Query(std::unique_ptr<Impl> impl, Style style) : impl_(std::move(impl)), style_(style) {}
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;

namespace {

std::unique_ptr<Query::Impl> compile(QueryContext& ctx, const std::string& expr,
                                     const std::string& shown) {
  xmlXPathContextPtr c = ctx.impl().ctxt;
  auto impl = std::make_unique<Query::Impl>();
  impl->comp = xmlXPathCtxtCompile(c, reinterpret_cast<const xmlChar*>(expr.c_str()));
  if (impl->comp == nullptr) {
    throw ValueError("XPath expression " + shown +
                     " does not compile: " + last_error(c, "Invalid expression"));
  }
  return impl;
}

}  // namespace

Query Query::css(QueryContext& ctx, const std::string& selector) {
  const std::string expr = css_to_xpath(selector);
  return Query(compile(ctx, expr, "'" + expr + "'"), Style::kCss);
}

Query Query::xpath(QueryContext& ctx, const std::string& expression) {
  const std::string fast = fast_xpath(expression);
  if (fast != expression) {
    try {
      return Query(compile(ctx, fast, "'" + expression + "'"), Style::kXPath);
    } catch (const ValueError&) {
      // Reported as written, below.
    }
  }
  return Query(compile(ctx, expression, "'" + expression + "'"), Style::kXPath);
}

struct Page::Impl {
  htmlDocPtr doc = nullptr;
  Serializer serializer;
  ~Impl() { xmlFreeDoc(doc); }

  static void check_kind(const xmlNode* node) {
    if (node->type != XML_ELEMENT_NODE && node->type != XML_COMMENT_NODE &&
        node->type != XML_PI_NODE) {
      throw ValueError(std::string("XPath result is ") + node_kind(node) +
                       ", not an element: nothing can be read from it by \"attr\"");
    }
  }

  Json value(xmlNodePtr node, const std::string& attr, Style style) {
    const bool css = style == Style::kCss;
    check_kind(node);
    if (attr == "text") {
      std::string out;
      if (node->type != XML_ELEMENT_NODE) {
        if (node->content != nullptr) out = chars(node->content);
        return strip(out);
      }
      if (css) {
        for_each_text(node, [&](std::string_view t) { out += strip(t); });
        return out;
      }
      for_each_text(node, [&](std::string_view t) { out += t; });
      return strip(out);
    }
    if (attr == "outer_html") {
      std::string out;
      if (css) {
        serializer.append(doc, node, out);
      } else {
        serializer.append_with_tail(doc, node, out);
      }
      return out;
    }
    if (attr == "inner_html") {
      std::string out;
      if (node->type != XML_ELEMENT_NODE) return out;
      for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
        if (css) {
          serializer.append(doc, c, out);
        } else if (c->type == XML_ELEMENT_NODE || c->type == XML_COMMENT_NODE ||
                   c->type == XML_PI_NODE) {
          serializer.append_with_tail(doc, c, out);
        }
      }
      return out;
    }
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
  impl_->doc = build_document(html, name, ctx.impl().arena);
  // Document order numbers on the elements: XPath then sorts node sets by them instead of
  // walking sibling lists, which is quadratic on long lists.
  if (impl_->doc != nullptr) xmlXPathOrderDocElems(impl_->doc);
}

Page::~Page() = default;

namespace {

using XPathResult = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

// The query's result on the page (a CSS query from the document node, an XPath expression from
// the root element); null for a page without a root element.
XPathResult evaluate(xmlDocPtr doc, xmlXPathContextPtr c, const Query& query) {
  xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  if (root == nullptr) return nullptr;
  c->doc = doc;
  c->node = query.style() == Style::kCss ? reinterpret_cast<xmlNodePtr>(doc) : root;
  XPathResult result(xmlXPathCompiledEval(query.impl().comp, c));
  c->node = nullptr;
  c->doc = nullptr;
  if (!result) throw ValueError("XPath evaluation failed: " + last_error(c, "unknown error"));
  return result;
}

}  // namespace

std::vector<long> Page::positions(QueryContext& ctx, const Query& query) {
  std::vector<long> out;
  const XPathResult result = evaluate(impl_->doc, ctx.impl().ctxt, query);
  if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) return out;
  const xmlNodeSet* set = result->nodesetval;
  for (int i = 0; i < set->nodeNr; ++i) {
    const xmlNode* n = set->nodeTab[i];
    // Document order numbers are kept, negated and from 1, in the elements' content.
    if (n->type == XML_ELEMENT_NODE)
      out.push_back(-reinterpret_cast<std::ptrdiff_t>(n->content) - 1);
  }
  return out;
}

Json Page::select(QueryContext& ctx, const Query& query, const std::string& attr, bool multi) {
  Json values = Json::array();
  const XPathResult result = evaluate(impl_->doc, ctx.impl().ctxt, query);
  if (!result) {
    if (query.style() == Style::kXPath) throw ValueError("Document is empty");
    return multi ? values : Json(nullptr);
  }
  switch (result->type) {
    case XPATH_NODESET: {
      const xmlNodeSet* set = result->nodesetval;
      const int n = set != nullptr ? set->nodeNr : 0;
      if (multi) {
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
