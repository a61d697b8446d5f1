// The in-page light DOM serializer and the two probes, run in Chromium on fixture pages.
#include <gtest/gtest.h>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/utils/script_library.h"
#include "tests/browser/devtools_fixture.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::browser {
namespace {

// Names come out in iteration order, and the lists they are compared with are not alphabetical
// ("url" before "title"). A match therefore also needs Json to keep the order in which the script
// wrote its properties.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// The record whose attrs.id is `id`.
const Json& by_id(const Json& dom, const std::string& id) {
  // The result is a reference into dom, so dom must outlive it and must not be reassigned while it
  // is in use. The first record with the id wins.
  for (const auto& node : dom["nodes"]) {
    if (node["attrs"]["id"] == id) return node;
  }
  // Throwing lets callers use the result without a check; GoogleTest reports the exception as a
  // failure of the running test.
  throw std::runtime_error("no record with id " + id);
}

// Returns the first entry with exactly this selector text, or null, which lets tests assert
// absence as well as presence. The pointer leads into patterns, so it is good for no longer than
// that value.
const Json* pattern(const Json& patterns, const std::string& selector) {
  for (const auto& p : patterns) {
    if (p["selector"] == selector) return &p;
  }
  return nullptr;
}

TEST(DevtoolsScripts, TextsComeFromTheScriptFolder) {
  const auto dir = std::filesystem::path(js_dir());
  EXPECT_EQ(dir, utils::package_root() / "browser" / "js_scripts");
  EXPECT_EQ(LIGHT_DOM_SCRIPT, gleanstack::testing::read_file(dir / "light_dom.js"));
  EXPECT_EQ(PROBE_REPEATED_NODES_SCRIPT,
            gleanstack::testing::read_file(dir / "probe_repeated_nodes.js"));
  EXPECT_EQ(PROBE_ECOM_PRODUCTS_SCRIPT,
            gleanstack::testing::read_file(dir / "probe_ecom_products.js"));

  // A missing file gives the built-in copy; an existing one its text.
  gleanstack::testing::TempDir tmp;
  EXPECT_EQ(load_script_or_builtin((tmp / "absent.js").string(), "built-in"), "built-in");
  gleanstack::testing::write_file(tmp / "present.js", "from file");
  EXPECT_EQ(load_script_or_builtin((tmp / "present.js").string(), "built-in"), "from file");
}

// Adds generated pages to the fixture files. SetUp calls add_routes before it starts the server,
// so these handlers are in place by the first navigation.
class LightDomTest : public DevtoolsTest {
 protected:
  void add_routes() override {
    auto& srv = server_.server();
    // One parent with far more children than the serializer records, so the per-parent limit
    // shows.
    srv.Get("/long-list", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<!doctype html><title>list</title><body><ul id='list'>";
      for (int i = 0; i < 2000; ++i) html += "<li class='row'>row " + std::to_string(i) + "</li>";
      res.set_content(html + "</ul></body>", "text/html");
    });
    // 1 body + 30 divs + 30 * 40 paragraphs = 1231 elements. Even with 30 children kept per
    // parent, 1 + 30 + 30 * 30 = 931 remain, so the total limit of 900 is what ends the walk.
    srv.Get("/wide", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<!doctype html><title>wide</title><body>";
      for (int i = 0; i < 30; ++i) {
        html += "<div>";
        for (int j = 0; j < 40; ++j) html += "<p>cell</p>";
        html += "</div>";
      }
      res.set_content(html + "</body>", "text/html");
    });
    // Each name here is legal in HTML but not as a bare CSS name: a leading digit, a dot, a colon,
    // a slash, a quote. The last paragraph has a class attribute of blanks alone.
    srv.Get("/escapes", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><title>escapes</title><body><div id='1st' class='md:flex w-1/2'>a</div>"
          "<div id='a.b'>b</div><span data-sku='x\"y'>c</span><p class='  '>d</p></body>",
          "text/html");
    });
    // Classes are numbered from 1 and body has depth 0, so the number in a div's class equals its
    // depth.
    srv.Get("/deep", [](const httplib::Request&, httplib::Response& res) {
      std::string html = "<!doctype html><title>deep</title><body>";
      for (int i = 0; i < 40; ++i) html += "<div class='d" + std::to_string(i + 1) + "'>";
      for (int i = 0; i < 40; ++i) html += "</div>";
      res.set_content(html + "</body>", "text/html");
    });
  }

  // Runs on whatever page is open at the moment; after a navigation it has to be called again.
  Json light_dom() { return driver_->eval_js(LIGHT_DOM_SCRIPT); }

  // Number of elements a selector matches in the page, or -1 when it throws.
  int match_count(const std::string& selector) {
    // json_text turns the selector into a quoted JavaScript literal, so its backslashes and quotes
    // reach querySelectorAll unchanged: div.md\:flex is sent as "div.md\\:flex". The catch turns a
    // syntax error into -1, which no expected count equals.
    return driver_
        ->eval_js(
            "(function(s){try{return document.querySelectorAll(s).length;}"
            "catch(e){return -1;}})(" +
            json_text(Json(selector)) + ")")
        .get<int>();
  }
};

