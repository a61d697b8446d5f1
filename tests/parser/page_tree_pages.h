// Hostile generated pages, and the page tree written out as one text, the same way for our
// libxml2 tree and for the browser's DOM (by kBrowserTreeScript).
#pragma once

#include <libxml/tree.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gleanstack/parser/css_select.h"

namespace gleanstack::parser::testing {

// Names and the foreign mark, attributes in order, texts and comments, in document order:
// <name (foreign) attr="value">children</>, [text], <!--comment-->. Characters below U+0020, '\'
// and '"' are written as \xx; names are in ASCII lower case; adjacent texts are one.
inline std::string dump_tree(const xmlDoc* doc) {
  std::string out;
  auto chars = [&](const xmlChar* s) {
    for (const xmlChar* c = s; c != nullptr && *c != 0; ++c) {
      if (*c < 0x20 || *c == '\\' || *c == '"') {
        static constexpr char kHex[] = "0123456789abcdef";
        out += {'\\', kHex[*c >> 4], kHex[*c & 15]};
      } else {
        out.push_back(static_cast<char>(*c));
      }
    }
  };
  if (doc == nullptr) return out;
  const xmlNode* n = doc->children;
  bool in_text = false;
  while (n != nullptr) {
    const bool text = n->type == XML_TEXT_NODE;
    if (in_text && !text) out += ']';
    if (text && !in_text) out += '[';
    in_text = text;
    switch (n->type) {
      case XML_ELEMENT_NODE:
        out += '<';
        chars(n->name);
        if (n->extra != 0) out += " (foreign)";
        for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
          out += ' ';
          chars(a->name);
          out += "=\"";
          if (a->children != nullptr) chars(a->children->content);
          out += '"';
        }
        out += '>';
        break;
      case XML_TEXT_NODE:
        chars(n->content);
        break;
      case XML_COMMENT_NODE:
        out += "<!--";
        chars(n->content);
        out += "-->";
        break;
      default:
        out += '?';
        break;
    }
    if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
      n = n->children;
      continue;
    }
    if (n->type == XML_ELEMENT_NODE) out += "</>";
    while (n != nullptr && n->next == nullptr) {
      n = n->parent;
      if (n == nullptr || n->type != XML_ELEMENT_NODE) {
        n = nullptr;
        break;
      }
      if (in_text) out += ']';
      in_text = false;
      out += "</>";
    }
    if (n != nullptr) n = n->next;
  }
  if (in_text) out += ']';
  return out;
}

// A page script: `dumpTree(doc)` writes a DOM document as dump_tree writes our tree (template
// contents, which are no children, and doctypes left out).
inline constexpr const char* kBrowserTreeScript = R"JS(
function dumpTree(doc) {
  const lower = s => s.replace(/[A-Z]+/g, c => c.toLowerCase());
  const chars = s => s.replace(/[\u0000-\u001f\\"]/g,
      c => '\\' + c.charCodeAt(0).toString(16).padStart(2, '0'));
  const XHTML = 'http://www.w3.org/1999/xhtml';
  let out = '';
  let inText = false;
  const close = () => { if (inText) { out += ']'; inText = false; } };
  let node = doc.firstChild;
  while (node) {
    if (node.nodeType === Node.TEXT_NODE) {
      if (!inText) { out += '['; inText = true; }
      out += chars(node.data);
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      close();
      out += '<' + chars(lower(node.localName));
      if (node.namespaceURI !== XHTML) out += ' (foreign)';
      for (const a of node.attributes) {
        out += ' ' + chars(lower(a.name)) + '="' + chars(a.value) + '"';
      }
      out += '>';
      if (node.firstChild) { node = node.firstChild; continue; }
      out += '</>';
    } else if (node.nodeType === Node.COMMENT_NODE) {
      close();
      out += '<!--' + chars(node.data) + '-->';
    }
    while (node && !node.nextSibling) {
      node = node.parentNode;
      if (!node || node.nodeType !== Node.ELEMENT_NODE) { node = null; break; }
      close();
      out += '</>';
    }
    if (node) node = node.nextSibling;
  }
  close();
  return out;
}
)JS";

