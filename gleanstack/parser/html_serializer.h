// Nodes of a page tree (build_document) written as HTML, as a browser's outerHTML and innerHTML
// write them: the HTML standard's serialisation of fragments.
#pragma once

#include <string>

struct _xmlNode;

namespace gleanstack::parser::html {

// Appends `node` to `out`: an element with its start tag, its children and its end tag (none for
// the HTML void elements, whose children are skipped), a template with its contents, a text
// escaped ("&", "<", ">" and U+00A0; as it is inside HTML raw-text elements), a comment inside
// "<!--" and "-->". Attribute values are double-quoted and escaped ("&", "<", ">", '"' and
// U+00A0). SVG and MathML names are written in their own case ("foreignObject", "viewBox"). Every
// other character is written as it is. Nothing recurses: depth costs no stack.
void append_outer_html(const _xmlNode* node, std::string& out);

// Appends the serialisation of each of the node's children (a template's contents stand for its
// children), in order.
void append_inner_html(const _xmlNode* node, std::string& out);

// The first of the children that append_inner_html writes: of a template, the first node of its
// contents; null when there are none.
const _xmlNode* first_serialised_child(const _xmlNode* node);

}  // namespace gleanstack::parser::html
