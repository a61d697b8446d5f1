// gumbo builds the tree in the page's arena and the libxml2 nodes are made in the same arena,
// without recursion; the whole goes when the arena is reset (gumbo's own freeing would walk the
// tree recursively, and freeing node by node interleaves pages with what outlives them).
#include "gleanstack/parser/tree_builder.h"

#include <gumbo.h>
#include <libxml/HTMLtree.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/page_arena.h"

namespace gleanstack::parser::html {
namespace {

const xmlChar* xc(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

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

// gumbo reads control characters, U+0080 to U+009F and the noncharacters as U+FFFD, where the
// browser keeps them. They are handed to gumbo as stand-ins from plane 15 (private use, which
// gumbo keeps) and turned back in the tree. A page that holds plane 15 characters itself, or
// references to them, is read as gumbo reads it.

// What a scan of the page found.
struct Scan {
  bool plane15 = false;   // a plane 15 character or a numeric reference to one
  bool controls = false;  // a control character that serialising drops, or a reference to one
};

// The length of the character at `i` that gumbo would replace, with its code point; 0 for any
// other.
std::size_t replaced_at(std::string_view s, std::size_t i, char32_t& cp, Scan& scan) {
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto tail = [&](std::size_t k) { return at(k) >= 0x80 && at(k) <= 0xBF; };
  const unsigned c = at(0);
  if (c < 0x80) {
    if (c == 0x7F || (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F)) {
      scan.controls = scan.controls || c != 0x7F;
      cp = c;
      return 1;
    }
    if (c == '\f') scan.controls = true;
    if (c == '&' && at(1) == '#') {
      const bool hex = at(2) == 'x' || at(2) == 'X';
      std::uint64_t v = 0;
      for (std::size_t k = hex ? 3 : 2; v <= 0x10FFFF; ++k) {
        const unsigned d = at(k);
        if (d >= '0' && d <= '9') {
          v = v * (hex ? 16 : 10) + (d - '0');
        } else if (hex && ((d | 0x20) >= 'a' && (d | 0x20) <= 'f')) {
          v = v * 16 + ((d | 0x20) - 'a' + 10);
        } else {
          break;
        }
      }
      if (v >= 0xF0000 && v <= 0xFFFFF) scan.plane15 = true;
      if (dropped_control(v)) scan.controls = true;
    }
    return 0;
  }
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    cp = at(1);
    return 2;
  }
  if (c == 0xEF && tail(1) && tail(2)) {
    cp = 0xF000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || cp >= 0xFFFE ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && tail(1) && tail(2) && tail(3)) {
    cp = ((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    if (cp >= 0xF0000 && cp <= 0xFFFFF) scan.plane15 = true;
    return (cp & 0xFFFE) == 0xFFFE ? 4 : 0;
  }
  return 0;
}

char32_t stand_in(char32_t cp) {
  if (cp <= 0xFDEF) return 0xF0000 + cp;
  return 0xFFE00 + ((cp >> 16) << 1) + (cp & 1);  // U+nFFFE and U+nFFFF
}

char32_t stood_for(char32_t s) {
  const char32_t v = s - 0xF0000;
  if (v <= 0xFDEF) return v;
  const char32_t w = v - 0xFE00;
  return ((w >> 1) << 16) | 0xFFFE | (w & 1);
}

// `text` with the characters its stand-ins stand for.
std::string stood_for(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    append_utf8(out, cp >= 0xF0000 && cp <= 0xFFFFF ? stood_for(cp) : cp);
  }
  return out;
}

// `html` with stand-ins, or nothing when it needs none or cannot have them; `scan` says what
// the page holds.
std::optional<std::string> with_stand_ins(std::string_view html, Scan& scan) {
  bool any = false;
  char32_t cp = 0;
  // Sixteen bytes at a time past those where no such character, nor a reference, can start.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  for (std::size_t i = 0; i < html.size();) {
    if (i + 16 <= html.size()) {
      Bytes v;
      std::memcpy(&v, html.data() + i, 16);
      const Bytes control = (v < 0x20) & (v != 0) & (v != '\t') & (v != '\n') & (v != '\r');
      const Bytes hit = control | (v == 0x7F) | (v == '&') | (v == 0xC2) | (v >= 0xEF);
      std::uint64_t half[2];
      std::memcpy(half, &hit, 16);
      if ((half[0] | half[1]) == 0) {
        i += 16;
        continue;
      }
    }
    const std::size_t n = replaced_at(html, i, cp, scan);
    any = any || n > 0;
    i += n > 0 ? n : 1;
  }
  if (!any || scan.plane15) return std::nullopt;
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  for (std::size_t i = 0; i < html.size();) {
    const std::size_t n = replaced_at(html, i, cp, scan);
    if (n == 0) {
      out.push_back(html[i++]);
      continue;
    }
    append_utf8(out, stand_in(cp));
    i += n;
  }
  return out;
}

// gumbo drops a repeated attribute, as the browser does, but when no error is recorded (as here:
// recording them costs a copy of the open elements per error) and the repeat has no value, the
// next attribute's name is read onto the dropped one's ("title class=b" as "titleclass"), and
// may then be dropped in turn. Such a tag shows in what gumbo keeps of the source: an attribute
// name that is not its name as written, or source text between two attributes that is not white
// space. Its attributes are read again from its own text, with errors recorded; so is a whole
// page whose <html> or <body> took such attributes from a later tag.

bool tag_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/';
}

// Whether the attribute's name as written is as long as its name. A name read onto a dropped
// one is written as both names and what parts them, so it is longer.
bool written_as(const GumboAttribute& a) {
  std::size_t prefix = 0;
  switch (a.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XLINK:
      prefix = 6;  // "xlink:"
      break;
    case GUMBO_ATTR_NAMESPACE_XML:
      prefix = 4;  // "xml:"
      break;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      if (std::strcmp(a.name, "xmlns") != 0) prefix = 6;  // "xmlns:"
      break;
    case GUMBO_ATTR_NAMESPACE_NONE:
      break;
  }
  return a.original_name.length == prefix + std::strlen(a.name);
}

// Where the attribute's text ends in the source (after its value, if it has one).
const char* attribute_end(const GumboAttribute& a) {
  const char* name_end = a.original_name.data + a.original_name.length;
  const char* value_end = a.original_value.data + a.original_value.length;
  return value_end > name_end ? value_end : name_end;
}

enum class Attributes { kAsWritten, kReadTag, kReadPage };

// Whether only white space stands between `p` and the end of its tag, or `next`.
bool ends_tag_or_reaches(const char* p, const char* end, const char* next) {
  while (p < end && tag_space(*p)) ++p;
  return p == next || (p < end && *p == '>');
}

// `end`: the end of the text parsed.
Attributes check_attributes(const GumboElement& e, const char* end) {
  const GumboStringPiece& tag = e.original_tag;
  const char* tag_end = tag.data != nullptr ? tag.data + tag.length : nullptr;
  // After "<" and the tag's name.
  const char* cursor = tag.data;
  if (cursor != nullptr) {
    ++cursor;
    while (cursor < tag_end && !tag_space(*cursor) && *cursor != '>') ++cursor;
  }
  const GumboAttribute* later = nullptr;  // the last attribute taken from a later tag
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    const char* at = a->original_name.data;
    const bool own = tag.length > 0 && at >= tag.data && at < tag_end;
    if (!own) {
      // Between two attributes of a later tag only white space, or that tag's end.
      if (later != nullptr && !ends_tag_or_reaches(attribute_end(*later), end, at)) {
        return Attributes::kReadPage;
      }
      if (!written_as(*a)) return Attributes::kReadPage;
      later = a;
      continue;
    }
    if (!written_as(*a)) return Attributes::kReadTag;
    for (; cursor < at; ++cursor) {
      if (!tag_space(*cursor)) return Attributes::kReadTag;
    }
    cursor = attribute_end(*a);
  }
  if (later != nullptr && !ends_tag_or_reaches(attribute_end(*later), end, nullptr)) {
    return Attributes::kReadPage;
  }
  for (; cursor != nullptr && cursor < tag_end; ++cursor) {
    if (!tag_space(*cursor) && *cursor != '>') return Attributes::kReadTag;
  }
  return Attributes::kAsWritten;
}

