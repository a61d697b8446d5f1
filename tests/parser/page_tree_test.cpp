// The page tree: the tree of the normal path equals gumbo's own tree when gumbo records errors
// (it then reads repeated attributes right), on generated pages; the pages that gumbo misreads
// without recording errors give the browser's tree.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <random>

#include "gleanstack/core/errors.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/markup_reader.h"
#include "gleanstack/parser/page_arena.h"
#include "gleanstack/parser/tree_builder.h"

namespace gleanstack::parser {
namespace {

// The whole tree as one text: names, the foreign mark, attributes in order, texts and comments
// with their characters escaped.
void dump(const xmlNode* n, std::string& out) {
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
  for (; n != nullptr; n = n->next) {
    switch (n->type) {
      case XML_ELEMENT_NODE:
        out += '<';
        chars(n->name);
        if (n->extra == kForeignElement) out += " (foreign)";
        for (const xmlAttr* a = n->properties; a != nullptr; a = a->next) {
          out += ' ';
          chars(a->name);
          if (a->children != nullptr) {
            out += "=\"";
            chars(a->children->content);
            out += '"';
          }
        }
        out += '>';
        dump(n->children, out);
        out += "</>";
        break;
      case XML_TEXT_NODE:
        out += "[";
        chars(n->content);
        out += "]";
        break;
      case XML_COMMENT_NODE:
        out += "<!--";
        chars(n->content);
        out += "-->";
        break;
      default:
        out += "?";
        break;
    }
  }
}

std::string tree(xmlDocPtr doc) {
  std::string out;
  if (doc != nullptr) dump(doc->children, out);
  return out;
}

std::string escaped(const std::string& s) {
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

// Pages of random tags whose attributes repeat, with and without values, at every place; ignored
// end tags before start tags; later <body> and <html> tags; tables with stray texts and inputs;
// SVG and MathML with the attributes that decide where their elements go; scripts, comments,
// texts and values that hold what reads like such tags; control characters and bytes that are
// not UTF-8.
class PageGenerator {
 public:
  explicit PageGenerator(unsigned seed) : rng_(seed) {}

  std::string page() {
    std::string html;
    if (chance(30)) html += "<!doctype html>";
    if (chance(30)) html += start_tag("html");
    if (chance(20)) html += "<head>" + maybe("<title>t" + tag_text() + "</title>", 30) + "</head>";
    if (chance(40)) html += start_tag("body");
    const int parts = pick(1, 14);
    for (int i = 0; i < parts; ++i) html += part(3);
    if (chance(15)) html += "\xF3\xB0\x80\x81";  // plane 15: gumbo replaces control characters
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
                                                   "viewBox",
                                                   "VIEWBOX",
                                                   "definitionURL",
                                                   "size",
                                                   "value",
                                                   "selected",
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
                                                    "HIDDEN",
                                                    "Text/HTML",
                                                    "<body/a",
                                                    "<html"};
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

  std::string start_tag(const std::string& tag) {
    return maybe(one_of(std::vector<std::string>{"</>", "</></>", "</x>", "</p>", "</ >"}), 20) +
           "<" + (chance(10) ? upper(tag) : tag) + attributes() + ">";
  }

  // Text that reads like a tag, for places where it is none.
  std::string tag_text() {
    return one_of(std::vector<std::string>{"<body a a b>", "<html x x y=1>", "<p q q r>",
                                           "<isindex a a b>", "<body title=\"<body c c d>\">",
                                           "<m/< "});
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
                                                   "\n"};
    return one_of(texts);
  }

  std::string part(int depth) {
    static const std::vector<std::string> tags = {
        "div",       "p",      "span",   "a",      "b",     "i",       "li",    "ul",
        "form",      "button", "select", "option", "input", "img",     "image", "br",
        "my-widget", "x-y",    "font",   "td",     "tr",    "template"};
    switch (pick(0, 15)) {
      case 0:
      case 1:
      case 2:
        return text();
      case 3:
        return "<!--" + maybe(tag_text(), 50) + "-->";
      case 4:
        return "<script>" + maybe(tag_text(), 70) + "</script>";
      case 5:
        return one_of(std::vector<std::string>{"<textarea>", "<style>", "<xmp>"}) +
               maybe(tag_text(), 70) + "</textarea></style></xmp>";
      case 6:
        return start_tag(one_of(std::vector<std::string>{"body", "html"})) +
               maybe(start_tag("isindex"), 10);
      case 7: {
        std::string t = start_tag("table");
        for (int i = pick(1, 4); i > 0; --i) {
          t += one_of(std::vector<std::string>{"a", " ", "<tr>", "<td>x", "<caption>c"}) +
               maybe(start_tag("input"), 50) + maybe(text(), 30);
        }
        return t + maybe("</table>", 70);
      }
      case 8: {
        std::string s = start_tag("svg");
        for (int i = pick(1, 3); i > 0; --i) {
          s += start_tag(one_of(
                   std::vector<std::string>{"font", "foreignObject", "desc", "rect", "clipPath"})) +
               maybe("<div>d</div>", 40) + maybe("<script>" + tag_text() + "</script>", 15) +
               maybe(text(), 40);
        }
        return s + maybe("</svg>", 70);
      }
      case 9: {
        std::string m = start_tag("math") + start_tag("annotation-xml") +
                        one_of(std::vector<std::string>{"<div>d</div>", "<svg></svg>", "<mi>x"});
        return m + maybe("</annotation-xml></math>", 70);
      }
      case 10:
        return "<div title=\"" + tag_text() + "\">v</div>";
      case 11:
        return one_of(std::vector<std::string>{"</>", "</x>", "</p>", "</ >", "</b>", "</div>"});
      case 12:
        if (chance(10)) return "<![CDATA[" + tag_text() + "]]>";
        [[fallthrough]];
      default: {
        const std::string tag = one_of(tags);
        std::string out = start_tag(tag);
        if (depth > 0) {
          for (int i = pick(0, 3); i > 0; --i) out += part(depth - 1);
        }
        return out + maybe("</" + tag + ">", 60);
      }
    }
  }

  std::mt19937 rng_;
};

TEST(PageTree, EqualsGumbosTreeWhenItRecordsErrors) {
  html::PageArena normal_arena;
  html::PageArena reference_arena;
  int failures = 0;
  int repaired = 0;  // pages whose tree differs from the one gumbo builds without the repair
  for (unsigned seed = 1; seed <= 4000 && failures < 5; ++seed) {
    PageGenerator generator(seed);
    const std::string html = generator.page();
    const std::string ours = tree(html::build_document(html, {}, normal_arena));
    const std::string reference =
        tree(html::build_document_recording_errors(html, {}, reference_arena));
    if (ours != reference) {
      ++failures;
      ADD_FAILURE() << "page " << seed << ": " << escaped(html) << "\n  ours:      " << ours
                    << "\n  reference: " << reference;
    }
    repaired += html.find(" a a") != std::string::npos;
  }
  EXPECT_GT(repaired, 100) << "too few pages repeat an attribute without a value";
}

// Each row: a page that gumbo misreads without recording errors, a rule, and what the browser's
// tree gives.
TEST(PageTree, MisreadTagsGiveTheBrowsersTree) {
  struct Row {
    std::string html, css, attr;
    Json expected;
  };
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "<div>";
  const std::vector<Row> rows = {
      {"<div></><a href=\"/q\" class=c>l</a></div>", "a", "outer_html",
       "<a href=\"/q\" class=\"c\">l</a>"},
      {"<div></><my-widget data-x=1>t</my-widget></div>", "my-widget", "outer_html",
       "<my-widget data-x=\"1\">t</my-widget>"},
      {"<div></></><my-widget a a b>t</my-widget></div>", "my-widget[b]", "text", "t"},
      {"<table><input a a type=hidden></table>", "table > input", "type", "hidden"},
      {"<math><annotation-xml a a encoding=\"text/html\"><div>d</div></annotation-xml></math>",
       "annotation-xml > div", "text", "d"},
      {"<svg><font a a color=red>f</font></svg>", "svg + font", "color", "red"},
      {"<body a=1 ab=2><p>x</p><body a a b>", "body", "b", ""},
      {"<html x=1><body><html y y z=2>", "html", "z", "2"},
      {deep + "x<body a a b=1>", "body", "b", "1"},
      // Texts that read like such tags are no tags.
      {"<body><script>s<body a a b></script><body c c d>", "body", "outer_html",
       "<body c d><script>s<body a a b></script></body>"},
      {"<body><!--<body a a b>--><div title=\"<body q q r>\"></div>", "body", "outer_html",
       "<body><!--<body a a b>--><div title=\"&lt;body q q r&gt;\"></div></body>"},
      {"<body><body title=\"<body a a b>\" c c d>", "body", "outer_html",
       "<body title=\"&lt;body a a b&gt;\" c d></body>"},
      // ... and so are such texts in another tag, whose attributes stay as they are, and in a
      // doctype.
      {"<b a <body = a a b>", "b", "outer_html", "<b a <body=\"a\" b></b>"},
      {"<body x=1 <body = a a b>", "body", "outer_html", "<body x=\"1\" <body=\"a\" a b></body>"},
      {"<a b b=<html/o a a U>", "a", "outer_html", "<a b a u></a>"},
      {"<p><!DOCTYPE x <body a a b><body c c d>", "body", "outer_html", "<body c d><p></p></body>"},
      // A repair that ends in a script (the <font color> leaves the <math>, and the <script>
      // reads its content as text) changes nothing there.
      {"<math><font a a color><script><m/< </script><b a a c>", "b", "outer_html", "<b a c></b>"},
      // A repair whose element the tree builder takes out again holds: the <font color> leaves
      // the <math>, and the frameset replaces the body that holds them.
      {"<math><font a a color><frameset>", "html", "inner_html",
       "<head></head><frameset></frameset>"},
      // Ill-formed UTF-8 in a name reads as one U+FFFD per ill-formed sequence.
      {"<i \xF3\xB0 \x81 I>", "i", "outer_html", "<i \xEF\xBF\xBD i></i>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.html.substr(0, 120));
    EXPECT_EQ(MarkupReader::_extract_by_css(row.html, row.css, row.attr), row.expected);
  }
}

// A CDATA section in SVG or MathML where HTML is read, inside a table, then a character: the
// tree is built (gumbo alone aborts the program there), and the section's text is where the
// browser puts it. Sections elsewhere read as they always did.
TEST(PageTree, CdataSectionsAreReadWhereverTheyStand) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"<table><svg><foreignObject><![CDATA[<]]>\n",
       "<body><svg><foreignobject>&lt;\n</foreignobject></svg><table></table></body>"},
      {"<table><svg><foreignObject></><![CDATA[>]]>x<p>y</p></foreignObject></svg><tr><td>z",
       "<body><svg><foreignobject>&gt;x<p>y</p></foreignobject></svg><table><tbody><tr><td>z</td>"
       "</tr></tbody></table></body>"},
      {"<table><tr><td><math><mi><![CDATA[a]]>b</mi></math><table><math><mtext><![CDATA[c]]> ",
       "<body><table><tbody><tr><td><math><mi>ab</mi></math><math><mtext>c </mtext></math>"
       "<table></table></td></tr></tbody></table></body>"},
      {"<script>//<![CDATA[\nvar a = 1 > 0;\n//]]></script><p title=\"<![CDATA[x]]>\">"
       "t<![CDATA[u]]>v<!-- <![CDATA[w]]> --></p><svg><![CDATA[a<b]]>c</svg>",
       "<body><p title=\"&lt;![CDATA[x]]&gt;\">t<!--[CDATA[u]]-->v<!-- <![CDATA[w]]> --></p>"
       "<svg>a&lt;bc</svg></body>"},
      // The line feed after these start tags is dropped, with a section in the tag or not.
      {"<pre title=<![CDATA[x]]>\na</pre><textarea title=<![CDATA[y]]>\nb</textarea>"
       "<listing title=<![CDATA[z]]>\nc</listing>",
       "<body><pre title=\"&lt;![CDATA[x]]\">a</pre><textarea title=\"&lt;![CDATA[y]]\">b"
       "</textarea><listing title=\"&lt;![CDATA[z]]\">c</listing></body>"},
  };
  for (const auto& [html, body] : rows) {
    SCOPED_TRACE(html);
    EXPECT_EQ(MarkupReader::_extract_by_css(html, "body", "outer_html"), body);
  }
  EXPECT_EQ(MarkupReader::_extract_by_css(rows[3].first, "script", "text"),
            "//<![CDATA[\nvar a = 1 > 0;\n//]]>");
}

