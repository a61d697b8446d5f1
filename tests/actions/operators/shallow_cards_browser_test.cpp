/*
 * Runs op_list_shallow in a real Chromium tab on pages from a test server, and checks both the
 * report it returns and the records it leaves in the scratchpad. The fixture starts the server,
 * then a driver for a new tab, and puts that driver into the context which the operator receives.
 * The operator reads whatever page the tab shows, so each test calls open() before run(). Without
 * "as", records land under "child_pages". Server, driver and context belong to the fixture object,
 * which gtest builds anew for each test, so no scratchpad content passes from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gleanstack/actions/operators/shallow_cards.h"
#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::TestServer;

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A page of cards with long texts, made by the server.
std::string long_text_page() {
  // The first title has exactly 300 characters and the second 301, which pins the cut from both
  // sides. The second uses a letter of two bytes in UTF-8, so a cut that counted bytes would show
  // up as a different result.
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
         "<div class=\"product-card\"><h3 class=\"title\">" +
         repeat("A", 300) + "</h3><div class=\"item-link\">line one<br>" + repeat("B", 250) +
         "</div><div class=\"sku-x\">" + repeat("C", 400) +
         "</div></div>"
         "<div class=\"product-card\"><h3 class=\"title\">" +
         repeat("\u00e9", 301) + "</h3></div></body></html>";
}

class ShallowCardsBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    // The route is registered before the server starts, so it is in place for the first request.
    server_.server().Get("/gen/long.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(long_text_page(), "text/html; charset=utf-8");
    });
    server_.start();
    // A fresh tab of the program's one browser.
    driver_ = std::make_shared<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    driver_->start();
    // The context shares this driver with the fixture, so closing it through driver_ also stops
    // the browser that the operator uses.
    ctx_.browser = driver_;
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp was skipped or failed, and then driver_ may still be
    // null. The append test has already closed the driver by this point, so this can be a second
    // close.
    if (driver_) driver_->close();
  }

  void open(const std::string& path) { driver_->goto_url(server_.url(path), "load"); }
  Json run(const Json& params) { return op_list_shallow(ctx_, params); }
  // Hands out a reference, so what a test writes here is what the next run() finds.
  Json& pad() { return ctx_.scratchpad(); }
  std::string url(const std::string& path) const { return server_.url(path); }

  TestServer server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  ExecContext ctx_;
};

TEST_F(ShallowCardsBrowser, AutomaticCardSelectionTakesTheFirstMatchingSelector) {
  struct Case {
    const char* page;
    Json matched;
    Json titles;
  };
  const Case cases[] = {
      // product cards come before the menu's list items
      {"/cards/products.html",
       "div[class*='product-card']",
       {"Alpha \u963f\u5c14\u6cd5", "Beta", "Gamma", "Delta"}},
      // anchor cards come before the article
      {"/cards/anchors.html", "a.doubleCardWrapperAdapt--mEcC7olq", {"One", "Two"}},
      // list items come before div[data-item]
      {"/cards/list.html",
       "li",
       {"Item 1", "Item 2", "Item 3", "Item 4", "Item 5", "Item 6", "Item 7", "Item 8", "Item 9",
        "Item 10", "Item 11", "Item 12"}},
      {"/cards/empty.html", nullptr, Json::array()},
  };
  for (const Case& c : cases) {
    open(c.page);
    // The old string proves that a run without "append" replaces the value, also on the page
    // without cards, where an empty array must take its place.
    pad()["child_pages"] = "stale";
    const Json result = run(Json::object());
    EXPECT_EQ(result, (Json{{"ok", true},
                            {"extracted", c.titles.size()},
                            {"as", "child_pages"},
                            {"matched_selector", c.matched}}))
        << c.page;
    Json titles = Json::array();
    for (const Json& record : pad()["child_pages"]) {
      titles.push_back(record["title"]);
      // Only the presence of the keys is checked: with no "fields" given, title, cover and link
      // are read, and a card that lacks one still carries its key.
      EXPECT_TRUE(record.contains("cover") && record.contains("link")) << record;
    }
    EXPECT_EQ(titles, c.titles) << c.page;
  }

  // The loop ended on the empty page, so the anchor page has to be loaded and read again. Both
  // links come back absolute, one at the server root and one below /cards/, the folder of the page
  // itself.
  open("/cards/anchors.html");
  run(Json::object());
  EXPECT_EQ(pad()["child_pages"][0]["link"], url("/detail?id=1"));
  EXPECT_EQ(pad()["child_pages"][1]["link"], url("/cards/detail?id=2"));
}

TEST_F(ShallowCardsBrowser, ReadsTheRequestedFieldsOfEachCard) {
  open("/cards/products.html");
  const Json result =
      run({{"fields", {"title", "cover", "link", "price", "sku", " .price ", "Title", "url"}},
           {"as", "list_items"}});
  ASSERT_EQ(result["extracted"], 4) << result;
  const Json& items = pad()["list_items"];
  // "index" is the card's position among the matched cards, not among the kept records, so it
  // jumps from 2 to 4 while "extracted" is 4.
  const Json expected = Json::array({
      {{"index", 0},
       {"title", "Alpha \u963f\u5c14\u6cd5"},
       {"cover", url("/cards/img/p1.jpg")},
       {"link", url("/item/1?ref=list")},
       {"price", "\u00a5 12.50"},
       {"sku", "SKU-1"},
       {".price", "\u00a5 12.50"},
       {"Title", "Alpha \u963f\u5c14\u6cd5"},
       {"url", url("/item/1?ref=list")}},
      // only a placeholder image: the plain img selector takes it unfiltered
      {{"index", 1},
       {"title", "Beta"},
       {"cover", url("/cards/img/placeholder-2.png")},
       {"link", "https://shop.example.test/item/2"},
       {"price", "\u00a5 8"},
       {"sku", "ID-2"},
       {".price", ""},
       {"Title", "Beta"},
       {"url", "https://shop.example.test/item/2"}},
      // a background image is taken as written
      {{"index", 2},
       {"title", "Gamma"},
       {"cover", "img/poster3.jpg"},
       {"link", ""},
       {"price", ""},
       {"sku", "G- 3"},
       {".price", ""},
       {"Title", "Gamma"},
       {"url", ""}},
      // the empty card 3 is left out; a data: image under a cover box is taken as it is
      {{"index", 4},
       {"title", "Delta"},
       {"cover", "data:image/png;base64,iVBORw0KGgo="},
       {"link", ""},
       {"price", ""},
       {"sku", ""},
       {".price", ""},
       {"Title", "Delta"},
       {"url", ""}},
  });
  // Comparing the dumped text makes the order of the keys count too; it follows the order of the
  // requested fields, after "index".
  EXPECT_EQ(items.dump(), expected.dump());
}

TEST_F(ShallowCardsBrowser, CutsLongTextsInThePage) {
  open("/gen/long.html");
  const Json result = run({{"fields", {"title", ".item-link", "sku"}}, {"as", "k"}});
  ASSERT_EQ(result["extracted"], 2) << result;
  const Json& items = pad()["k"];
  EXPECT_EQ(items[0]["title"], repeat("A", 300));
  // One character over the limit gives 300 characters plus the ellipsis, so the stored text is 301
  // long.
  EXPECT_EQ(items[1]["title"], repeat("\u00e9", 300) + "\u2026");
  // A name containing "link" is read as a link, but this div has no href and its text comes back
  // instead. It is cut to 200 characters without an ellipsis: 8 for "line one", 1 for the line
  // break and 191 of the 250 Bs.
  EXPECT_EQ(items[0][".item-link"], "line one\n" + repeat("B", 191));
  // The sku keeps its 400 characters, as neither of the two cuts above applies to it.
  EXPECT_EQ(items[0]["sku"], repeat("C", 400));
  EXPECT_EQ(items[1][".item-link"], "");
}

TEST_F(ShallowCardsBrowser, GivenCardSelectorIsUsedAsItIs) {
  open("/cards/list.html");
  struct Case {
    Json selector;
    Json limit;
    Json matched;
    Json titles;
  };
  // A selector list yields cards in document order, not in the order of its parts, hence "Other A"
  // before the rows. An empty selector means automatic choice. Limits of 0 and -1 take no cards
  // but still report the selector that matched; "5" is read as a number and 2.9 is cut to 2.
  const Case cases[] = {
      {"div[data-item]", 50, "div[data-item]", {"Other A", "Other B"}},
      {"div[data-item], li.row", 3, "div[data-item], li.row", {"Other A", "Item 1", "Item 2"}},
      {".nothing", 50, nullptr, Json::array()},  // no fallback to the automatic selectors
      {"", 2, "li", {"Item 1", "Item 2"}},
      {"li", 0, "li", Json::array()},
      {"li", -1, "li", Json::array()},
      {"li", "5", "li", {"Item 1", "Item 2", "Item 3", "Item 4", "Item 5"}},
      {"li", 2.9, "li", {"Item 1", "Item 2"}},
  };
  for (const Case& c : cases) {
    const Json result = run({{"item_selector", c.selector}, {"item_limit", c.limit}});
    EXPECT_EQ(result["matched_selector"], c.matched) << c.selector << " " << c.limit;
    EXPECT_EQ(result["extracted"], c.titles.size()) << c.selector << " " << c.limit;
    Json titles = Json::array();
    for (const Json& record : pad()["child_pages"]) titles.push_back(record["title"]);
    EXPECT_EQ(titles, c.titles) << c.selector << " " << c.limit;
  }
}

TEST_F(ShallowCardsBrowser, VerifyOnlyLeavesTheScratchpadAlone) {
  open("/cards/list.html");
  pad()["child_pages"] = Json::array({{{"index", 0}, {"title", "kept"}}});
  // A copy is needed here, since pad() returns a reference and would otherwise be compared with
  // itself.
  const Json before = pad();
  const Json result = run({{"verify_only", true}, {"fields", {"name", "href"}}});
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["extracted"], 12);
  EXPECT_EQ(result["matched_selector"], "li");
  EXPECT_EQ(result["verify_only"], true);
  // Samples stop at five although 12 cards were counted. The assertion must be fatal because the
  // next line reads element 4 of a const value.
  ASSERT_EQ(result["samples"].size(), 5u);
  EXPECT_EQ(result["samples"][4], (Json{{"index", 4}, {"name", "Item 5"}, {"href", url("/p/5")}}));
  EXPECT_EQ(pad(), before);
}

TEST_F(ShallowCardsBrowser, AppendKeepsEarlierRecordsAlsoWhenAPageFails) {
  open("/cards/products.html");
  ASSERT_EQ(run({{"as", "list_items"}, {"append", false}})["extracted"], 4);
  open("/cards/list.html");
  EXPECT_EQ(run({{"as", "list_items"}, {"append", true}})["extracted"], 12);
  // 4 records from the first page and 12 from the second; the earlier ones stay in front.
  ASSERT_EQ(pad()["list_items"].size(), 16u);
  EXPECT_EQ(pad()["list_items"][0]["title"], "Alpha \u963f\u5c14\u6cd5");
  EXPECT_EQ(pad()["list_items"][15]["title"], "Item 12");

  // "||" is not CSS: the page program throws and the records gathered so far stay.
  const Json failed = run({{"as", "list_items"}, {"append", true}, {"item_selector", "li||div"}});
  // An exception in the page comes back as a report with "ok" false and does not leave the
  // operator as a C++ exception.
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["extracted"], 0);
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_EQ(pad()["list_items"].size(), 16u);

  // An invalid CSS field name fails only when a card is read with it.
  EXPECT_EQ(run({{"as", "list_items"}, {"append", true}, {"fields", {"a[["}}})["ok"], false);
  EXPECT_EQ(pad()["list_items"].size(), 16u);
  EXPECT_EQ(run({{"as", "fresh"}, {"item_selector", "li||div"}})["ok"], false);
  // A failed run on a key that was never set leaves an empty list there, so later readers find an
  // array.
  EXPECT_EQ(pad()["fresh"], Json::array());

  // A stopped browser is a failure too.
  driver_->close();
  EXPECT_EQ(run({{"as", "list_items"}, {"append", true}})["ok"], false);
  EXPECT_EQ(pad()["list_items"].size(), 16u);
}

}  // namespace
}  // namespace gleanstack::actions
