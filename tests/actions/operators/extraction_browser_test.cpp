// The link and item operators, old and new, on fixture list pages in real Chromium.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gleanstack/actions/operators/collect.h"
#include "gleanstack/actions/operators/extraction.h"
#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::shared_chromium;
using gleanstack::testing::TestServer;

// 25 matches of ".card||.result" (one element matches both) and a few odd elements.
std::string preview_page() {
  // The numbers are chosen for the preview test. ".card" matches 2 elements and ".result" 23, five
  // here and the 18 from the loop, which makes 25. The 120 and 121 character texts sit on both
  // sides of the preview's length limit, and the first div has more classes than a preview
  // selector shows.
  std::string body =
      "<div id=\"main\" class=\"card a  b c d\">Card one</div>"
      "<div class=\"card result\">Both</div>"
      "<li class=\"result\">" +
      std::string(120, 'x') +
      "</li>"
      "<li class=\"result\">" +
      std::string(121, 'y') +
      "</li>"
      "<li class=\"result\">  spaced\n   text  </li>"
      "<svg class=\"result\" width=\"1\" height=\"1\"></svg>"
      "<section>Plain</section>";
  for (int k = 1; k <= 18; ++k) body += "<li class=\"result\">Item " + std::to_string(k) + "</li>";
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>" + body +
         "</body></html>";
}

// Every test gets its own driver and context, so the scratchpad in which operators store their
// output starts fresh, while the server is shared by the suite. Operators return a short summary
// and put the records in the scratchpad, so the tests check both places.
class ExtractionBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<TestServer>();
    // The generated page is registered before the server starts, so no request can arrive while
    // the routes are still changing.
    server_->server().Get("/gen/preview.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(preview_page(), "text/html; charset=utf-8");
    });
    server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    driver_ = std::make_shared<browser::DevtoolsDriver>(shared_chromium().endpoint());
    driver_->start();
    ctx_.browser = driver_;
  }
  void TearDown() override {
    // driver_ stays null when SetUp ends before creating it, and TearDown still runs.
    if (driver_) driver_->close();
  }

  // The path is taken from the server's root, unlike at(), which puts relative paths below
  // /extraction/.
  void open(const std::string& path) { driver_->goto_url(server_->url(path), "load"); }
  Json& pad() { return ctx_.scratchpad(); }
  // An address on the fixture server, below /extraction/ unless it starts with "/".
  static std::string at(const std::string& path) {
    return server_->url(path.starts_with('/') ? path : "/extraction/" + path);
  }
  static Json urls(std::initializer_list<const char*> paths) {
    Json out = Json::array();
    // A leading "h" marks a full address that is kept as it is. A relative path starting with that
    // letter would be mistaken for one, so "/home" is written with its slash.
    for (const char* p : paths) out.push_back(p[0] == 'h' ? std::string(p) : at(p));
    return out;
  }

  inline static std::unique_ptr<TestServer> server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  ExecContext ctx_;
};

// Builds a record in the shape the item operators store. An empty {} passed for attrs or texts
// becomes null, not an object, so callers that use it must convert it before comparing.
Json item(const std::string& link, Json attrs, Json texts, const std::string& raw) {
  return Json{
      {"link", link}, {"attrs", std::move(attrs)}, {"texts", std::move(texts)}, {"rawText", raw}};
}

