// gumbo builds the tree in an arena that goes as a whole (its own freeing walks the tree
// recursively); the tree is then copied into libxml2 nodes without recursion.
#include "gleanstack/parser/tree_builder.h"

#include <gumbo.h>
#include <libxml/HTMLtree.h>
#include <libxml/dict.h>
#include <libxml/tree.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/css_xpath.h"
#include "gleanstack/parser/page_arena.h"

namespace gleanstack::parser::html {
namespace {

const xmlChar* xc(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

template <typename T>
T* check(T* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

bool blank(std::string_view html) {
  const std::size_t first = html.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(html[first]) < 0x80) return false;
  return strip(html.substr(first)).empty();
}

// A name as the tokenizer makes it: ASCII lower case, NUL and invalid UTF-8 as U+FFFD.
void lower_name(std::string_view raw, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[pos]);
    if (c >= 0x80) {
      append_utf8(out, next_code_point(raw, pos));
      continue;
    }
    ++pos;
    if (c == 0) {
      append_utf8(out, 0xFFFD);
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
  }
}

std::string describe(std::string_view page) {
  return page.empty() ? "a page without an address" : "page " + quoted_text(std::string(page));
}

struct DocFree {
  void operator()(xmlDocPtr d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

class Converter {
 public:
  explicit Converter(xmlDocPtr doc) : doc_(doc) { tag_names_.fill(nullptr); }

  void run(const GumboNode* document) {
    struct Frame {
      const GumboVector* children;
      unsigned next;
      xmlNodePtr parent;
    };
    std::vector<Frame> stack;
    stack.push_back({&document->v.document.children, 0, reinterpret_cast<xmlNodePtr>(doc_)});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.children->length) {
        stack.pop_back();
        continue;
      }
      const auto* n = static_cast<const GumboNode*>(top.children->data[top.next++]);
      xmlNodePtr parent = top.parent;
      switch (n->type) {
        case GUMBO_NODE_ELEMENT: {
          xmlNodePtr e = element(parent, n->v.element);
          if (n->v.element.children.length > 0) stack.push_back({&n->v.element.children, 0, e});
          break;
        }
        case GUMBO_NODE_TEMPLATE:
          element(parent, n->v.element);
          break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          text(parent, n->v.text.text);
          break;
        case GUMBO_NODE_COMMENT:
          append(parent, check(xmlNewDocComment(doc_, xc(n->v.text.text))));
          break;
        case GUMBO_NODE_DOCUMENT:
          break;
      }
    }
  }

 private:
  const xmlChar* intern(std::string_view s) {
    if (s.size() > INT_MAX) throw std::bad_alloc();
    return check(xmlDictLookup(doc_->dict, xc(s.data()), static_cast<int>(s.size())));
  }

  const xmlChar* element_name(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) {
      const xmlChar*& known = tag_names_[e.tag];
      if (known == nullptr) {
        lower_name(gumbo_normalized_tagname(e.tag), scratch_);
        known = intern(scratch_);
      }
      return known;
    }
    GumboStringPiece raw = e.original_tag;
    gumbo_tag_from_original_text(&raw);
    lower_name(std::string_view(raw.data != nullptr ? raw.data : "", raw.length), scratch_);
    if (scratch_.empty()) scratch_ = "unknown";
    return intern(scratch_);
  }

  const xmlChar* attribute_name(const GumboAttribute& a) {
    scratch_.clear();
    switch (a.attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK:
        scratch_ = "xlink:";
        break;
      case GUMBO_ATTR_NAMESPACE_XML:
        scratch_ = "xml:";
        break;
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        if (std::strcmp(a.name, "xmlns") != 0) scratch_ = "xmlns:";
        break;
      case GUMBO_ATTR_NAMESPACE_NONE:
        break;
    }
    std::string name;
    lower_name(a.name, name);
    scratch_ += name;
    return intern(scratch_);
  }

  void append(xmlNodePtr parent, xmlNodePtr node) {
    node->parent = parent;
    node->doc = doc_;
    if (parent->last != nullptr) {
      parent->last->next = node;
      node->prev = parent->last;
    } else {
      parent->children = node;
    }
    parent->last = node;
  }

  xmlNodePtr element(xmlNodePtr parent, const GumboElement& e) {
    xmlNodePtr node =
        check(xmlNewDocNodeEatName(doc_, nullptr, const_cast<xmlChar*>(element_name(e)), nullptr));
    append(parent, node);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) node->extra = kForeignElement;
    xmlAttrPtr last = nullptr;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      auto* attr = static_cast<xmlAttrPtr>(check(xmlMalloc(sizeof(xmlAttr))));
      std::memset(attr, 0, sizeof(xmlAttr));
      attr->type = XML_ATTRIBUTE_NODE;
      attr->parent = node;
      attr->doc = doc_;
      if (last != nullptr) {
        last->next = attr;
        attr->prev = last;
      } else {
        node->properties = attr;
      }
      last = attr;
      attr->name = attribute_name(*a);
      if (a->value[0] != 0) {
        xmlNodePtr value = check(xmlNewDocText(doc_, xc(a->value)));
        value->parent = reinterpret_cast<xmlNodePtr>(attr);
        attr->children = attr->last = value;
      }
    }
    return node;
  }

  // Adjacent texts become one node, as in the browser's tree.
  void text(xmlNodePtr parent, const char* content) {
    const std::size_t len = std::strlen(content);
    if (len > INT_MAX) throw std::bad_alloc();
    xmlNodePtr last = parent->last;
    if (last != nullptr && last->type == XML_TEXT_NODE) {
      xmlNodeAddContentLen(last, xc(content), static_cast<int>(len));
      return;
    }
    append(parent, check(xmlNewDocTextLen(doc_, xc(content), static_cast<int>(len))));
  }

  xmlDocPtr doc_;
  std::array<const xmlChar*, GUMBO_TAG_LAST> tag_names_;
  std::string scratch_;
};

}  // namespace

_xmlDoc* build_document(std::string_view html, std::string_view page, PageArena& arena) {
  if (blank(html)) return nullptr;
  if (html.size() >= UINT_MAX) {
    throw ValueError(describe(page) + ": its HTML (" + std::to_string(html.size()) +
                     " bytes) is larger than the 4 GiB that the tree builder reads");
  }
  struct Reset {
    PageArena& arena;
    ~Reset() { arena.reset(); }
  } reset{arena};
  try {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &PageArena::allocate_for;
    options.deallocator = &PageArena::release_for;
    options.userdata = &arena;
    options.max_errors = 0;
    const GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    DocPtr doc(check(htmlNewDocNoDtD(nullptr, nullptr)));
    doc->dict = check(xmlDictCreate());
    Converter(doc.get()).run(out->document);
    return doc.release();
  } catch (const std::bad_alloc&) {
    throw RuntimeError(describe(page) + ": not enough memory to build its tree from " +
                       std::to_string(html.size()) + " bytes of HTML");
  }
}

}  // namespace gleanstack::parser::html
