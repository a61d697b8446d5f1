// html5ever builds the tree (flat_sink); its nodes, in document order after their parents, become
// libxml2 nodes allocated in the page's arena, without recursion.
#include "gleanstack/parser/tree_builder.h"

#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/flat_sink/flat_sink.h"
#include "gleanstack/parser/page_arena.h"

namespace gleanstack::parser::html {
namespace {

// run() stores the flat tree's foreign mark in xmlNode::extra without translating it, so both sets
// of constants must agree.
static_assert(GS_FLAT_SVG == kSvgElement && GS_FLAT_MATHML == kMathmlElement);

bool blank(std::string_view html) {
  // A first byte below 0x80 settles the answer without a copy; a higher one may belong to a wider
  // space character, which is left to strip().
  const std::size_t first = html.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(html[first]) < 0x80) return false;
  return strip(html.substr(first)).empty();
}

std::string describe(std::string_view page) {
  return page.empty() ? "a page without an address" : "page " + quoted_text(std::string(page));
}

// The tree html5ever built, released with it.
class FlatTree {
 public:
  // A constructor that throws gets no destructor call, so the failure path frees the tree itself,
  // after copying the message out.
  FlatTree(std::string_view html, std::string_view page) {
    if (gs_flat_tree_parse(html.data(), html.size(), &tree_) != 0) {
      const std::string why(tree_.error, tree_.error_length);
      gs_flat_tree_free(tree_.owner);
      throw RuntimeError(describe(page) + ": the HTML tree builder failed: " + why);
    }
  }
  ~FlatTree() { gs_flat_tree_free(tree_.owner); }
  FlatTree(const FlatTree&) = delete;
  FlatTree& operator=(const FlatTree&) = delete;

  const GsFlatTree& operator*() const { return tree_; }
  const GsFlatTree* operator->() const { return &tree_; }

 private:
  GsFlatTree tree_{};
};

// Makes the libxml2 nodes of a flat tree in the arena.
class Converter {
 public:
  Converter(PageArena& arena, xmlDocPtr doc) : arena_(arena), doc_(doc) {}

  void run(const GsFlatTree& tree) {
    // Each entry of the name table is copied once; the elements and attributes that use it share
    // the pointer.
    names_.resize(tree.name_count);
    for (std::size_t i = 0; i < tree.name_count; ++i) {
      names_[i] = copy(tree.names[i].data, tree.names[i].length);
    }
    // Indexed like tree.nodes. Parents come before their children, so made[f.parent] is filled by
    // the time a child needs it.
    std::vector<xmlNodePtr> made(tree.node_count);
    std::vector<bool> beside(tree.node_count);  // in template contents
    std::size_t elements = 0;
    for (std::size_t i = 0; i < tree.node_count; ++i) {
      const GsFlatNode& f = tree.nodes[i];
      xmlNodePtr parent =
          f.parent == GS_FLAT_NONE ? reinterpret_cast<xmlNodePtr>(doc_) : made[f.parent];
      // The mark passes from parent to child, so everything below a contents fragment stays out of
      // the numbering, at any depth.
      beside[i] = f.parent != GS_FLAT_NONE && beside[f.parent];
      xmlNodePtr n;
      switch (f.kind) {
        case GS_FLAT_CONTENTS:
          // Beside the tree: the template points to it, it points back, nothing else sees it.
          n = node(XML_DOCUMENT_FRAG_NODE, nullptr);
          n->parent = parent;
          parent->_private = n;
          made[i] = n;
          beside[i] = true;
          // Leaving before append() keeps the fragment out of the template's child list, while its
          // own children still attach to it through made[i].
          continue;
        case GS_FLAT_ELEMENT:
          n = node(XML_ELEMENT_NODE, names_[f.name]);
          // Document order, as xmlXPathOrderDocElems numbers it: XPath then sorts node sets by
          // it instead of walking sibling lists, which is quadratic on long lists. Elements of
          // template contents are in no document order.
          if (!beside[i]) {
            // The count goes into the pointer field as a negative number: the first three elements
            // hold -1, -2 and -3. It is no address, so an element's content must not be read or
            // freed as text.
            n->content = reinterpret_cast<xmlChar*>(-static_cast<std::ptrdiff_t>(++elements));
          }
          n->extra = f.foreign;
          add_attributes(n, tree.attributes + f.first_attribute, f.attributes);
          break;
        case GS_FLAT_TEXT:
          n = node(XML_TEXT_NODE, xmlStringText);
          n->content = copy(f.data, f.length);
          break;
        default:
          n = node(XML_COMMENT_NODE, xmlStringComment);
          n->content = copy(f.data, f.length);
          break;
      }
      append(parent, n);
      made[i] = n;
    }
  }