TEST_F(ExtractionBrowser, LinkExtractorAndCollectorAgreeOnContainersLinksAndFrames) {
  // The expected frame address below is the server's own with the nine-character host after the
  // seven-character scheme part replaced by localhost. That is the same server under another
  // origin, so the browser denies access to the frame's document.
  open("/extraction/links.html");
  // The "#foreign" frame really is out of the page's reach.
  ASSERT_EQ(driver_->eval_js("(() => { const f = document.getElementById('foreign');"
                             " try { return String(f.contentWindow.document); }"
                             " catch (e) { return e.name + ' ' + f.src; } })()"),
            "SecurityError " + server_->url("/extraction/frame.html").replace(7, 9, "localhost"));
  // What the page gives by default: the links of its own host, without repeats, in document order.
  // Several cases fall back to this list.
  const Json all = urls({"/top", "p/1", "p/2", "p/4"});
  const char* ad = "https://ads.example.test/x";
  struct Case {
    Json params;
    Json expected;
  };
  // "||" separates alternative selectors; parts are trimmed and blank ones skipped. Without dedupe
  // p/1 appears twice, and a null same_host_only lets the foreign link in. When no container
  // matches, allow_root_fallback false empties the result in the case that names a link_selector,
  // but not in the one without it. For require_substring, "|" separates alternatives and "regex:"
  // starts a pattern. A max_items of 0 means no limit, while -1 still gives one link.
  const Case cases[] = {
      {Json::object(), all},
      {{{"list_selector", "section.box|| ||  ol.more "}}, urls({"p/1", "p/2", "p/4"})},
      {{{"list_selector", "section.box||ol.more"}, {"dedupe", false}},
       urls({"p/1", "p/2", "p/1", "p/4"})},
      {{{"list_selector", "section.box||ol.more"}, {"dedupe", false}, {"same_host_only", nullptr}},
       urls({"p/1", "p/2", "p/1", ad, "p/4"})},
      // a container that matches the link selector is read itself
      {{{"list_selector", "section.box"}, {"link_selector", "[data-u]"}, {"attr", "data-u"}},
       urls({"u/1", "u/box2", "u/3"})},
      // links lacking the attribute give their href
      {{{"list_selector", "section.box"}, {"attr", "data-u"}},
       urls({"u/1", "p/2", "u/box2", "p/1", "u/3"})},
      {{{"list_selector", ".none"}, {"link_selector", "a.deep"}, {"allow_root_fallback", false}},
       Json::array()},
      {{{"list_selector", ".none"}, {"link_selector", "a.deep"}}, urls({"p/4"})},
      {{{"list_selector", ".none"}, {"allow_root_fallback", false}}, all},
      {{{"iframe_selector", "#inner"}}, urls({"f/1", "f/2"})},
      {{{"iframe_selector", "#foreign"}}, all},  // another origin: the top document
      {{{"iframe_selector", "#nothing"}}, all},
      {{{"require_substring", "p/1|p/4"}}, urls({"p/1", "p/4"})},
      {{{"require_substring", "regex:/p/[12]$"}}, urls({"p/1", "p/2"})},
      {{{"max_items", "2"}}, urls({"/top", "p/1"})},
      {{{"max_items", -1}}, urls({"/top"})},
      {{{"host_mode", "exact"}, {"max_items", 0}}, all},
  };
  for (const Case& c : cases) {
    // The stale value shows that the operator overwrites the key even when it finds nothing.
    pad()["links"] = "stale";
    EXPECT_EQ(op_extract_links(ctx_, c.params),
              (Json{{"count", c.expected.size()}, {"as", "links"}}))
        << c.params;
    EXPECT_EQ(pad()["links"], c.expected) << c.params;

    // The collector gets the same parameters in links mode under another key, so both operators
    // are held to one expected list.
    Json collect_params = c.params;
    collect_params["mode"] = "links";
    collect_params["as"] = "collected";
    const Json result = op_collect_links(ctx_, collect_params);
    // Nothing found reads as an empty item list.
    const Json expected_result =
        c.expected.empty()
            ? Json{{"mode", "items"},
                   {"count", 0},
                   {"as", "collected"},
                   {"links", 0},
                   {"links_as", "links"}}
            : Json{{"mode", "links"}, {"count", c.expected.size()}, {"as", "collected"}};
    EXPECT_EQ(result, expected_result) << c.params;
    // Even when the summary reads as items mode, the key holds an empty array.
    EXPECT_EQ(pad()["collected"], c.expected) << c.params;
  }
}