// Pages of random tags whose attributes repeat, with and without values, at every place; ignored
// end tags before start tags; later <body> and <html> tags; forms, <main>, tables with stray texts
// and inputs; SVG and MathML with the attributes that decide where their elements go and with
// elements named like HTML void elements; templates; CDATA sections; raw-text elements, scripts,
// comments, texts and values that hold what reads like tags; control characters, noncharacters,
// NUL and bytes that are not UTF-8. Left out are the constructs on which html5ever 0.26 and
// Chromium part (the README names them): content other than options in <select>, <search>,
// <isindex> as a tag; end tags other than ignored ones while SVG or MathML is open (so no </p> or
// </br> there, and none that walks past their special elements); <svg> and <math> where
// formatting elements would reopen before them (a text comes first); a <frameset> after a
// template or a text that reads as U+FFFD; in template contents, forms, <title> and <noframes>.
class PageGenerator {
 public:
  explicit PageGenerator(unsigned seed) : rng_(seed) {}

  std::string page() {
    no_frameset_ = false;
    in_template_ = 0;
    std::string html;
    if (chance(30)) html += "<!doctype html>";
    if (chance(30)) html += start_tag("html");
    if (chance(20)) html += "<head>" + maybe("<title>t" + tag_text() + "</title>", 30) + "</head>";
    if (chance(40)) html += start_tag("body");
    const int parts = pick(1, 14);
    for (int i = 0; i < parts; ++i) html += part(3);
    if (chance(15)) html += "\xF3\xB0\x80\x81";
    return html;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <typename T>
  const T& one_of(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }
  std::string maybe(const std::string& s, int percent) { return chance(percent) ? s : ""; }

  std::string name() {
    static const std::vector<std::string> names = {"a",
                                                   "b",
                                                   "ab",
                                                   "A",
                                                   "class",
                                                   "id",
                                                   "type",
                                                   "title",
                                                   "color",
                                                   "encoding",
                                                   "Face",
                                                   "href",
                                                   "xlink:href",
                                                   "xml:lang",
                                                   "xmlns",
                                                   "xmlns:xlink",
                                                   "viewBox",
                                                   "VIEWBOX",
                                                   "definitionURL",
                                                   "size",
                                                   "value",
                                                   "selected",
                                                   "action",
                                                   "a\"b",
                                                   "=x",
                                                   "<c",
                                                   "a\xC3\xA9",
                                                   "a\xC3\x89",
                                                   "n\xFF",
                                                   "n\xFE",
                                                   "n\x01",
                                                   "n\x02",
                                                   "n\xC2\x85",
                                                   "x\xEF\xB7\x90",
                                                   std::string("\0a", 2),
                                                   "\xF3\xB0",
                                                   "\xED\xA0",
                                                   "\x81",
                                                   "<body",
                                                   "<html/o"};
    std::string n = one_of(names);
    if (chance(10)) n += std::string(1, '\0');
    return n;
  }

  std::string value() {
    static const std::vector<std::string> values = {"hidden",
                                                    "text/html",
                                                    "application/xhtml+xml",
                                                    "red",
                                                    "1",
                                                    "",
                                                    "a b",
                                                    "<body a a b>",
                                                    "x\x01y",
                                                    "&amp;",
                                                    "&notin;",
                                                    "&noti",
                                                    "HIDDEN",
                                                    "Text/HTML",
                                                    "<body/a",
                                                    "<html",
                                                    std::string("n\0l", 3)};
    const std::string v = one_of(values);
    switch (pick(0, 4)) {
      case 0:
        return "";
      case 1:
        return v.empty() || v.find(' ') != std::string::npos || v.find('>') != std::string::npos
                   ? "=\"" + v + "\""
                   : "=" + v;
      case 2:
        return "=\"" + v + "\"";
      case 3:
        return "='" + v + "'";
      default:
        return " = " + (v.empty() ? std::string("\"\"") : "\"" + v + "\"");
    }
  }

  std::string attributes() {
    std::string out;
    const int count = pick(0, 6);
    std::vector<std::string> written;
    for (int i = 0; i < count; ++i) {
      static const std::vector<std::string> gaps = {" ", " ", "\t", "\n", "/", " / ", "\r\n"};
      const std::string n = !written.empty() && chance(45) ? one_of(written) : name();
      written.push_back(chance(20) ? upper(n) : n);
      const std::string v = value();
      // After a quoted value the next attribute may follow at once.
      const bool quoted = !out.empty() && (out.back() == '"' || out.back() == '\'');
      out += quoted && chance(30) ? "" : one_of(gaps);
      out += written.back() + v;
    }
    if (chance(10)) out += " /";
    return out;
  }

  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
  }