// Asked to read the page again, with errors recorded.
struct ReadPageAgain {};

std::string describe(std::string_view page) {
  return page.empty() ? "a page without an address" : "page " + quoted_text(std::string(page));
}

// Copies gumbo's tree into libxml2 nodes allocated in the same arena; texts and attribute
// values are gumbo's own strings, which live as long as the arena.
class Converter {
 public:
  // `stand_ins`: the text parsed held stand-ins for characters that gumbo replaces. `checked`:
  // gumbo recorded errors, so it read repeated attributes right.
  Converter(PageArena& arena, xmlDocPtr doc, std::string_view text, bool stand_ins, bool checked)
      : arena_(arena),
        doc_(doc),
        text_end_(text.data() + text.size()),
        stand_ins_(stand_ins),
        checked_(checked) {
    tag_names_.fill(nullptr);
  }

  void run(const GumboNode* document) {
    build(document);
    read_tags_again();
  }

 private:
  void build(const GumboNode* document) {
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
        case GUMBO_NODE_COMMENT: {
          xmlNodePtr c = node(XML_COMMENT_NODE, xmlStringComment);
          c->content = const_cast<xmlChar*>(kept(n->v.text.text));
          append(parent, c);
          break;
        }
        case GUMBO_NODE_DOCUMENT:
          break;
      }
    }
  }

  template <typename T>
  T* zeroed() {
    void* p = arena_.allocate(sizeof(T));
    std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
  }

  xmlNodePtr node(xmlElementType type, const xmlChar* name) {
    auto* n = zeroed<xmlNode>();
    n->type = type;
    n->name = name;
    n->doc = doc_;
    return n;
  }

  // `s` with the characters its stand-ins stand for: itself when it holds none, else a copy.
  const xmlChar* kept(const char* s) {
    if (!stand_ins_ || std::strchr(s, '\xF3') == nullptr) return xc(s);
    return copy(stood_for(s));
  }

  // `s` itself when it is already in ASCII lower case and valid, else a copy in the arena.
  const xmlChar* name_in_arena(std::string_view s, std::string_view prefix = {}) {
    if (stand_ins_ && s.find('\xF3') != std::string_view::npos) {
      lower_name(stood_for(s), scratch_);
      scratch_.insert(0, prefix);
      return copy(scratch_);
    }
    bool plain = prefix.empty();
    for (std::size_t i = 0; plain && i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      plain = c != 0 && c < 0x80 && !(c >= 'A' && c <= 'Z');
    }
    if (plain && s.data()[s.size()] == 0) return xc(s.data());
    lower_name(s, scratch_);
    scratch_.insert(0, prefix);
    return copy(scratch_);
  }

  const xmlChar* copy(std::string_view s) {
    auto* out = static_cast<char*>(arena_.allocate(s.size() + 1));
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return xc(out);
  }

  const xmlChar* element_name(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) {
      const xmlChar*& known = tag_names_[e.tag];
      if (known == nullptr) known = name_in_arena(gumbo_normalized_tagname(e.tag));
      return known;
    }
    GumboStringPiece raw = e.original_tag;
    gumbo_tag_from_original_text(&raw);
    if (raw.data == nullptr || raw.length == 0) return xc("unknown");
    const std::string_view name(raw.data, raw.length);
    if (stand_ins_ && name.find('\xF3') != std::string_view::npos) {
      lower_name(stood_for(name), scratch_);
    } else {
      lower_name(name, scratch_);
    }
    return copy(scratch_);
  }

  const xmlChar* attribute_name(const GumboAttribute& a) {
    switch (a.attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK:
        return name_in_arena(a.name, "xlink:");
      case GUMBO_ATTR_NAMESPACE_XML:
        return name_in_arena(a.name, "xml:");
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        return name_in_arena(a.name, std::strcmp(a.name, "xmlns") != 0 ? "xmlns:" : "");
      case GUMBO_ATTR_NAMESPACE_NONE:
        break;
    }
    return name_in_arena(a.name);
  }

  void append(xmlNodePtr parent, xmlNodePtr n) {
    n->parent = parent;
    if (parent->last != nullptr) {
      parent->last->next = n;
      n->prev = parent->last;
    } else {
      parent->children = n;
    }
    parent->last = n;
  }

  xmlNodePtr element(xmlNodePtr parent, const GumboElement& e) {
    xmlNodePtr n = node(XML_ELEMENT_NODE, element_name(e));
    // Document order, as xmlXPathOrderDocElems numbers it: XPath then sorts node sets by it
    // instead of walking sibling lists, which is quadratic on long lists.
    n->content = reinterpret_cast<xmlChar*>(-static_cast<std::ptrdiff_t>(++elements_));
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) n->extra = kForeignElement;
    append(parent, n);
    if (!checked_ && e.attributes.length > 0) {
      switch (check_attributes(e, text_end_)) {
        case Attributes::kAsWritten:
          break;
        case Attributes::kReadTag:
          read_again_.emplace_back(n, &e);  // its attributes come once the tree is built
          return n;
        case Attributes::kReadPage:
          throw ReadPageAgain{};
      }
    }
    add_attributes(n, e.attributes);
    return n;
  }

  void add_attributes(xmlNodePtr n, const GumboVector& attributes) {
    xmlAttrPtr last = nullptr;
    for (unsigned i = 0; i < attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
      auto* attr = zeroed<xmlAttr>();
      attr->type = XML_ATTRIBUTE_NODE;
      attr->name = attribute_name(*a);
      attr->parent = n;
      attr->doc = doc_;
      if (a->value[0] != 0) {
        xmlNodePtr value = node(XML_TEXT_NODE, xmlStringText);
        value->content = const_cast<xmlChar*>(kept(a->value));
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

  // The attributes of the start tags to read again, read from their texts alone, all in one
  // document, with errors recorded. Each tag's name becomes one of the same namespace, so that
  // the same names are adjusted, and each element is closed at once.
  void read_tags_again() {
    if (read_again_.empty()) return;
    std::string text;
    for (const auto& [n, e] : read_again_) {
      const GumboStringPiece& tag = e->original_tag;
      std::size_t name_end = 1;
      while (name_end < tag.length && !tag_space(tag.data[name_end]) && tag.data[name_end] != '>') {
        ++name_end;
      }
      const char* name = e->tag_namespace == GUMBO_NAMESPACE_SVG      ? "svg"
                         : e->tag_namespace == GUMBO_NAMESPACE_MATHML ? "math"
                                                                      : "span";
      text += '<';
      text += name;
      text.append(tag.data + name_end, tag.length - name_end);
      text += "</";
      text += name;
      text += '>';
    }
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &PageArena::allocate_for;
    options.deallocator = &PageArena::release_for;
    options.userdata = &arena_;
    const GumboOutput* out = gumbo_parse_with_options(&options, text.data(), text.size());
    // html > head, body > the elements, one a tag
    std::vector<const GumboVector*> read;
    const GumboNode* html = out->root;
    for (unsigned i = 0; i < html->v.element.children.length; ++i) {
      const auto* body = static_cast<const GumboNode*>(html->v.element.children.data[i]);
      if (body->type != GUMBO_NODE_ELEMENT || body->v.element.tag != GUMBO_TAG_BODY) continue;
      for (unsigned k = 0; k < body->v.element.children.length; ++k) {
        const auto* c = static_cast<const GumboNode*>(body->v.element.children.data[k]);
        if (c->type == GUMBO_NODE_ELEMENT) read.push_back(&c->v.element.attributes);
      }
    }
    for (std::size_t i = 0; i < read_again_.size(); ++i) {
      const auto& [n, e] = read_again_[i];
      // Should the tags not come back one an element, each keeps what gumbo read.
      add_attributes(n, read.size() == read_again_.size() ? *read[i] : e->attributes);
    }
  }

  // Adjacent texts become one node, as in the browser's tree.
  void text(xmlNodePtr parent, const char* content) {
    xmlNodePtr last = parent->last;
    if (last != nullptr && last->type == XML_TEXT_NODE) {
      std::string joined(chars(last->content));
      joined += chars(kept(content));
      last->content = const_cast<xmlChar*>(copy(joined));
      return;
    }
    xmlNodePtr t = node(XML_TEXT_NODE, xmlStringText);
    t->content = const_cast<xmlChar*>(kept(content));
    append(parent, t);
  }

  static const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

  PageArena& arena_;
  xmlDocPtr doc_;
  const char* text_end_;
  bool stand_ins_;
  bool checked_;
  std::vector<std::pair<xmlNodePtr, const GumboElement*>> read_again_;
  std::array<const xmlChar*, GUMBO_TAG_LAST> tag_names_;
  std::string scratch_;
  std::size_t elements_ = 0;
};

}  // namespace

_xmlDoc* build_document(std::string_view html, std::string_view page, PageArena& arena) {
  arena.reset();
  if (blank(html)) return nullptr;
  if (html.size() >= UINT_MAX) {
    throw ValueError(describe(page) + ": its HTML (" + std::to_string(html.size()) +
                     " bytes) is larger than the 4 GiB that the tree builder reads");
  }
  try {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &PageArena::allocate_for;
    options.deallocator = &PageArena::release_for;
    options.userdata = &arena;
    Scan scan;
    const std::optional<std::string> stand_ins = with_stand_ins(html, scan);
    const std::string_view text = stand_ins ? std::string_view(*stand_ins) : html;
    for (bool checked : {false, true}) {
      options.max_errors = checked ? -1 : 0;
      const GumboOutput* out = gumbo_parse_with_options(&options, text.data(), text.size());
      auto* doc = static_cast<xmlDocPtr>(arena.allocate(sizeof(xmlDoc)));
      std::memset(doc, 0, sizeof(xmlDoc));
      doc->type = XML_HTML_DOCUMENT_NODE;
      doc->doc = doc;
      doc->standalone = 1;
      doc->charset = XML_CHAR_ENCODING_UTF8;
      doc->properties = XML_DOC_HTML | XML_DOC_USERBUILT;
      if (scan.controls) doc->_private = doc;
      try {
        Converter(arena, doc, text, stand_ins.has_value(), checked).run(out->document);
      } catch (const ReadPageAgain&) {
        continue;
      }
      return doc;
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    arena.reset();
    throw RuntimeError(describe(page) + ": not enough memory to build its tree from " +
                       std::to_string(html.size()) + " bytes of HTML");
  }
}

bool may_hold_controls(const _xmlDoc* doc) { return doc != nullptr && doc->_private != nullptr; }

}  // namespace gleanstack::parser::html