TEST_F(ExtractionBrowser, ItemExtractorRecords) {
  open("/extraction/cards.html");
  const std::string shop = "https://shop.example.test/item/3";
  const Json r1 = item(at("item/1"), {{"data-sku", "S1"}}, {{".price", "\u00a5 10"}},
                       "Alpha \u963f\u5c14\u6cd5 \u00a5 10");
  // A price element that is there but empty is stored as an empty text, while the selector
  // ".missing", which finds nothing, leaves no key at all.
  const Json r2 = item(at("item/2"), {{"data-sku", "S2"}}, {{".price", ""}}, "Beta");
  const Json r3 = item(shop, {{"data-sku", "S3"}}, {{".price", "\u00a5 30"}}, "Gamma \u00a5 30");
  const Json r4 = item(at("item/1"), Json::object(), Json::object(), "Alpha again");
  // A card without a link is still a record; its empty link is left out of the separate links
  // list.
  const Json r5 = item("", Json::object(), {{".price", "\u00a5 0"}}, "\u00a5 0");
  // The attribute list also holds a blank name and a number. Neither they nor data-empty show up
  // in the expected records, and the run does not fail on them.
  const Json fields = {{"item_selector", "div.card"},
                       {"attrs", {"data-sku", " data-empty ", "", 5}},
                       {"text_selectors", {".price", ".missing"}}};

  struct Case {
    Json params;
    Json items;
  };
  // With a link_selector that matches only the third card, the others keep their text but get an
  // empty link. The fallback to link elements needs both a link_selector and allow_root_fallback:
  // without either one the result is empty.
  const Case cases[] = {
      {fields, {r1, r2, r3, r4, r5}},
      {{{"item_selector", "div.card"}, {"max_items", 2}, {"attrs", {"data-sku"}}},
       {item(at("item/1"), {{"data-sku", "S1"}}, {}, r1["rawText"]),
        item(at("item/2"), {{"data-sku", "S2"}}, {}, "Beta")}},
      {{{"item_selector", "div.card"}, {"link_selector", "a[href^='https']"}},
       {item("", {}, {}, r1["rawText"]), item("", {}, {}, "Beta"),
        item(shop, {}, {}, "Gamma \u00a5 30"), item("", {}, {}, "Alpha again"),
        item("", {}, {}, "\u00a5 0")}},
      // no item: the link elements become the items, without a link of their own
      {{{"item_selector", ".none"}, {"link_selector", "a.main"}},
       {item("", {}, {}, "Alpha \u963f\u5c14\u6cd5"), item("", {}, {}, "Beta"),
        item("", {}, {}, "Gamma"), item("", {}, {}, "Alpha again")}},
      {{{"item_selector", ".none"}, {"link_selector", "a.main"}, {"allow_root_fallback", false}},
       Json::array()},
      {{{"item_selector", ".none"}}, Json::array()},
  };
  // The case is copied because its expected records are edited below.
  for (Case c : cases) {
    for (Json& record : c.items) {
      // The {} shorthand in the table is null, whereas the operator stores empty objects, so the
      // two are made equal here.
      if (record["attrs"].is_null()) record["attrs"] = Json::object();
      if (record["texts"].is_null()) record["texts"] = Json::object();
    }
    // The expected links follow from the records. Repeats stay: in the first case r1 and r4 both
    // give item/1, so four links come from five records.
    Json links = Json::array();
    for (const Json& record : c.items) {
      if (record["link"] != "") links.push_back(record["link"]);
    }
    pad()["items"] = "stale";
    EXPECT_EQ(op_extract_items(ctx_, c.params), (Json{{"count", c.items.size()},
                                                      {"as", "items"},
                                                      {"links", links.size()},
                                                      {"links_as", "links"}}))
        << c.params;
    EXPECT_EQ(pad()["items"], c.items) << c.params;
    EXPECT_EQ(pad()["links"], links) << c.params;
  }

  // The collector in items mode reads the same records, then filters and de-duplicates them.
  Json same = fields;
  // Without dedupe the collector must give exactly the extractor's five records.
  same["dedupe"] = false;
  op_collect_links(ctx_, same);
  EXPECT_EQ(pad()["items"], Json::array({r1, r2, r3, r4, r5}));
  // r4 goes because its link repeats r1, although its text differs. r5 stays, since an empty link
  // is not treated as a repeat.
  op_collect_links(ctx_, fields);
  EXPECT_EQ(pad()["items"], Json::array({r1, r2, r3, r5}));
  Json same_host = fields;
  same_host["same_host_only"] = true;
  same_host["as"] = "local";
  same_host["links_as"] = "local_links";
  // The foreign host removes r3 and the repeat removes r4. r5 has no link to judge and passes,
  // hence 3 records but 2 links.
  EXPECT_EQ(op_collect_links(ctx_, same_host), (Json{{"mode", "items"},
                                                     {"count", 3},
                                                     {"as", "local"},
                                                     {"links", 2},
                                                     {"links_as", "local_links"}}));
  EXPECT_EQ(pad()["local"], Json::array({r1, r2, r5}));
  EXPECT_EQ(pad()["local_links"], Json::array({at("item/1"), at("item/2")}));

  // Items inside a frame; links resolve against the page's own address.
  open("/extraction/links.html");
  EXPECT_EQ(op_extract_items(ctx_, {{"item_selector", "div.card"},
                                    {"iframe_selector", "#inner"},
                                    {"attrs", {"data-sku"}}})["count"],
            2);
  EXPECT_EQ(pad()["items"],
            Json::array({item(at("f/1"), {{"data-sku", "F1"}}, Json::object(), "Frame one"),
                         item(at("f/2"), {{"data-sku", "F2"}}, Json::object(), "Frame two")}));
  // A frame of another origin yields a count of 0 and no exception.
  EXPECT_EQ(op_extract_items(
                ctx_, {{"item_selector", "div.card"}, {"iframe_selector", "#foreign"}})["count"],
            0);
}