// Texts that gumbo keeps apart (stray texts of a table, moved before it) are one text node.
TEST(PageTree, AdjacentTextsJoinWhole) {
  std::string html = "<table>";
  for (int i = 0; i < 20000; ++i) html += "a<tr>";
  html += "</table>";
  const Json inner = MarkupReader::_extract_by_css(html, "body", "inner_html");
  EXPECT_EQ(inner.get_ref<const std::string&>().substr(0, 20007),
            std::string(20000, 'a') + "<table>");
  EXPECT_EQ(MarkupReader::_extract_by_xpath(html, "//body[count(text()) = 1]", "text", true).size(),
            1u);
}

// Serialised, control characters stay as written wherever they are, and so does everything else:
// on generated pages that hold the characters of the plane the serialiser's stand-ins come from,
// raw and in the %XX form, the output is libxml2's own for the same page with the control
// characters written as characters it keeps (U+E000 and after), turned back.
TEST(PageTree, ControlCharactersSerialiseAsWrittenOnGeneratedPages) {
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // Pieces of content: as written on the page, and as written for the reference.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"a", "a"},
      {" ", " "},
      {"%", "%"},
      {"%F4%8F%BC%81", "%F4%8F%BC%81"},
      {"%f4%8f%bf%a1", "%f4%8f%bf%a1"},
      {"%F4%8F%BF%", "%F4%8F%BF%"},
      {"%F4%8F%BF%8z", "%F4%8F%BF%8z"},
      {"\xF4\x8F\xBC\x81", "\xF4\x8F\xBC\x81"},
      {"\xF4\x8F\xBF\xA1", "\xF4\x8F\xBF\xA1"},
      {"\xF4\x80\x80\x80", "\xF4\x80\x80\x80"},
      {"&#x10FF01;", "&#x10FF01;"},
      {"\x01", "\xEE\x80\x81"},
      {"\x1f", "\xEE\x80\x9F"},
      {"\x0b", "\xEE\x80\x8B"},
      {"&#2;", "&#xE002;"},
  };
  // A comment reads no character references.
  auto content = [&](std::string& page, std::string& reference, bool comment = false) {
    for (std::size_t i = pick(6); i > 0; --i) {
      const auto& [written, ref] = pieces[pick(pieces.size())];
      if (comment && written[0] == '&') continue;
      page += written;
      reference += ref;
    }
  };
  // The reference's characters of U+E000 to U+E01F back as the control characters they stand
  // for, raw or in the %XX form.
  auto turned_back = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s.compare(i, 2, "\xEE\x80") == 0 && i + 2 < s.size()) {
        out.push_back(static_cast<char>(static_cast<unsigned char>(s[i + 2]) - 0x80));
        i += 2;
      } else if (s.compare(i, 7, "%EE%80%") == 0 && i + 8 < s.size()) {
        const int byte = std::stoi(s.substr(i + 7, 2), nullptr, 16) - 0x80;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", byte);
        out += hex;
        i += 8;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  const std::vector<std::string> names = {"p", "a", "x-\xF4\x8F\xBC\x81", "span"};
  const std::vector<std::string> attributes = {"title", "href", "data-\xF4\x8F\xBF\xA1", "src"};
  for (int n = 0; n < 2000; ++n) {
    std::string page = "<div>";
    std::string reference = "<div>";
    for (std::size_t i = pick(5) + 1; i > 0; --i) {
      const std::string& name = names[pick(names.size())];
      const std::string attribute = attributes[pick(attributes.size())];
      page += "<" + name + " " + attribute + "=\"";
      reference += "<" + name + " " + attribute + "=\"";
      content(page, reference);
      page += "\">";
      reference += "\">";
      content(page, reference);
      if (pick(3) == 0) {
        page += "<!--";
        reference += "<!--";
        content(page, reference, true);
        page += "-->";
        reference += "-->";
      }
      page += "</" + name + ">";
      reference += "</" + name + ">";
    }
    page += "</div>";
    reference += "</div>";
    SCOPED_TRACE(escaped(page));
    const Json ours = MarkupReader::_extract_by_css(page, "div", "outer_html");
    const Json theirs = MarkupReader::_extract_by_css(reference, "div", "outer_html");
    ASSERT_EQ(ours.get<std::string>(), turned_back(theirs.get<std::string>()));
  }
}

}  // namespace
}  // namespace gleanstack::parser
