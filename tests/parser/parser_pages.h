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

}  // namespace gleanstack::parser::testing