TEST_F(LightDomTest, RecordsAndTheirFields) {
  open("light_dom.html");
  const Json dom = light_dom();
  EXPECT_EQ(keys(dom),
            (std::vector<std::string>{"url", "title", "viewport", "nodes", "repeated_patterns"}));
  EXPECT_EQ(dom["url"], page("light_dom.html"));
  EXPECT_EQ(dom["title"], "Light DOM page");
  EXPECT_GT(dom["viewport"]["width"].get<int>(), 0);
  EXPECT_GT(dom["viewport"]["height"].get<int>(), 0);

  const Json& nodes = dom["nodes"];
  const Json& root = nodes[0];
  EXPECT_EQ(keys(root),
            (std::vector<std::string>{"idx", "parent", "tag", "depth", "index", "text", "attrs",
                                      "child_count", "interactive", "input_like"}));
  EXPECT_EQ(root["tag"], "body");
  EXPECT_EQ(root["parent"], -1);
  EXPECT_EQ(root["depth"], 0);
  // A record's idx is its position in the array, which is what allows parent to be used as an
  // array index. The root is left out of the parent lookup because its parent is -1, which is no
  // valid position.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]["idx"], i);
    if (i > 0) {
      const Json& parent = nodes[nodes[i]["parent"].get<std::size_t>()];
      EXPECT_EQ(nodes[i]["depth"], parent["depth"].get<int>() + 1);
    }
  }
  EXPECT_EQ(keys(root["attrs"]),
            (std::vector<std::string>{"id", "class", "role", "name", "type", "href", "src",
                                      "aria-label", "placeholder"}));

  // Interactive children come first: the link, then the ten blocks.
  const Json& blocks = by_id(dom, "blocks");
  // Children are found by comparing parent with the container's idx and kept in array order, so
  // the checks below cover both the order of the records and the index each one carries.
  std::vector<std::pair<std::string, int>> children;
  for (const auto& n : nodes) {
    if (n["parent"] == blocks["idx"]) children.emplace_back(n["text"], n["index"]);
  }
  ASSERT_EQ(children.size(), 11u);
  EXPECT_EQ(children[0], (std::pair<std::string, int>{"More", 0}));
  EXPECT_EQ(children[1], (std::pair<std::string, int>{"b0", 1}));
  EXPECT_EQ(children[10], (std::pair<std::string, int>{"b9", 10}));
  EXPECT_EQ(by_id(dom, "more")["attrs"]["href"], "/next?page=2");

  // Skipped tags have no records; the container still counts them and its text may hold
  // the script's source.
  for (const auto& n : nodes) {
    for (const char* skipped : {"script", "style", "noscript", "template"}) {
      EXPECT_NE(n["tag"], skipped);
    }
  }
  const Json& kinds = by_id(dom, "hidden-kinds");
  EXPECT_EQ(kinds["child_count"], 5);
  EXPECT_NE(kinds["text"].get<std::string>().find("insideScript"), std::string::npos);

  struct Field {
    std::string id;
    std::string text;
    bool interactive;
    bool input_like;
  };
  // Text comes from the value or the placeholder where there is one, and may be empty. The two
  // flags are independent: "btn" is just interactive, "with-value" just input-like, "check" both.
  for (const auto& f : std::vector<Field>{{"with-value", "typed value", false, true},
                                          {"with-placeholder", "Search here", false, true},
                                          {"untyped", "", false, true},
                                          {"btn", "", true, false},
                                          {"check", "on", true, true},
                                          {"roleless", "clickable by property", true, false}}) {
    const Json& n = by_id(dom, f.id);
    EXPECT_EQ(n["text"], f.text) << f.id;
    EXPECT_EQ(n["interactive"], f.interactive) << f.id;
    EXPECT_EQ(n["input_like"], f.input_like) << f.id;
  }

  // The loop stops at 100 characters, of which 96 are kept: nine full runs of digits and then
  // 012345. The ellipsis comes on top of the 96.
  const std::string digits = "0123456789";
  std::string cut;
  while (cut.size() < 96) cut += digits;
  EXPECT_EQ(by_id(dom, "long")["text"], cut.substr(0, 96) + "\u2026");

  const Json& classy = by_id(dom, "classy");
  EXPECT_EQ(classy["attrs"]["class"], Json::array({"card", "item", "active"}));
  EXPECT_EQ(classy["attrs"]["role"], "button");
  EXPECT_EQ(classy["attrs"]["data-testid"].get<std::string>().size(), 64u);
  // The data- attributes follow the nine fixed keys. The whole list is compared, so a further key
  // would fail too.
  EXPECT_EQ(keys(classy["attrs"]),
            (std::vector<std::string>{"id", "class", "role", "name", "type", "href", "src",
                                      "aria-label", "placeholder", "data-testid", "data-extra-one",
                                      "data-extra-two", "data-extra-three"}));
  EXPECT_TRUE(classy["interactive"].get<bool>());
}

