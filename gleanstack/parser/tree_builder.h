// A page's HTML read into a libxml2 document by the HTML5 tree-construction rules (html5ever),
// so that XPath and CSS rules see the tree a browser builds.
#pragma once

#include <cstdint>
#include <string_view>

struct _xmlDoc;

namespace gleanstack::parser::html {

class PageArena;

// The document of `html`, or null for a text that is empty or all white space. Element and
// attribute names are in ASCII lower case and in no namespace, as the HTML parser of libxml2
// stores them (an attribute's prefix, "xlink:" and the like, stays in its name); SVG and MathML
// elements carry kForeignElement (css_select.h) in xmlNode::extra. Each maximal ill-formed UTF-8
// sequence becomes one U+FFFD; control characters and noncharacters are kept, as the browser
// keeps them; adjacent texts are one text node; nothing is cut for depth or size. A template's
// contents stay out of the tree, as they stay out of the browser's document. `page` names the
// page in the error raised when memory runs out, when the tree builder fails, or when the text is
// larger than the tree builder reads (4 GiB). `arena` serves the parse, is reset when it starts
// and holds the result, which goes with the arena's next reset (not with xmlFreeDoc).
_xmlDoc* build_document(std::string_view html, std::string_view page, PageArena& arena);

// Whether the code point is a control character that the HTML serialiser of libxml2 drops from
// texts and attribute values: U+0001 to U+001F but tab, line feed and carriage return.
constexpr bool dropped_control(std::uint64_t cp) {
  return cp >= 0x01 && cp <= 0x1F && cp != '\t' && cp != '\n' && cp != '\r';
}

// Whether texts or attribute values of a document that build_document made may hold such
// control characters.
bool may_hold_controls(const _xmlDoc* doc);

}  // namespace gleanstack::parser::html
