/*
 * Writes tree nodes back to HTML text by walking the tree with parent and sibling links instead of
 * recursion. The walk emits start tags on the way down and end tags on the way up, and asks for
 * each element's first child through one function, so that a template's contents take the place of
 * its children. The tree holds names in lower case, so two sorted tables restore the mixed case of
 * SVG names as tags are written. Output is only appended to the caller's string, and the tree is
 * not changed.
 */
#include "gleanstack/parser/html_serializer.h"

#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/tree_builder.h"

namespace gleanstack::parser::html {
namespace {

using Names = std::pair<std::string_view, std::string_view>;  // lower case, own case

// The tree builder's case adjustments of SVG element names, sorted by their lower-case form.
constexpr std::array<Names, 37> kSvgElements = {{
    {"altglyph", "altGlyph"},
    {"altglyphdef", "altGlyphDef"},
    {"altglyphitem", "altGlyphItem"},
    {"animatecolor", "animateColor"},
    {"animatemotion", "animateMotion"},
    {"animatetransform", "animateTransform"},
    {"clippath", "clipPath"},
    {"feblend", "feBlend"},
    {"fecolormatrix", "feColorMatrix"},
    {"fecomponenttransfer", "feComponentTransfer"},
    {"fecomposite", "feComposite"},
    {"feconvolvematrix", "feConvolveMatrix"},
    {"fediffuselighting", "feDiffuseLighting"},
    {"fedisplacementmap", "feDisplacementMap"},
    {"fedistantlight", "feDistantLight"},
    {"fedropshadow", "feDropShadow"},
    {"feflood", "feFlood"},
    {"fefunca", "feFuncA"},
    {"fefuncb", "feFuncB"},
    {"fefuncg", "feFuncG"},
    {"fefuncr", "feFuncR"},
    {"fegaussianblur", "feGaussianBlur"},
    {"feimage", "feImage"},
    {"femerge", "feMerge"},
    {"femergenode", "feMergeNode"},
    {"femorphology", "feMorphology"},
    {"feoffset", "feOffset"},
    {"fepointlight", "fePointLight"},
    {"fespecularlighting", "feSpecularLighting"},
    {"fespotlight", "feSpotLight"},
    {"fetile", "feTile"},
    {"feturbulence", "feTurbulence"},
    {"foreignobject", "foreignObject"},
    {"glyphref", "glyphRef"},
    {"lineargradient", "linearGradient"},
    {"radialgradient", "radialGradient"},
    {"textpath", "textPath"},
}};

// The same for the attributes of SVG elements.
constexpr std::array<Names, 58> kSvgAttributes = {{
    {"attributename", "attributeName"},
    {"attributetype", "attributeType"},
    {"basefrequency", "baseFrequency"},
    {"baseprofile", "baseProfile"},
    {"calcmode", "calcMode"},
    {"clippathunits", "clipPathUnits"},
    {"diffuseconstant", "diffuseConstant"},
    {"edgemode", "edgeMode"},
    {"filterunits", "filterUnits"},
    {"glyphref", "glyphRef"},
    {"gradienttransform", "gradientTransform"},
    {"gradientunits", "gradientUnits"},
    {"kernelmatrix", "kernelMatrix"},
    {"kernelunitlength", "kernelUnitLength"},
    {"keypoints", "keyPoints"},
    {"keysplines", "keySplines"},
    {"keytimes", "keyTimes"},
    {"lengthadjust", "lengthAdjust"},
    {"limitingconeangle", "limitingConeAngle"},
    {"markerheight", "markerHeight"},
    {"markerunits", "markerUnits"},
    {"markerwidth", "markerWidth"},
    {"maskcontentunits", "maskContentUnits"},
    {"maskunits", "maskUnits"},
    {"numoctaves", "numOctaves"},
    {"pathlength", "pathLength"},
    {"patterncontentunits", "patternContentUnits"},
    {"patterntransform", "patternTransform"},
    {"patternunits", "patternUnits"},
    {"pointsatx", "pointsAtX"},
    {"pointsaty", "pointsAtY"},
    {"pointsatz", "pointsAtZ"},
    {"preservealpha", "preserveAlpha"},
    {"preserveaspectratio", "preserveAspectRatio"},
    {"primitiveunits", "primitiveUnits"},
    {"refx", "refX"},
    {"refy", "refY"},
    {"repeatcount", "repeatCount"},
    {"repeatdur", "repeatDur"},
    {"requiredextensions", "requiredExtensions"},
    {"requiredfeatures", "requiredFeatures"},
    {"specularconstant", "specularConstant"},
    {"specularexponent", "specularExponent"},
    {"spreadmethod", "spreadMethod"},
    {"startoffset", "startOffset"},
    {"stddeviation", "stdDeviation"},
    {"stitchtiles", "stitchTiles"},
    {"surfacescale", "surfaceScale"},
    {"systemlanguage", "systemLanguage"},
    {"tablevalues", "tableValues"},
    {"targetx", "targetX"},
    {"targety", "targetY"},
    {"textlength", "textLength"},
    {"viewbox", "viewBox"},
    {"viewtarget", "viewTarget"},
    {"xchannelselector", "xChannelSelector"},
    {"ychannelselector", "yChannelSelector"},
    {"zoomandpan", "zoomAndPan"},
}};

// Strict order, so a duplicate key fails as well as a misplaced one.
template <std::size_t N>
constexpr bool sorted(const std::array<Names, N>& table) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!(table[i - 1].first < table[i].first)) return false;
  }
  return true;
}
// The binary search in own_case depends on this order; an entry added in the wrong place stops the
// build instead of making lookups miss.
static_assert(sorted(kSvgElements) && sorted(kSvgAttributes));

