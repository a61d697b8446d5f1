// Pages whose tree is easy to get wrong, each with the tree that Chromium's parser builds for it,
// written as dump_tree writes it (page_tree_pages.h).
#pragma once

#include <string>
#include <vector>

namespace gleanstack::parser::testing {

// Pairs small HTML inputs with the exact text that dump_tree should give for their trees, so that
// a parse can be checked by comparing two strings. The rows are plain data built in one function,
// and a helper that repeats a string writes both the deeply nested inputs and the matching runs of
// closing marks. Nothing here parses or compares. The expected texts follow dump_tree's notation
// byte for byte, so a change to its escapes, its foreign mark or the way it joins texts has to be
// made in these rows too.
struct TreeRow {
  // A label for telling rows apart in messages. It differs from row to row and has no part in the
  // parse or in the expected tree.
  std::string name;
  // The page as raw bytes, not necessarily valid UTF-8. It may hold NUL, so pass it on with its
  // size: code that reads it as a C string would cut the "NUL" row off inside its first attribute
  // value.
  std::string html;
  // The dump_tree text. Each </> closes the innermost open element, whatever its name, so the
  // marks must balance the start tags, including those of the html, head and body elements that
  // the parser adds by itself. Names are in lower case (foreignObject becomes foreignobject), and
  // a line feed is written as \0a. Neighbouring texts share one pair of brackets: in "stray text
  // in a table" the letters a, b, c and d come from four places and are expected as [abcd] before
  // the table. Template contents do not show, so a template is just <template></>.
  std::string tree;
};

// Returns n copies of s joined without a separator, and an empty string for n = 0. n must not be
// negative: the cast would turn it into a huge size, and for a non-empty s the reserve would throw
// std::length_error.
inline std::string repeated(const std::string& s, int n) {
  std::string out;
  // The final length is known up front, so the loop appends without reallocating: "</>" taken 302
  // times needs 3 * 302 = 906 bytes.
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Builds the whole table anew on each call and returns it by value, so a caller owns its copy and
// should keep it while holding references to rows. The string literal suffix brought in here
// matters for the page with NUL bytes: without the s, the std::string would be made from a char
// pointer and end at the first NUL.
inline std::vector<TreeRow> browser_tree_rows() {
  using namespace std::string_literals;
  // The start of a tree whose page names no html, head or body element. It leaves html and body
  // open, so a row that uses it ends with two more </>. In the six-round row each round opens svg,
  // font and style, which makes 6 * 3 = 18 closing marks before the <p>; then come the marks for
  // p, body and html. The font stays inside the svg there because its attribute is olor; with
  // color it would break out, as other rows show.
  const std::string head = "<html><head></><body>";
  // Fields are filled by position as name, html, tree; all three are strings, so swapped ones
  // still compile. Some literals are split in mid-word because a \x escape takes every hex digit
  // that follows: "\x01" directly before b would be read as \x01b. Of a repeated attribute the
  // first one counts, as in a a b, which gives a="" b="". In the invalid UTF-8 row, F0 9F 98 is
  // one truncated sequence and gives one U+FFFD, while ED A0 80 gives three, since A0 cannot
  // follow ED, and F4 90 80 80 gives four.
  return {
      // A form's last text stays in the form.
      {"form text", "<form>abc</form>", "<html><head></><body><form>[abc]</></></>"},
      {"form text in a div", "<div><form>Price 10</form></div>",
       "<html><head></><body><div><form>[Price 10]</></></></>"},
      // <main> is a special element.
      {"main in b", "<b><main></b>", "<html><head></><body><b></><main><b></></></></>"},
      {"main in dd", "<dd><main><dt>", "<html><head></><body><dd><main><dt></></></></></>"},
      // Pages that stopped the process under the former tree builder.
      {"select in svg desc in caption", "<table><caption><svg><select><desc><table><table>",
       "<html><head></><body><table><caption><svg (foreign)><select (foreign)><desc "
       "(foreign)><table></><table></></></></></></></></>"},
      {"select in math mi in td", "<table><td><math><select><mi><table><table>",
       "<html><head></><body><table><tbody><tr><td><math (foreign)><select (foreign)><mi "
       "(foreign)><table></><table></></></></></></></></></></>"},
      {"select in math mi in tbody", "<table><tbody><math><td><mi><select></tbody>",
       "<html><head></><body><math (foreign)><td (foreign)><mi "
       "(foreign)><select></></></></><table><tbody></></></></>"},
      {"select in foreignObject in th", "<table><caption><svg><th><foreignObject><select></table>",
       "<html><head></><body><table><caption><svg (foreign)><th (foreign)><foreignobject "
       "(foreign)><select></></></></></></></></>"},
      {"table in svg desc in template", "<template><svg><html><desc><table></table></body>",
       "<html><head><template></></><body></></>"},
      // Repeated attributes without a value.
      {"repeated attributes, six rounds",
       repeated("<svg><font c c olor><style>", 6) + "<p title title class=b>x</p>",
       head + repeated("<svg (foreign)><font (foreign) c=\"\" olor=\"\"><style (foreign)>", 6) +
           repeated("</>", 18) + "<p title=\"\" class=\"b\">[x]</></></>"},
      {"repeated attributes before a frameset", "<input ty ty pe=hidden><frameset>",
       "<html><head></><body><input ty=\"\" pe=\"hidden\"></></></>"},
      {"repeated attributes in a template",
       "<template><svg><font c c olor><style></template><p id=x>y",
       "<html><head><template></></><body><p id=\"x\">[y]</></></>"},
      {"repeated attributes, custom element", "<div></></><my-widget a a b>t</my-widget></div>",
       "<html><head></><body><div><my-widget a=\"\" b=\"\">[t]</></></></>"},
      {"repeated attributes, hidden input in a table", "<table><input a a type=hidden></table>",
       "<html><head></><body><table><input a=\"\" type=\"hidden\"></></></></>"},
      {"repeated attributes, annotation-xml",
       "<math><annotation-xml a a encoding=\"text/html\"><div>d</div></annotation-xml></math>",
       "<html><head></><body><math (foreign)><annotation-xml (foreign) a=\"\" "
       "encoding=\"text/html\"><div>[d]</></></></></>"},
      {"repeated attributes, font in svg", "<svg><font a a color=red>f</font></svg>",
       "<html><head></><body><svg (foreign)></><font a=\"\" color=\"red\">[f]</></></>"},
      // </> before a tag is ignored.
      {"empty end tag", "<div></><a href=\"/q\" class=c>l</a></div>",
       "<html><head></><body><div><a href=\"/q\" class=\"c\">[l]</></></></>"},
      {"empty end tags, custom element", "<div></><my-widget data-x=1>t</my-widget></div>",
       "<html><head></><body><div><my-widget data-x=\"1\">[t]</></></></>"},
      // Later <body> and <html> tags add the attributes their element lacks.
      {"later body", "<body a=1 ab=2><p>x</p><body a a b>",
       "<html><head></><body a=\"1\" ab=\"2\" b=\"\"><p>[x]</></></>"},
      {"later html", "<html x=1><body><html y y z=2>",
       "<html x=\"1\" y=\"\" z=\"2\"><head></><body></></>"},
      {"later body after deep divs", repeated("<div>", 300) + "x<body a a b=1>",
       "<html><head></><body a=\"\" b=\"1\">" + repeated("<div>", 300) + "[x]" +
           repeated("</>", 302)},
      {"body tag in a script", "<body><script>s<body a a b></script><body c c d>",
       "<html><head></><body c=\"\" d=\"\"><script>[s<body a a b>]</></></>"},
      {"body tag in a comment and a value",
       "<body><!--<body a a b>--><div title=\"<body q q r>\"></div>",
       "<html><head></><body><!--<body a a b>--><div title=\"<body q q r>\"></></></>"},
      {"body tag in a body's value", "<body><body title=\"<body a a b>\" c c d>",
       "<html><head></><body title=\"<body a a b>\" c=\"\" d=\"\"></></>"},
      {"body tag in another tag", "<b a <body = a a b>",
       "<html><head></><body><b a=\"\" <body=\"a\" b=\"\"></></></>"},
      {"body tag in a body tag", "<body x=1 <body = a a b>",
       "<html><head></><body x=\"1\" <body=\"a\" a=\"\" b=\"\"></></>"},
      {"html tag in a value", "<a b b=<html/o a a U>",
       "<html><head></><body><a b=\"\" a=\"\" u=\"\"></></></>"},
      {"body tag in a doctype", "<p><!DOCTYPE x <body a a b><body c c d>",
       "<html><head></><body c=\"\" d=\"\"><p></></></>"},
      {"script after font color in math", "<math><font a a color><script><m/< </script><b a a c>",
       "<html><head></><body><math (foreign)></><font a=\"\" color=\"\"><script>[<m/< ]</><b "
       "a=\"\" c=\"\"></></></></>"},
      {"frameset after font color in math", "<math><font a a color><frameset>",
       "<html><head></><frameset></></>"},
      // Tables: stray texts and inputs move before the table, hidden inputs stay.
      {"stray text in a table", "<table>a<tr>b<td>x</td>c</tr>d</table>",
       "<html><head></><body>[abcd]<table><tbody><tr><td>[x]</></></></></></>"},
      {"inputs in a table",
       "<table><input type=hidden><input type=text><input type=HIDDEN>b</table>",
       "<html><head></><body><input type=\"text\"></>[b]<table><input type=\"hidden\"></><input "
       "type=\"HIDDEN\"></></></></>"},
      {"form in a table", "<table><form><tr><td>x</form>y</table>",
       "<html><head></><body><table><form></><tbody><tr><td>[xy]</></></></></></>"},
      // Foreign content.
      {"svg and math",
       "<svg viewbox=\"0 0 1 1\"><foreignObject><p>p</p></foreignObject>"
       "<rect xlink:href=x/></svg><math definitionurl=u><mi>x</mi></math>",
       "<html><head></><body><svg (foreign) viewbox=\"0 0 1 1\"><foreignobject "
       "(foreign)><p>[p]</></><rect (foreign) xlink:href=\"x/\"></></><math (foreign) "
       "definitionurl=\"u\"><mi (foreign)>[x]</></></></>"},
      {"html breaks out of svg", "<svg><desc>d</desc><b>b</b>c</svg>",
       "<html><head></><body><svg (foreign)><desc (foreign)>[d]</></><b>[b]</>[c]</></>"},
      {"annotation-xml encodings",
       "<math><annotation-xml encoding=Text/HTML><div>a</div></annotation-xml>"
       "<annotation-xml encoding=foo><div>b</div></annotation-xml></math>",
       "<html><head></><body><math (foreign)><annotation-xml (foreign) "
       "encoding=\"Text/HTML\"><div>[a]</></><annotation-xml (foreign) "
       "encoding=\"foo\"></></><div>[b]</></></>"},
      // CDATA sections: text in foreign content, a comment elsewhere.
      {"cdata in foreignObject in a table", "<table><svg><foreignObject><![CDATA[<]]>\n",
       "<html><head></><body><svg (foreign)><foreignobject "
       "(foreign)>[<\\0a]</></><table></></></>"},
      {"cdata after an empty end tag in a table",
       "<table><svg><foreignObject></><![CDATA[>]]>x<p>y</p></foreignObject></svg><tr><td>z",
       "<html><head></><body><svg (foreign)><foreignobject "
       "(foreign)>[>x]<p>[y]</></></><table><tbody><tr><td>[z]</></></></></></>"},
      {"cdata in math in a table",
       "<table><tr><td><math><mi><![CDATA[a]]>b</mi></math><table><math><mtext><![CDATA[c]]> ",
       "<html><head></><body><table><tbody><tr><td><math (foreign)><mi (foreign)>[ab]</></><math "
       "(foreign)><mtext (foreign)>[c ]</></><table></></></></></></></>"},
      {"cdata in script, value, html and svg",
       "<script>//<![CDATA[\nvar a = 1 > 0;\n//]]></script><p title=\"<![CDATA[x]]>\">"
       "t<![CDATA[u]]>v<!-- <![CDATA[w]]> --></p><svg><![CDATA[a<b]]>c</svg>",
       "<html><head><script>[//<![CDATA[\\0avar a = 1 > 0;\\0a//]]>]</></><body><p "
       "title=\"<![CDATA[x]]>\">[t]<!--[CDATA[u]]-->[v]<!-- <![CDATA[w]]> --></><svg "
       "(foreign)>[a<bc]</></></>"},
      {"line feed after pre, textarea and listing",
       "<pre title=<![CDATA[x]]>\na</pre><textarea title=<![CDATA[y]]>\nb</textarea>"
       "<listing title=<![CDATA[z]]>\nc</listing>",
       "<html><head></><body><pre title=\"<![CDATA[x]]\">[a]</><textarea "
       "title=\"<![CDATA[y]]\">[b]</><listing title=\"<![CDATA[z]]\">[c]</></></>"},
      // Characters.
      {"control characters",
       "<p title=\"a\x01"
       "b\">\x0B&#1;\x7F&#x80;\xEF\xBF\xBE</p>",
       "<html><head></><body><p title=\"a\\01b\">[\\0b\\01\x7F\xE2\x82\xAC\xEF\xBF\xBE]</></></>"},
      {"NUL", "<p title=\"a\0b\">c\0d&#0;</p><textarea>e\0f</textarea>"s,
       "<html><head></><body><p title=\"a\xEF\xBF\xBD"
       "b\">[cd\xEF\xBF\xBD]</><textarea>[e\xEF\xBF\xBD"
       "f]</></></>"},
      {"invalid UTF-8",
       "<p title=\"\xFF\xE2\x82\">\xF0\x9F\x98\xC3\xA9\xED\xA0\x80\xF4\x90\x80\x80x</p>"
       "<i \xF3\xB0 \x81 I>z</i>",
       // One U+FFFD for each ill-formed sequence; the second name of the <i> repeats the first.
       "<html><head></><body><p "
       "title=\"\xEF\xBF\xBD\xEF\xBF\xBD\">["
       "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF"
       "\xBD\xEF\xBF\xBDx]</><i \xEF\xBF\xBD=\"\" i=\"\">[z]</></></>"},
      {"character references", "<p>&notin;&noti;&notit;&#x110000;&#xD800;&amp</p>",
       "<html><head></><body><p>[\xE2\x88\x89\xC2\xACi;\xC2\xACit;\xEF\xBF\xBD\xEF\xBF\xBD&]</></"
       "></>"},
  };
}

}  // namespace gleanstack::parser::testing
