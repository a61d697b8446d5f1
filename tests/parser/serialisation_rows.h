// Nodes whose serialisation is easy to get wrong: a page, a rule and what Chromium's outerHTML or
// innerHTML gives for it (for XPath rules, as the XPath engine reads them: "outer_html" followed
// by the text up to the next node, "inner_html" of the child elements and comments with theirs).
#pragma once

#include <string>
#include <vector>

#include "gleanstack/core/json.h"
#include "gleanstack/parser/markup_reader.h"

namespace gleanstack::parser::testing {

// Holds pages with the exact text a rule must yield, and two ways to get that text: rule_value
// asks MarkupReader, and the page script computes it from a browser's DOM. A row's html, engine,
// query and attr feed either path, and value is what the result is compared with. Both paths must
// read attr alike: with CSS it means the node's own markup, with XPath text that follows a node
// belongs to it. Changing that reading in one path therefore means changing the other and the
// XPath rows with it.
struct SerialisationRow {
  // A label for people: neither rule_value nor the page script reads it, so rewording it leaves
  // the computed values as they are.
  std::string name;
  // Markup as a server might send it, often incomplete, so the expected value also depends on the
  // HTML parser's repairs. In the plaintext row the open p is closed first, and plaintext then
  // takes all that follows as text. Line feeds and control bytes are written as \x escapes, and
  // C++ lets such an escape run on through every following hex digit. "\x0Ax" is a line feed and
  // an x, but "\x0Aa" would be one oversized escape, so split the literal before a digit or a
  // letter from a to f.
  std::string html;
  // Compared exactly with "css" here and in the page script, and any other text takes the XPath
  // path in both. A misspelt engine is thus not reported as such: its query is evaluated as XPath.
  std::string engine;  // "css" or "xpath"
  // May select several nodes, but the page script reads only the first in document order and gives
  // null when there is none. In the nested template row "template" means the outer one, because
  // the contents of a template lie in a separate fragment that querySelectorAll does not enter.
  std::string query;
  // The page script tests only for "outer_html" and treats any other text as "inner_html". For
  // XPath, outer_html adds the text nodes after the selected node up to the next element or
  // comment: in the "XPath tail" row the b element is followed by "c &amp; d", which is included,
  // while the i element ends it. For inner_html the script walks the children, or those of the
  // content fragment for a template, and gives each element or comment its own tail.
  std::string attr;  // "outer_html" or "inner_html"
  // The whole expected string, where quoting and escaping count. Attribute values come back in
  // double quotes, a bare attribute such as disabled gets an empty value, and a double quote
  // becomes &quot; in a value but stays as it is in text. A no-break space is written as &nbsp;,
  // whereas other numeric references come back as UTF-8 characters: &#xF0001; is expected as the
  // bytes F3 B0 80 81.
  std::string value;
};

// Builds a new vector on each call, so keep the result in a variable if references to its rows
// must outlive the statement. Many rows come in pairs that differ only in namespace: style text is
// raw in HTML but escaped in SVG, and wbr has no end tag in HTML but keeps its children in SVG.
// Others pin down parser steps that change the tree before it is written. A pre loses the first
// line feed after its tag, so two become one, and a second body tag only adds attributes that are
// absent: a=1 stays and c=3 is added.
inline std::vector<SerialisationRow> serialisation_rows() {
  // clang-format off
  return {
      {"SVG style text is escaped",
       "<svg><style>&lt;/style&gt;&lt;img src=x title=injected&gt;</style></svg>",
       "css", "svg", "outer_html",
       "<svg><style>&lt;/style&gt;&lt;img src=x title=injected&gt;</style></svg>"},
      {"MathML style text is escaped, HTML script in mi is not",
       "<math><style>a&lt;b</style><mi><script>a<b</script></mi></math>",
       "css", "math", "outer_html",
       "<math><style>a&lt;b</style><mi><script>a<b</script></mi></math>"},
      {"script and style are raw text",
       "<script>a<b && c</script><style>a>b&amp;</style>",
       "css", "head", "inner_html",
       "<script>a<b && c</script><style>a>b&amp;</style>"},
      {"xmp is raw text",
       "<xmp>a&lt;b & <i>c</i></xmp>",
       "css", "body", "inner_html",
       "<xmp>a&lt;b & <i>c</i></xmp>"},
      {"iframe is raw text",
       "<iframe>a&lt;b & <i>c</i></iframe>",
       "css", "iframe", "outer_html",
       "<iframe>a&lt;b & <i>c</i></iframe>"},
      {"noembed is raw text",
       "<noembed>a&lt;b & <i>c</i></noembed>",
       "css", "noembed", "outer_html",
       "<noembed>a&lt;b & <i>c</i></noembed>"},
      {"noframes is raw text",
       "<noframes>a&lt;b & <i>c</i></noframes>",
       "xpath", "//noframes", "outer_html",
       "<noframes>a&lt;b & <i>c</i></noframes>"},
      {"plaintext is raw text",
       "<p>x<plaintext>a&lt;b & <i>c</i>\x0A",
       "css", "body", "inner_html",
       "<p>x</p><plaintext>a&lt;b & <i>c</i>\x0A</plaintext>"},
      {"noscript is no raw text without scripting",
       "<p><noscript>a&lt;b<i>x</i></noscript>",
       "css", "noscript", "outer_html",
       "<noscript>a&lt;b<i>x</i></noscript>"},
      {"textarea and title escape their text",
       "<title>a&amp;b</title><textarea>a&lt;b</textarea>",
       "css", "html", "outer_html",
       "<html><head><title>a&amp;b</title></head><body><textarea>a&lt;b</textarea></body></html>"},
      {"pre keeps no extra line feed",
       "<pre>\x0A\x0Ax</pre><textarea>\x0A\x0Ay</textarea><listing>\x0A\x0Az</listing>",
       "css", "body", "inner_html",
       "<pre>\x0Ax</pre><textarea>\x0Ay</textarea><listing>\x0Az</listing>"},
      {"template contents",
       "<template><span class=i><svg viewBox='0 0 1 1'></svg></span></template>",
       "css", "template", "outer_html",
       "<template><span class=\"i\"><svg viewBox=\"0 0 1 1\"></svg></span></template>"},
      {"nested templates",
       "<div><template><p>a</p><template>n<b>x</b><!--c--></template>t</template></div>",
       "css", "div", "outer_html",
       "<div><template><p>a</p><template>n<b>x</b><!--c--></template>t</template></div>"},
      {"template inner_html (CSS)",
       "<template><p>a</p>b<template><i>c</i></template></template>",
       "css", "template", "inner_html",
       "<p>a</p>b<template><i>c</i></template>"},
      {"template inner_html (XPath)",
       "<template><p>a</p>b<template><i>c</i></template>d</template>",
       "xpath", "//template", "inner_html",
       "<p>a</p>b<template><i>c</i></template>d"},
      {"template in a table",
       "<table><template><tr><td>x</td></tr></template></table>",
       "css", "table", "outer_html",
       "<table><template><tr><td>x</td></tr></template></table>"},
      {"SVG link keeps its children",
       "<svg><link>in svg link</link></svg>",
       "css", "svg", "outer_html",
       "<svg><link>in svg link</link></svg>"},
      {"SVG input keeps its children",
       "<svg><input>in svg</input></svg>",
       "css", "body", "inner_html",
       "<svg><input>in svg</input></svg>"},
      {"HTML input in MathML mi stays void",
       "<math><mi><input>x</mi></math>",
       "css", "math", "outer_html",
       "<math><mi><input>x</mi></math>"},
      {"foreign elements with void names",
       "<svg><source>s</source><wbr>w</wbr><area>a</area><col>c</col><param>p</param><track>t</track><basefont>b</basefont><keygen>k</keygen><frame>f</frame><bgsound>g</bgsound></svg>",
       "css", "svg", "outer_html",
       "<svg><source>s</source><wbr>w</wbr><area>a</area><col>c</col><param>p</param><track>t</track><basefont>b</basefont><keygen>k</keygen><frame>f</frame><bgsound>g</bgsound></svg>"},
      {"HTML void elements",
       "<div><area><base><basefont><bgsound><br><embed><hr><img><input><keygen><link><meta><param><source><track><wbr><image></div>",
       "css", "div", "inner_html",
       "<area><base><basefont><bgsound><br><embed><hr><img><input><keygen><link><meta><param><source><track><wbr><img>"},
      {"col is void",
       "<table><colgroup><col span=2></colgroup></table>",
       "css", "colgroup", "outer_html",
       "<colgroup><col span=\"2\"></colgroup>"},
      {"frame is void",
       "<frameset><frame src=a></frameset>",
       "xpath", "/html", "outer_html",
       "<html><head></head><frameset><frame src=\"a\"></frameset></html>"},
      {"wbr",
       "<p>a<wbr>b</p>",
       "css", "p", "outer_html",
       "<p>a<wbr>b</p>"},
      {"isindex keeps its children",
       "<p><isindex>kept<b>bold</b></isindex>after</p>",
       "css", "p", "outer_html",
       "<p><isindex>kept<b>bold</b></isindex>after</p>"},
      {"addresses stay as written",
       "<a href=\"#测试\" name=\"a b\">x</a><form action=\"{{ request.uri }}\"></form><img src=\"/a b?x=1&amp;y=é\">",
       "css", "body", "inner_html",
       "<a href=\"#测试\" name=\"a b\">x</a><form action=\"{{ request.uri }}\"></form><img src=\"/a b?x=1&amp;y=é\">"},
      {"values that equal their names stay",
       "<dl compact=\"compact\"></dl><input checked=\"checked\" disabled>",
       "css", "body", "inner_html",
       "<dl compact=\"compact\"></dl><input checked=\"checked\" disabled=\"\">"},
      {"SVG names in their case",
       "<svg viewBox=\"0 0 8 8\"><foreignObject><p>x</p></foreignObject><clipPath clipPathUnits=a></clipPath><linearGradient gradientTransform=t></linearGradient><feGaussianBlur stdDeviation=2></feGaussianBlur></svg>",
       "css", "svg", "outer_html",
       "<svg viewBox=\"0 0 8 8\"><foreignObject><p>x</p></foreignObject><clipPath clipPathUnits=\"a\"></clipPath><linearGradient gradientTransform=\"t\"></linearGradient><feGaussianBlur stdDeviation=\"2\"></feGaussianBlur></svg>"},
      {"MathML names in their case",
       "<math definitionURL=x><mi definitionurl=y viewbox=z></mi><svg viewbox=v><clippath></clippath></svg></math>",
       "css", "math", "outer_html",
       "<math definitionURL=\"x\"><mi definitionURL=\"y\" viewbox=\"z\"></mi><svg viewbox=\"v\"><clippath></clippath></svg></math>"},
      {"foreign attributes keep their prefixes",
       "<svg><a xlink:href=x xml:lang=en xmlns:xlink=y xmlns=z></a></svg>",
       "css", "svg", "outer_html",
       "<svg><a xlink:href=\"x\" xml:lang=\"en\" xmlns:xlink=\"y\" xmlns=\"z\"></a></svg>"},
      {"escaping in texts and values",
       "<p data-x=\"\" title='a&amp;b&lt;c&gt;d\"e&#xa0;f&#39;g'>&amp;&lt;&gt;\"' a&nbsp;b</p>",
       "css", "p", "outer_html",
       "<p data-x=\"\" title=\"a&amp;b&lt;c&gt;d&quot;e&nbsp;f'g\">&amp;&lt;&gt;\"' a&nbsp;b</p>"},
      {"control characters, noncharacters and plane 16",
       "<p title=\"&#1;\x01\x7F\xF4\x8F\xBF\xBF\">\x01\x0B\x1F\x7F\xC2\x85\xEF\xB7\x90\xEF\xBF\xBF\xF4\x8F\xBF\xBF &#x10FFFF;&#xF0001;</p>",
       "css", "p", "outer_html",
       "<p title=\"\x01\x01\x7F\xF4\x8F\xBF\xBF\">\x01\x0B\x1F\x7F\xC2\x85\xEF\xB7\x90\xEF\xBF\xBF\xF4\x8F\xBF\xBF \xF4\x8F\xBF\xBF\xF3\xB0\x80\x81</p>"},
      {"comments",
       "<div><!--a<b>&amp;--><p>x</p><!----></div>",
       "css", "div", "outer_html",
       "<div><!--a<b>&amp;--><p>x</p><!----></div>"},
      {"XPath tail",
       "<p>a<b>x</b>c &amp; d<i>y</i></p>",
       "xpath", "//b", "outer_html",
       "<b>x</b>c &amp; d"},
      {"XPath tail after a comment",
       "<p>a<!--k-->c &lt; d<i>y</i></p>",
       "xpath", "//p/comment()", "outer_html",
       "<!--k-->c &lt; d"},
      {"inner_html (CSS)",
       "<p id=m>a<b>x</b>c<!--k-->d<i>y</i></p>",
       "css", "#m", "inner_html",
       "a<b>x</b>c<!--k-->d<i>y</i>"},
      {"inner_html (XPath)",
       "<p id=m>a<b>x</b>c<!--k-->d<i>y</i></p>",
       "xpath", "//p[@id='m']", "inner_html",
       "<b>x</b>c<!--k-->d<i>y</i>"},
      {"whole page",
       "<!doctype html><html lang=zh><head><meta charset=utf-8><title>t</title></head><body class=\"a b\"><p>x</p></body></html>",
       "xpath", "/html", "outer_html",
       "<html lang=\"zh\"><head><meta charset=\"utf-8\"><title>t</title></head><body class=\"a b\"><p>x</p></body></html>"},
      {"later html and body tags",
       "<html x=1><body a=1><p>x</p><body a a c=3><html y y z=2>",
       "css", "html", "outer_html",
       "<html x=\"1\" y=\"\" z=\"2\"><head></head><body a=\"1\" c=\"3\"><p>x</p></body></html>"},
  };
  // clang-format on
}

// The row's rule applied to its page by MarkupReader.
inline Json rule_value(const SerialisationRow& row) {
  // The CSS reading keeps all of the content for inner_html. For the paragraph with id m that is
  // "a", the b element, "c", the comment, "d" and the i element, with the leading "a" included.
  if (row.engine == "css") return MarkupReader::_extract_by_css(row.html, row.query, row.attr);
  // On the same paragraph the XPath reading starts at the b element. The leading "a" follows no
  // child element or comment, so it is nobody's tail and drops out, while "c" and "d" survive as
  // the tails of b and of the comment.
  return MarkupReader::_extract_by_xpath(row.html, row.query, row.attr);
}

// A page script: `serialisedValue(doc, engine, query, attr)` is the value of the first node that
// the rule selects in a DOM document, read as the rows read it.
inline constexpr const char* kSerialisedValueScript = R"JS(
function serialisedValue(doc, engine, query, attr) {
  const nodes = [];
  if (engine === 'css') {
    nodes.push(...doc.querySelectorAll(query));
  } else {
    const r = doc.evaluate(query, doc.documentElement, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    for (let i = 0; i < r.snapshotLength; ++i) nodes.push(r.snapshotItem(i));
  }
  const text = t => { const d = doc.createElement('div'); d.appendChild(t.cloneNode()); return d.innerHTML; };
  const outer = n => n.nodeType === Node.ELEMENT_NODE ? n.outerHTML
      : n.nodeType === Node.COMMENT_NODE ? '<!--' + n.data + '-->' : text(n);
  const tail = n => {
    let s = '';
    for (let t = n.nextSibling; t && t.nodeType === Node.TEXT_NODE; t = t.nextSibling) s += text(t);
    return s;
  };
  const n = nodes[0];
  if (!n) return null;
  if (attr === 'outer_html') return engine === 'css' ? outer(n) : outer(n) + tail(n);
  if (engine === 'css') return n.innerHTML;
  let s = '';
  for (const c of (n.content || n).childNodes) {
    if (c.nodeType === Node.ELEMENT_NODE || c.nodeType === Node.COMMENT_NODE) s += outer(c) + tail(c);
  }
  return s;
}
)JS";

}  // namespace gleanstack::parser::testing