  // End tags that are ignored or close something; only ignored ones in SVG and MathML.
  std::string stray_end_tag() {
    if (in_foreign_) return one_of(std::vector<std::string>{"</>", "</></>"});
    if (in_template_ > 0) {
      return one_of(std::vector<std::string>{"</>", "</></>", "</x>", "</p>", "</ >", "</b>",
                                             "</div>", "</br>", "</main>"});
    }
    return one_of(std::vector<std::string>{"</>", "</></>", "</x>", "</p>", "</ >", "</b>",
                                           "</div>", "</br>", "</form>", "</main>"});
  }

  std::string start_tag(const std::string& tag) {
    return maybe(stray_end_tag(), 20) + "<" + (chance(10) ? upper(tag) : tag) + attributes() + ">";
  }

  // Text that reads like a tag, for places where it is none; in SVG's <script>, which reads
  // tags, no comment start (the comment would take the end tags after it).
  std::string tag_text(bool comment_start = true) {
    static const std::vector<std::string> texts = {"<body a a b>",
                                                   "<html x x y=1>",
                                                   "<p q q r>",
                                                   "<isindex a a b>",
                                                   "<body title=\"<body c c d>\">",
                                                   "<m/< ",
                                                   "</script ",
                                                   "<!--"};
    return texts[static_cast<std::size_t>(
        pick(0, static_cast<int>(texts.size()) - (comment_start ? 1 : 2)))];
  }

  std::string text() {
    static const std::vector<std::string> texts = {"t",
                                                   " ",
                                                   "a&amp;b",
                                                   "x\x01y",
                                                   "\x0b",
                                                   "&#1;",
                                                   "\xC2\x80",
                                                   "\xEF\xBF\xBE",
                                                   "\xE2\x82",
                                                   "\xFF",
                                                   "&lt;body a a b&gt;",
                                                   "\n",
                                                   "\r\n",
                                                   "\r",
                                                   std::string("n\0l", 3),
                                                   "&#0;",
                                                   "&#x80;",
                                                   "&#xD800;",
                                                   "&#x110000;",
                                                   "&notin",
                                                   "&notit;",
                                                   "\xEF\xB7\x90",
                                                   "\xF4\x8F\xBF\xBF",
                                                   "\x7F"};
    const std::string& t = one_of(texts);
    no_frameset_ |=
        t == "\xE2\x82" || t == "\xFF" || t == "&#0;" || t == "&#xD800;" || t == "&#x110000;";
    return t;
  }

  // A <select> with options only, whose tags hold no text that could read as a tag.
  std::string select() {
    auto tag = [&](const std::string& name) {
      std::string t = "<" + name;
      for (int i = pick(0, 3); i > 0; --i) {
        t += " " + one_of(std::vector<std::string>{"selected", "value", "Value", "a", "title"}) +
             one_of(std::vector<std::string>{"", "=1", "=\"a b\"", "='x\x01y'", "=&notin;"});
      }
      return t + ">";
    };
    std::string s = tag("select");
    for (int i = pick(0, 3); i > 0; --i) s += tag("option") + maybe(text(), 70);
    return s + "</select>";
  }

