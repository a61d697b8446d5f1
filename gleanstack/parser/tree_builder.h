// A page's HTML read into a libxml2 document by the HTML5 tree-construction rules (html5ever),
// so that XPath and CSS rules see the tree a browser builds.
#pragma once

#include <string_view>

struct _xmlDoc;
struct _xmlNode;

namespace gleanstack::parser::html {

class PageArena;

// The document of `html`, or null for a text that is empty or all white space. Element and
// attribute names are in ASCII lower case and in no namespace, as the HTML parser of libxml2
// stores them (an attribute's prefix, "xlink:" and the like, stays in its name); SVG and MathML
// elements carry kSvgElement or kMathmlElement (css_select.h) in xmlNode::extra. Each maximal
// ill-formed UTF-8 sequence becomes one U+FFFD; control characters and noncharacters are kept, as
// the browser keeps them; adjacent texts are one text node; nothing is cut for depth or size. A
// template's contents stay out of the tree, as they stay out of the browser's document: they hang
// beside it (template_contents). `page` names the page in the error raised when memory runs out,
// when the tree builder fails, or when the text is larger than the tree builder reads (4 GiB).
// `arena` serves the parse, is reset when it starts and holds the result, which goes with the
// arena's next reset (not with xmlFreeDoc).
_xmlDoc* build_document(std::string_view html, std::string_view page, PageArena& arena);

// The contents of a template element of such a document: a document fragment whose parent is the
// template and which no walk of the tree reaches. Null for other nodes and for empty contents.
const _xmlNode* template_contents(const _xmlNode* node);

}  // namespace gleanstack::parser::html