// `name` in its own case by `table`, or as it is.
template <std::size_t N>
std::string_view own_case(const std::array<Names, N>& table, std::string_view name) {
  // Finds the first entry not less than the name, which still has to be compared: "viewbox" lands
  // on its own entry and gives "viewBox", while "width" lands on a later key or the end and is
  // returned unchanged.
  const auto* it = std::lower_bound(table.begin(), table.end(), name,
                                    [](const Names& e, std::string_view n) { return e.first < n; });
  return it != table.end() && it->first == name ? it->second : name;
}

// The view points into the tree and ends at the first NUL. A null pointer reads as empty text, so
// callers need no check of their own.
std::string_view text_of(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// The namespace mark is zero for HTML elements; SVG and MathML elements carry other values.
bool is_html(const xmlNode* n) { return n->extra == 0; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// HTML elements written without an end tag and without their children.
bool is_void(const xmlNode* n) {
  // The names below are void only in HTML: an SVG or MathML element called "link" still gets its
  // children and an end tag.
  if (!is_html(n)) return false;
  return one_of(text_of(n->name),
                {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                 "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// HTML elements whose texts are written as they are (noscript is one only with scripting on,
// and the tree is built with scripting off).
bool is_raw_text(const xmlNode* n) {
  // The null test matters because callers pass a node's parent, which may be missing. A template's
  // contents hang under a fragment, not an element, so texts directly inside it are escaped.
  if (n == nullptr || n->type != XML_ELEMENT_NODE || !is_html(n)) return false;
  return one_of(text_of(n->name),
                {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// The bytes that start an escape: in texts "&", "<", ">" and the first byte of U+00A0 (kText),
// in attribute values also '"' (kAttribute).
enum : unsigned char { kText = 1, kAttribute = 2 };
// Built at compile time and indexed by byte, so ordinary characters cost one lookup. 0xC2 is
// marked only as a possible start: U+00A0 is the bytes C2 A0, but other characters begin with C2
// too.
constexpr std::array<unsigned char, 256> kEscapes = [] {
  std::array<unsigned char, 256> t{};
  t['&'] = t['<'] = t['>'] = t[0xC2] = kText | kAttribute;
  t['"'] = kAttribute;
  return t;
}();

// Copies unescaped stretches whole: `run` marks where the pending stretch begins and `p` where the
// scan stands. For "a&b" it appends "a", then the entity, moves `run` to "b", and appends that at
// the end.
void append_escaped(std::string_view s, unsigned char mode, std::string& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while (p != end) {
    if ((kEscapes[static_cast<unsigned char>(*p)] & mode) == 0) {
      ++p;
      continue;
    }
    const char* entity;
    std::size_t taken = 1;
    switch (*p) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      default:  // 0xC2: U+00A0 when followed by 0xA0
        // Another character, such as U+00A9 (C2 A9), or a C2 at the very end. Only `p` moves, so
        // the byte stays in the pending stretch and is copied as it is; the end test comes first
        // to keep p[1] inside the text.
        if (p + 1 == end || static_cast<unsigned char>(p[1]) != 0xA0) {
          ++p;
          continue;
        }
        entity = "&nbsp;";
        taken = 2;
        break;
    }
    // The pending stretch has to go out before the entity to keep the characters in order.
    out.append(run, static_cast<std::size_t>(p - run));
    out.append(entity);
    p += taken;
    run = p;
  }
  // Covers the whole text when nothing needed an escape, and appends nothing when the text ended
  // with an escaped character.
  out.append(run, static_cast<std::size_t>(end - run));
}

// MathML and HTML element names are written as the tree stores them; only SVG has adjusted element
// names. Start and end tags both come through here, so they agree.
std::string_view element_name(const xmlNode* n) {
  const std::string_view name = text_of(n->name);
  return n->extra == kSvgElement ? own_case(kSvgElements, name) : name;
}

void start_tag(const xmlNode* n, std::string& out) {
  out.push_back('<');
  out.append(element_name(n));
  for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
    std::string_view name = text_of(a->name);
    // Attribute names are adjusted by the element's namespace, so "viewbox" on an HTML element
    // stays in lower case.
    if (n->extra == kSvgElement) {
      name = own_case(kSvgAttributes, name);
    } else if (n->extra == kMathmlElement && name == "definitionurl") {
      name = "definitionURL";
    }
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    // libxml2 keeps an attribute's value as a list of child nodes. An attribute with no value has
    // none and is written as name="".
    for (const xmlNode* v = a->children; v != nullptr; v = v->next) {
      append_escaped(text_of(v->content), kAttribute, out);
    }
    out.push_back('"');
  }
  out.push_back('>');
}

void end_tag(const xmlNode* n, std::string& out) {
  out.append("</");
  out.append(element_name(n));
  out.push_back('>');
}

}  // namespace

const xmlNode* first_serialised_child(const xmlNode* node) {
  if (node == nullptr) return nullptr;
  // A template with empty contents answers null here, even if the template node itself has
  // children.
  if (const xmlNode* contents = template_contents(node)) return contents->children;
  return node->type == XML_ELEMENT_NODE ? node->children : nullptr;
}

// `first` tells the two halves of the loop apart: set, the walk goes down to it; null, the node is
// finished and the inner loop looks for what follows. For "<p>a<br></p>" that is the start tag,
// the text, the void tag, then one climb that writes the end tag of p.
void append_outer_html(const xmlNode* top, std::string& out) {
  const xmlNode* n = top;
  for (;;) {
    const xmlNode* first = nullptr;
    switch (n->type) {
      case XML_ELEMENT_NODE:
        start_tag(n, out);
        // Leaving `first` null skips both the children and the end tag.
        if (is_void(n)) break;
        first = first_serialised_child(n);
        // A childless element is closed at once, because the climb below closes only elements that
        // it leaves through a child.
        if (first == nullptr) end_tag(n, out);
        break;
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (is_raw_text(n->parent)) {
          out.append(text_of(n->content));
        } else {
          append_escaped(text_of(n->content), kText, out);
        }
        break;
      case XML_COMMENT_NODE:
        out.append("<!--");
        out.append(text_of(n->content));
        out.append("-->");
        break;
      default:
        break;
    }
    if (first != nullptr) {
      n = first;
      continue;
    }
    // The next node after n's subtree: its next sibling, or, after the end tags of the elements
    // that it ends, theirs.
    for (;;) {
      // Tested before the sibling link, so that the walk never runs on into the siblings of `top`.
      // It is tested again after each climb, when the end tag of `top` has just been written.
      if (n == top) return;
      if (n->next != nullptr) {
        n = n->next;
        break;
      }
      // n lies below `top` here, so it has a parent.
      n = n->parent;
      if (n->type == XML_DOCUMENT_FRAG_NODE) n = n->parent;  // a template's contents: the template
      end_tag(n, out);
    }
  }
}

// Each child is a walk of its own, which ends at that child, so the loop alone moves between
// siblings.
void append_inner_html(const xmlNode* node, std::string& out) {
  for (const xmlNode* c = first_serialised_child(node); c != nullptr; c = c->next) {
    append_outer_html(c, out);
  }
}

}  // namespace gleanstack::parser::html
