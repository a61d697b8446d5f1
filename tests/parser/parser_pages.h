// Pages the parser tests build rather than keep: long lists and deep nesting.
#pragma once

#include <string>

namespace gleanstack::parser::testing {

// A shop list of `count` cards, each of which leaves its own <div> unclosed (so every card
// nests in the one before), then a footer.
inline std::string unclosed_cards_page(int count = 400) {
  std::string html =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Shop</title></head><body>\n"
      "<div id=\"list\" class=\"list\">\n";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    html += "<div class=\"card\" data-i=\"" + n + "\"><h3 class=\"name\"><a href=\"/item/" + n +
            "\">Item " + n + "</a></h3><div class=\"price\">¥" + n + "</div>" +
            (i % 50 == 0 ? "<div class=\"badge\"></div>" : "") + "\n";
  }
  html += "<footer id=\"foot\"><p class=\"copy\">© shop</p></footer>\n</div></body></html>\n";
  return html;
}

// `depth` nested elements (no end tags) around one text.
inline std::string deep_page(int depth) {
  std::string html = "<!doctype html><html><body>";
  html.reserve(html.size() + static_cast<std::size_t>(depth) * 16);
  for (int i = 0; i < depth; ++i) html += i % 2 == 0 ? "<span class=\"n\">" : "<x-n>";
  html += "<b id=\"core\">core</b>";
  return html;
}

// A flat list of `count` items, every third of class "c" and every fifth of class "d", with a
// paragraph now and then among them and white space between them.
inline std::string flat_list_page(int count) {
  std::string html = "<!doctype html><html><body><h1>List</h1><ul id=\"list\">\n";
  for (int i = 1; i <= count; ++i) {
    std::string cls = i % 3 == 0 ? "c" : "";
    if (i % 5 == 0) cls += cls.empty() ? "d" : " d";
    html += "<li id=\"i" + std::to_string(i) + "\"" +
            (cls.empty() ? "" : " class=\"" + cls + "\"") + ">" + std::to_string(i) + "</li>" +
            (i % 4 == 0 ? "\n" : " ");
    if (i % 97 == 0) html += "<p class=\"c\">note</p>\n";
  }
  return html + "</ul><p id=\"after\">end</p></body></html>\n";
}

// `depth` nested <div>s of classes "k0", "k1", "k2" in turn; each holds a span, now and then a
// section with a paragraph, the next level, and a closing paragraph.
inline std::string nested_page(int depth) {
  std::string html = "<!doctype html><html><body>\n";
  for (int i = 0; i < depth; ++i) {
    html += "<div class=\"k" + std::to_string(i % 3) + "\"><span class=\"s\">" + std::to_string(i) +
            "</span>";
    if (i % 4 == 0) html += "<section><p class=\"c\">in " + std::to_string(i) + "</p></section>";
  }
  for (int i = depth; i-- > 0;) {
    html += "<p class=\"t" + std::to_string(i % 2) + "\">end</p></div>\n";
  }
  return html + "</body></html>\n";
}

// Attribute values that hold NUL (read as U+FFFD), control characters and noncharacters, by
// reference and raw.
inline std::string control_characters_page() {
  const std::string nul(1, '\0');
  return "<!doctype html><html><body>\n"
         "<p id=\"n1\" title=\"a" +
         nul +
         "b\">raw NUL</p>\n"
         "<p id=\"n2\" title=\"a&#0;b\">NUL reference</p>\n"
         "<p id=\"n3\" title=\"a\xEF\xBF\xBD"
         "b\">U+FFFD</p>\n"
         "<p id=\"c1\" title=\"a&#1;b\" class=\"&#11;x y\" lang=\"&#1;x\" "
         "data-v=\"&#31;&#31;\">U+0001</p>\n"
         "<p id=\"c2\" title=\"a&#1;b\" data-v=\"&#x1f;\">U+0001 again</p>\n"
         "<p id=\"c3\" title=\"a\tb\">tab</p>\n"
         "<p id=\"c4\" title=\"a&#xFFFE;b\">U+FFFE</p>\n"
         "<p id=\"c5\" data-v=\"x&#127;y\">U+007F</p>\n"
         "<p id=\"c6\" title=\"A&#2;B\" type=\"&#2;X\">U+0002</p>\n"
         "<p id=\"&#1;id\" title=\"a&#1;&#2;&#3;'&quot;b\">quotes</p>\n"
         // The same characters written raw.
         "<p id=\"r1\" title=\"a\x01"
         "b\" class=\"\x0b"
         "x y\" data-v=\"\x1f\">raw</p>\n"
         "<p id=\"r2\" data-v=\"x\x7fy\" title=\"a\xEF\xBF\xBE"
         "b\">raw U+FFFE</p>\n"
         "<p id=\"r3\" title=\"a\xC2\x80"
         "b\" lang=\"\x01"
         "x\">raw U+0080</p>\n"
         "</body></html>\n";
}

// Tags that repeat an attribute, with and without values, in other cases, at every place.
inline std::string repeated_attributes_page() {
  return "<!doctype html><html><body>\n"
         "<p title=a title class=b id=k>1</p>\n"
         "<p TITLE title class=b>2</p>\n"
         "<p class=b title title href=/h>3</p>\n"
         "<p title title title class=b id=k2>4</p>\n"
         "<p id=k3 class=b class id id>5</p>\n"
         "<p a a b ab=x>6</p>\n"
         "<p ab a a b>7</p>\n"
         "<p title=1 Title\nclass=b /title/id=k4>8</p>\n"
         "<select><option selected selected value=v1>x</option><option "
         "value=v2>y</option></select>\n"
         "<a download download href=\"/f.pdf\">f</a>\n"
         "<svg viewBox=\"0 0 1 1\" VIEWBOX xlink:title=t xlink:title></svg>\n"
         "</body></html>\n";
}

// Lists and nesting for chains of combinators, ":has()" and ":nth-child(... of S)".
inline std::string chains_page() {
  std::string html = "<!doctype html><html><body><ul>";
  for (int i = 0; i < 40; ++i) {
    html += "<li class=\"" + std::string(i % 2 == 0 ? "c1" : "") + (i % 3 == 0 ? " c" : "") +
            "\">" + std::to_string(i) + "</li>";
  }
  html += "</ul><section><x></x>";
  for (int i = 0; i < 12; ++i) html += "<p>" + std::to_string(i) + "</p>";
  html += "<b></b></section>";
  for (int i = 0; i < 8; ++i) html += "<div><p>" + std::to_string(i) + "</p>";
  html += "<x></x>";
  return html;
}

}  // namespace gleanstack::parser::testing