  std::string part(int depth) {
    static const std::vector<std::string> tags = {
        "div",  "p",      "span",   "a",     "b",        "i",        "li",       "ul",
        "form", "button", "option", "input", "img",      "image",    "br",       "my-widget",
        "x-y",  "font",   "td",     "tr",    "main",     "nobr",     "template", "dd",
        "dt",   "h1",     "table",  "label", "frameset", "noscript", "textarea", "center"};
    switch (pick(0, 17)) {
      case 0:
      case 1:
      case 2:
        return text();
      case 3:
        return "<!--" + maybe(tag_text(), 50) + "-->";
      case 4:
        return "<script>" + maybe(tag_text(), 70) + "</script>";
      case 5: {
        // <plaintext> takes the rest of the page.
        std::vector<std::string> raw = {"<textarea>", "<style>", "<xmp>", "<noembed>", "<iframe>"};
        if (in_template_ == 0) raw.insert(raw.end(), {"<title>", "<noframes>"});
        if (chance(5)) raw = {"<plaintext>"};
        return one_of(raw) + maybe(tag_text(), 70) + maybe("&amp;&lt;\xC2\xA0", 30) +
               "</textarea></style></xmp></title></noembed></iframe></noframes>";
      }
      case 6:
        return start_tag(one_of(std::vector<std::string>{"body", "html"}));
      case 7: {
        std::string t = start_tag("table");
        for (int i = pick(1, 4); i > 0; --i) {
          t += one_of(std::vector<std::string>{"a", " ", "<tr>", "<td>x", "<caption>c", "<th>h",
                                               "<tbody>", "<colgroup><col>",
                                               in_template_ > 0 ? "<th>f" : "<form>f"}) +
               maybe(start_tag("input"), 50) + maybe(text(), 30);
          if (depth > 0 && chance(30)) t += part(depth - 1);
        }
        return t + maybe("</table>", 70);
      }
      case 8: {
        // Each child closed at once, so that the <svg> is the current node at its end tag; the
        // text before it reopens formatting elements, as the browser does for <svg> itself.
        std::string s =
            maybe(stray_end_tag(), 20) + "s<" + (chance(10) ? "SVG" : "svg") + attributes() + ">";
        in_foreign_ = true;
        for (int i = pick(1, 3); i > 0; --i) {
          const std::string child = one_of(std::vector<std::string>{
              "font", "foreignObject", "desc", "rect", "clipPath", "title", "image", "link",
              "input", "source", "wbr", "area", "col", "param", "track", "keygen", "frame"});
          s += start_tag(child) + maybe("<div>d</div>", 40) +
               maybe("<script>" + tag_text(false) + "</script>", 15) +
               maybe("<![CDATA[" + tag_text() + "]]>", 10) + maybe(text(), 40) + "</" + child + ">";
        }
        in_foreign_ = false;
        return s + "</svg>";
      }
      case 9: {
        std::string m =
            maybe(stray_end_tag(), 20) + "m<" + (chance(10) ? "MATH" : "math") + attributes() + ">";
        in_foreign_ = true;
        m += start_tag("annotation-xml") +
             one_of(std::vector<std::string>{"<div>d</div>", "<svg></svg>", "<mi>x</mi>",
                                             "<mglyph></mglyph>", "<malignmark></malignmark>",
                                             "<mtext>t</mtext>", "<mi><input>x</mi>",
                                             "<mtext><wbr>t<img></mtext>"});
        in_foreign_ = false;
        return m + "</annotation-xml></math>";
      }
      case 10:
        return "<div title=\"" + tag_text() + "\">v</div>";
      case 11:
        return stray_end_tag();
      case 12:
        if (chance(10)) return "<![CDATA[" + tag_text() + "]]>";
        return select();
      case 13:
        return element("template", depth, 70);
      default: {
        std::string tag = one_of(tags);
        // Chromium lets a <frameset> replace the body after U+FFFD texts and templates.
        if (tag == "frameset" && no_frameset_) tag = "div";
        if (tag == "form" && in_template_ > 0) tag = "div";
        return element(tag, depth, 60);
      }
    }
  }

  // A start tag, parts inside it and, at `percent`, its end tag. An unclosed template holds the
  // rest of the page, up to an end tag of a template.
  std::string element(const std::string& tag, int depth, int percent) {
    const bool in_template = tag == "template";
    no_frameset_ |= in_template;
    in_template_ += in_template;
    std::string out = start_tag(tag);
    if (depth > 0) {
      for (int i = pick(0, 3); i > 0; --i) out += part(depth - 1);
    }
    if (!chance(percent)) return out;
    in_template_ -= in_template_ > 0 && in_template;
    return out + "</" + tag + ">";
  }

  std::mt19937 rng_;
  bool in_foreign_ = false;   // in an <svg> or <math> part
  bool no_frameset_ = false;  // a text that reads as U+FFFD or a template came before
  int in_template_ = 0;       // templates open
};

// `s` with bytes below U+0020 and above U+007E written as \xNN, for messages.
inline std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace gleanstack::parser::testing