TEST_F(ExtractionBrowser, ItemPreview) {
  open("/gen/preview.html");
  // Mirrors the three fields that the preview stores for a sample.
  auto sample = [](int index, const std::string& selector, const std::string& text) {
    return Json{{"index", index}, {"selector", selector}, {"text_preview", text}};
  };
  // A preview selector is the tag, the id and the first three classes, so "card a  b c d" ends at
  // b. The svg shows no class, because its className is not a plain string in the DOM. "Both"
  // comes twice, once per selector part, as matches are not merged. The text of 120 characters is
  // kept whole, the one of 121 is cut to 120 plus an ellipsis, and runs of white space become one
  // blank.
  Json samples = Json::array({
      sample(0, "div#main.card.a.b", "Card one"),
      sample(1, "div.card.result", "Both"),
      sample(2, "div.card.result", "Both"),
      sample(3, "li.result", std::string(120, 'x')),
      sample(4, "li.result", std::string(120, 'y') + "\u2026"),
      sample(5, "li.result", "spaced text"),
      sample(6, "svg", ""),
  });
  // Seven samples above and 13 here, with indexes 7 to 19, fill the default limit of 20.
  for (int k = 1; k <= 13; ++k)
    samples.push_back(sample(6 + k, "li.result", "Item " + std::to_string(k)));

  // The total counts the 25 matches, not the 20 samples that were kept.
  EXPECT_EQ(op_select_items(ctx_, {{"item_selector", ".card||.result"}}),
            (Json{{"total", 25}, {"samples", 20}, {"as", "selected_items"}}));
  EXPECT_EQ(pad()["selected_items"], (Json{{"total", 25}, {"samples", samples}}));

  struct Case {
    Json params;
    Json stored;
  };
  const Json none = Json::array();
  // A selector of nothing but separators matches nothing and does not fail. Unlike in the link
  // extractor, max_items 0 means no samples here, and a negative value does the same, while the
  // total stays 25. A frame that is not found leaves the search in the top document.
  const Case cases[] = {
      {{{"item_selector", " || "}}, {{"total", 0}, {"samples", none}}},
      {{{"item_selector", ".card||.result"}, {"max_items", 0}}, {{"total", 25}, {"samples", none}}},
      {{{"item_selector", ".card||.result"}, {"max_items", -3}},
       {{"total", 25}, {"samples", none}}},
      {{{"item_selector", ".card"}, {"max_items", "1"}}, {{"total", 2}, {"samples", {samples[0]}}}},
      {{{"item_selector", "section"}, {"iframe_selector", "#nothing"}},
       {{"total", 1}, {"samples", {sample(0, "section", "Plain")}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(op_select_items(ctx_, c.params), (Json{{"total", c.stored["total"]},
                                                     {"samples", c.stored["samples"].size()},
                                                     {"as", "selected_items"}}))
        << c.params;
    EXPECT_EQ(pad()["selected_items"], c.stored) << c.params;
  }

  // An invalid selector fails in the page; nothing is stored.
  pad().erase("selected_items");
  // Any exception type will do, since the failure comes from the page's own selector parser. The
  // key was erased first, so its absence afterwards shows that the failed call stored nothing.
  EXPECT_THROW(op_select_items(ctx_, {{"item_selector", "div["}}), std::exception);
  EXPECT_THROW(op_extract_links(ctx_, {{
                                          "link_selector",
                                          "a[",
                                      }}),
               std::exception);
  EXPECT_FALSE(pad().contains("selected_items"));
}

TEST_F(ExtractionBrowser, CollectThenFilter) {
  open("/extraction/cards.html");
  // The repeated item/1 is dropped and the first place kept. With the host check off, both foreign
  // links remain for the filter to remove.
  op_collect_links(ctx_, {{"item_selector", "div.card||nav.menu"}, {"same_host_only", false}});
  EXPECT_EQ(pad()["links"], urls({"item/1", "item/2", "https://shop.example.test/item/3", "/home",
                                  "https://ads.example.test/x"}));
  // The host check comes before the limit: five links minus two foreign ones leave exactly 3.
  // Cutting to three first would keep the shop link in place of /home and end with 2.
  EXPECT_EQ(op_filter_links(ctx_, {{"from", "links"}, {"same_host_only", true}, {"max_items", 3}}),
            (Json{{"count", 3}, {"as", "filtered_links"}}));
  EXPECT_EQ(pad()["filtered_links"], urls({"item/1", "item/2", "/home"}));
}

}  // namespace
}  // namespace gleanstack::actions