 private:
  // The zeroing matters: append() tests for null links, and template_contents() takes a null
  // _private to mean no contents.
  xmlNodePtr node(xmlElementType type, const xmlChar* name) {
    void* p = arena_.allocate(sizeof(xmlNode));
    std::memset(p, 0, sizeof(xmlNode));
    auto* n = static_cast<xmlNodePtr>(p);
    n->type = type;
    n->name = name;
    n->doc = doc_;
    return n;
  }

  xmlChar* copy(const char* s, std::size_t length) {
    auto* out = static_cast<char*>(arena_.allocate(length + 1));
    // An empty string may come with a null pointer, which memcpy does not accept even for zero
    // bytes; the terminator is written either way.
    if (length > 0) std::memcpy(out, s, length);
    out[length] = 0;
    return reinterpret_cast<xmlChar*>(out);
  }

  // The parent may be the document cast to a node. That works because xmlDoc and xmlNode begin
  // with the same fields, children and last among them.
  static void append(xmlNodePtr parent, xmlNodePtr n) {
    n->parent = parent;
    if (parent->last != nullptr) {
      parent->last->next = n;
      n->prev = parent->last;
    } else {
      parent->children = n;
    }
    parent->last = n;
  }

  void add_attributes(xmlNodePtr n, const GsFlatAttribute* attributes, std::size_t count) {
    xmlAttrPtr last = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
      const GsFlatAttribute& a = attributes[i];
      auto* attr = static_cast<xmlAttrPtr>(arena_.allocate(sizeof(xmlAttr)));
      std::memset(attr, 0, sizeof(xmlAttr));
      attr->type = XML_ATTRIBUTE_NODE;
      attr->name = names_[a.name];
      attr->parent = n;
      attr->doc = doc_;
      // A value of length zero gets no text node, so attr->children stays null.
      if (a.length > 0) {
        xmlNodePtr value = node(XML_TEXT_NODE, xmlStringText);
        value->content = copy(a.value, a.length);
        value->parent = reinterpret_cast<xmlNodePtr>(attr);
        attr->children = attr->last = value;
      }
      if (last != nullptr) {
        last->next = attr;
        attr->prev = last;
      } else {
        n->properties = attr;
      }
      last = attr;
    }
  }

  PageArena& arena_;
  xmlDocPtr doc_;
  std::vector<const xmlChar*> names_;
};

xmlDocPtr new_document(PageArena& arena) {
  auto* doc = static_cast<xmlDocPtr>(arena.allocate(sizeof(xmlDoc)));
  std::memset(doc, 0, sizeof(xmlDoc));
  doc->type = XML_HTML_DOCUMENT_NODE;
  doc->doc = doc;
  doc->standalone = 1;
  doc->charset = XML_CHAR_ENCODING_UTF8;
  doc->properties = XML_DOC_HTML | XML_DOC_USERBUILT;
  return doc;
}

}  // namespace

_xmlDoc* build_document(std::string_view html, std::string_view page, PageArena& arena) {
  // Every earlier document in this arena ends here, even when the page proves blank and the answer
  // is null.
  arena.reset();
  if (blank(html)) return nullptr;
  if (html.size() >= UINT_MAX) {
    throw ValueError(describe(page) + ": its HTML (" + std::to_string(html.size()) +
                     " bytes) is larger than the 4 GiB that the tree builder reads");
  }
  try {
    // The flat tree is released when this block ends, so each name, value and text that the
    // document keeps has to be copied into the arena first.
    const FlatTree tree(html, page);
    xmlDocPtr doc = new_document(arena);
    Converter converter(arena, doc);
    converter.run(*tree);
    return doc;
  } catch (const std::bad_alloc&) {
    // Unwinding has already released the flat tree; the reset then drops the half-built document.
    // The RuntimeError that FlatTree throws is not caught here and passes through.
    arena.reset();
    throw RuntimeError(describe(page) + ": not enough memory to build its tree from " +
                       std::to_string(html.size()) + " bytes of HTML");
  }
}

const _xmlNode* template_contents(const _xmlNode* node) {
  // run() sets _private only on the parent of a contents node, so an ordinary element answers
  // null.
  if (node == nullptr || node->type != XML_ELEMENT_NODE) return nullptr;
  return static_cast<const xmlNode*>(node->_private);
}

}  // namespace gleanstack::parser::html