TEST_F(LightDomTest, RepeatedPatternsAreValidSelectors) {
  open("light_dom.html");
  const Json dom = light_dom();
  const Json& patterns = dom["repeated_patterns"];
  EXPECT_LE(patterns.size(), 15u);
  // Starting at 1 keeps i - 1 in range, also for an empty list. Equal counts may stand in either
  // order.
  for (std::size_t i = 1; i < patterns.size(); ++i) {
    EXPECT_GE(patterns[i - 1]["count"].get<int>(), patterns[i]["count"].get<int>());
  }
  const Json* cards = pattern(patterns, "div.product.tile");
  ASSERT_NE(cards, nullptr);
  EXPECT_EQ((*cards)["count"], 12);
  EXPECT_EQ((*cards)["example_texts"], Json::array({"Card 1", "Card 2", "Card 3"}));
  EXPECT_EQ(pattern(patterns, "p.rare"), nullptr);  // only four

  // Class names, ids and attribute values that need escaping still give working selectors.
  const Json* escaped = pattern(patterns, "div.md\\:flex.w-1\\/2");
  ASSERT_NE(escaped, nullptr);
  // In the C++ literal \\: stands for the CSS escape \:, so this is the same text that the pattern
  // list holds.
  EXPECT_EQ(match_count("div.md\\:flex.w-1\\/2"), 5);
  ASSERT_NE(pattern(patterns, "span[data-id=\"q\\\"uote\"]"), nullptr);
  EXPECT_EQ(match_count("span[data-id=\"q\\\"uote\"]"), 5);
  for (const auto& p : patterns) {
    // Both failures are caught here: -1 for a selector that does not parse and 0 for one that
    // finds nothing.
    EXPECT_GE(match_count(p["selector"]), 1) << p["selector"];
    EXPECT_GE(p["count"].get<int>(), 5);
    EXPECT_LE(p["example_texts"].size(), 3u);
  }
}

TEST_F(LightDomTest, LimitsOnChildrenNodesAndDepth) {
  driver_->goto_url(server_.url("/long-list"));
  Json dom = light_dom();
  // This refers into dom, which is reassigned for the next page, so the checks on list have to
  // come before that.
  const Json& list = by_id(dom, "list");
  // child_count is the real number of children, so a reader of the result can tell that 30 rows
  // out of 2000 were recorded.
  EXPECT_EQ(list["child_count"], 2000);
  int rows = 0;
  for (const auto& n : dom["nodes"]) rows += n["parent"] == list["idx"] ? 1 : 0;
  EXPECT_EQ(rows, 30);

  driver_->goto_url(server_.url("/wide"));
  dom = light_dom();
  EXPECT_EQ(dom["nodes"].size(), 900u);
  EXPECT_EQ(dom["nodes"][899]["idx"], 899);

  driver_->goto_url(server_.url("/deep"));
  dom = light_dom();
  // The page is a single chain of divs, so the last record is also the deepest.
  const Json& deepest = dom["nodes"].back();
  EXPECT_EQ(deepest["depth"], 32);
  EXPECT_EQ(deepest["attrs"]["class"], Json::array({"d32"}));
  // The div of class d33 is still counted although it is past the depth limit and has no record.
  EXPECT_EQ(deepest["child_count"], 1);
}

TEST_F(LightDomTest, DocumentWithoutBodyStartsAtTheDocumentElement) {
  open("nobody.svg");
  const Json dom = light_dom();
  ASSERT_FALSE(dom["nodes"].empty());
  EXPECT_EQ(dom["nodes"][0]["tag"], "svg");
  EXPECT_EQ(dom["nodes"][0]["parent"], -1);
  // SVG class names are not text: no class list.
  EXPECT_EQ(dom["nodes"][1]["tag"], "g");
  // In the DOM, className of an SVG element is an object rather than a string. The key stays, with
  // an empty array.
  EXPECT_EQ(dom["nodes"][1]["attrs"]["class"], Json::array());
}

TEST_F(LightDomTest, RepeatedNodeProbe) {
  open("light_dom.html");
  // The parentheses make the function text an expression that can be called by appending an
  // argument list, such as (3) for a minimum count of three.
  const std::string probe = "(" + PROBE_REPEATED_NODES_SCRIPT + ")";
  // Unapplied, the text is a function.
  EXPECT_TRUE(driver_->eval_js(PROBE_REPEATED_NODES_SCRIPT).is_string());

  const Json at_three = driver_->eval_js(probe + "(3)");
  ASSERT_TRUE(at_three.is_array());
  EXPECT_LE(at_three.size(), 30u);
  ASSERT_NE(pattern(at_three, "p.rare"), nullptr);
  EXPECT_EQ((*pattern(at_three, "p.rare"))["count"], 4);
  for (const auto& p : at_three) {
    EXPECT_GE(p["count"].get<int>(), 3);
    EXPECT_GE(match_count(p["selector"]), 1) << p["selector"];
  }

  // Zero and a missing argument both fall back to a minimum of ten: the 12 tiles stay, the four
  // p.rare elements drop out.
  for (const char* arg : {"0", ""}) {
    const Json at_ten = driver_->eval_js(probe + "(" + std::string(arg) + ")");
    for (const auto& p : at_ten) EXPECT_GE(p["count"].get<int>(), 10);
    EXPECT_NE(pattern(at_ten, "div.product.tile"), nullptr);
    EXPECT_EQ(pattern(at_ten, "p.rare"), nullptr);
  }

  // Every id and class selector works, escaped or not; a blank class text gives none.
  driver_->goto_url(server_.url("/escapes"));
  // A minimum of one also lists selectors that match a single element, as those built from ids do.
  const Json all = driver_->eval_js(probe + "(1)");
  for (const auto& p : all) {
    // Stricter than the check at three: the reported count must equal what the browser itself
    // finds.
    EXPECT_EQ(match_count(p["selector"]), p["count"].get<int>()) << p["selector"];
  }
  // A CSS name cannot start with a bare digit, so the 1 of "1st" is written as its hex code point
  // 31, and the space ends the escape.
  for (const char* selector :
       {"div#\\31 st", "div#a\\.b", "div.md\\:flex.w-1\\/2", "span[data-sku=\"x\\\"y\"]", "p"}) {
    EXPECT_NE(pattern(all, selector), nullptr) << selector;
  }
  EXPECT_EQ(pattern(all, "p."), nullptr);
}

TEST_F(LightDomTest, ProductCardProbe) {
  open("products.html");
  // Unlike the other probe, this text is evaluated as it stands and yields the array directly.
  const Json groups = driver_->eval_js(PROBE_ECOM_PRODUCTS_SCRIPT);
  ASSERT_TRUE(groups.is_array());
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0]["selector"], "div.card.p");
  EXPECT_EQ(groups[0]["count"], 2);
  EXPECT_EQ(groups[0]["example_texts"], Json::array({"Chair $30", "Desk 99.90 €"}));
  // A group of one card is reported too, so this probe has no minimum of several matches. The
  // sample texts cover a currency sign before and after the amount, and a decimal comma.
  const Json* sku = pattern(groups, "div[data-sku=\"a1\"]");
  ASSERT_NE(sku, nullptr);
  EXPECT_EQ((*sku)["example_texts"], Json::array({"Lamp € 12,50"}));
  // Containers that hold an image and a price count as well.
  EXPECT_NE(pattern(groups, "div#grid"), nullptr);
}

}  // namespace
}  // namespace gleanstack::browser
