/*
 * Checks the link collecting and filtering operations against a canned browser, which answers a
 * page script with a fixed value instead of reading a real page. A case builds a context, seeds
 * the scratchpad, runs an operation, then compares its returned summary with what was stored.
 * Collecting runs a script in the page and post-processes the answer, while filtering works on a
 * list that is already in the scratchpad. The scripts the browser records show how parameters were
 * written into the template and whether a failure came before or after the page was read.
 */
#include "gleanstack/actions/operators/collect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/regex.h"
#include "tests/support/canned_browser.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::CannedBrowser;

// The page sits in a subdirectory so that the two kinds of relative link resolve differently:
// "item/2" becomes /list/item/2 under the host, while "/item/1" becomes /item/1.
const std::string kPage = "https://shop.example.com/list/page.html";
// The page's origin, put in front of expected addresses. It must stay above the namespace-level
// lists built from it, because objects in one source file are initialised in the order they are
// defined.
const std::string S = "https://shop.example.com";

// One browser and one context per case, so neither recorded scripts nor scratchpad entries carry
// over between cases. The browser pointer is shared with the context, which lets a test inspect or
// alter the browser the operation is using.
struct Canned {
  std::shared_ptr<CannedBrowser> browser;
  ExecContext ctx;

  // The default null answer suits the filter tests, which run no script. An empty url stands for a
  // page without an address.
  explicit Canned(Json answer = nullptr, const std::string& url = kPage)
      : browser(std::make_shared<CannedBrowser>(std::move(answer), url)) {
    ctx.browser = browser;
  }
  Json& pad() { return ctx.scratchpad(); }
  // The line of the filled template that binds `name`.
  std::string binding(const std::string& name) const {
    // Reads the latest script, so an operation that ran one must come first; calling back() on an
    // empty list is undefined.
    const std::string& script = browser->scripts.back();
    // The " = " after the name keeps "attr" from matching the line that binds "attrNames".
    const auto at = script.find("const " + name + " = ");
    if (at == std::string::npos) return "";
    // If the binding is on the last line, find returns npos and substr stops at the end of the
    // script.
    return script.substr(at, script.find('\n', at) - at);
  }
};

// Flattens a schema to "key=type " pairs so that names, types and order are compared in one
// string. Each pair ends in a space, hence the trailing space in the expected texts. A value that
// is not a string makes get throw.
std::string keys_of(const Json& schema) {
  std::string out;
  for (auto it = schema.begin(); it != schema.end(); ++it)
    out += it.key() + "=" + it.value().get<std::string>() + " ";
  return out;
}

// These descriptions and schemas are what the model is shown, so a change of wording, key or key
// order has to be repeated here.
TEST(CollectSpecs, TwoOperationsOfferedToTheModel) {
  ASSERT_EQ(COLLECT_SPECS.size(), 2u);
  EXPECT_EQ(COLLECT_SPECS[0].name, "op_collect_links");
  EXPECT_EQ(
      COLLECT_SPECS[0].description,
      "ADVANCED \u2013 Collect links (links mode) or structured items (items mode) from list "
      "pages.\nPrefer op_list_shallow first; use this when finer fields/filters are required.");
  EXPECT_EQ(keys_of(COLLECT_SPECS[0].params_schema),
            "item_selector?=str list_selector?=str mode?=str link_selector?=str attr?=str "
            "attrs?=list[str] text_selectors?=list[str] iframe_selector?=str same_host_only?=bool "
            "host_mode?=str require_substring?=str max_items?=int dedupe?=bool "
            "allow_root_fallback?=bool as?=str links_as?=str verify_only?=bool append?=bool ");
  EXPECT_EQ(COLLECT_SPECS[1].name, "op_filter_links");
  EXPECT_EQ(COLLECT_SPECS[1].description,
            "ADVANCED \u2013 Filter/dedupe/limit an existing link list (post-processing).");
  EXPECT_EQ(keys_of(COLLECT_SPECS[1].params_schema),
            "from=str same_host_only?=bool host_mode?=str require_substring?=str dedupe?=bool "
            "max_items?=int as?=str ");

  ActionRegistry registry;
  registry.register_all(COLLECT_SPECS);
  const Json tools = registry.to_openai_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["function"]["name"], "op_collect_links");
  EXPECT_EQ(tools[1]["function"]["name"], "op_filter_links");
  // Only "from" lacks the "?" suffix in its schema, and so it is the one parameter listed as
  // required.
  EXPECT_EQ(tools[1]["function"]["parameters"]["required"], Json::array({"from"}));
}

// The list the filter cases start from, under "links".
const Json kSource = Json::array({" /item/1 ",
                                  "item/2",
                                  S + "/item/1",
                                  "https://m.example.com/item/3",
                                  "https://other.org/item/4",
                                  "   ",
                                  5,
                                  {{"href", "/item/9"}},
                                  nullptr,
                                  "//[::1/bad"});

// Each case starts from the same ten entries. Blank text, the number, the object, the null and the
// address with an unclosed bracket are dropped. " /item/1 " is trimmed and resolved, which makes
// the third entry its duplicate.
TEST(FilterLinks, FiltersTheStoredList) {
  // What remains with no filter set: four distinct addresses, in the order they first appear.
  const Json all = {S + "/item/1", S + "/list/item/2", "https://m.example.com/item/3",
                    "https://other.org/item/4"};
  struct Case {
    Json params;
    Json expected;
  };
  // By default m.example.com counts as the same host as shop.example.com, and "exact" rejects it.
  // Alternatives in require_substring are separated by "|", and blank ones do not filter. A limit
  // of 0 means no limit, yet -1 gives one link: the limit is compared after a link has been taken,
  // and 1 already exceeds -1. The text "2" works like the number 2, and "yes" counts as true.
  const Case cases[] = {
      {Json::object(), all},
      {{{"same_host_only", true}},
       {S + "/item/1", S + "/list/item/2", "https://m.example.com/item/3"}},
      {{{"same_host_only", true}, {"host_mode", "exact"}}, {S + "/item/1", S + "/list/item/2"}},
      {{{"same_host_only", "yes"}, {"host_mode", nullptr}},
       {S + "/item/1", S + "/list/item/2", "https://m.example.com/item/3"}},
      {{{"dedupe", false}},
       {S + "/item/1", S + "/list/item/2", S + "/item/1", "https://m.example.com/item/3",
        "https://other.org/item/4"}},
      {{{"max_items", 2}}, {S + "/item/1", S + "/list/item/2"}},
      {{{"max_items", "2"}}, {S + "/item/1", S + "/list/item/2"}},
      {{{"max_items", -1}}, {S + "/item/1"}},
      {{{"max_items", 0}}, all},
      {{{"require_substring", "item/1|item/4"}}, {S + "/item/1", "https://other.org/item/4"}},
      {{{"require_substring", " | "}}, all},
      {{{"require_substring", "regex:/item/[34]$"}},
       {"https://m.example.com/item/3", "https://other.org/item/4"}},
  };
  for (const Case& c : cases) {
    Canned canned;
    canned.pad()["links"] = kSource;
    // Some cases pass no "from" at all; the operation then reads "links", even though the schema
    // marks the parameter as required.
    EXPECT_EQ(op_filter_links(canned.ctx, c.params),
              (Json{{"count", c.expected.size()}, {"as", "filtered_links"}}))
        << c.params;
    EXPECT_EQ(canned.pad()["filtered_links"], c.expected) << c.params;
    EXPECT_EQ(canned.pad()["links"], kSource);
    // Filtering needs the page's address to resolve links but runs nothing in the page.
    EXPECT_TRUE(canned.browser->scripts.empty());
  }
}

TEST(FilterLinks, SourcesAndKeys) {
  Canned canned;
  Json& pad = canned.pad();
  // A single text is treated as a list of one: trimmed, then resolved against /list/.
  pad["one"] = "  item/2 ";
  pad["same"] = Json::array({"/a", "/a", "https://other.org/b"});
  // Seeded so that the empty results below show the old value being replaced, not merely left
  // absent.
  pad["filtered_links"] = "stale";

  EXPECT_EQ(op_filter_links(canned.ctx, {{"from", "one"}, {"as", "out"}}),
            (Json{{"count", 1}, {"as", "out"}}));
  EXPECT_EQ(pad["out"], Json::array({S + "/list/item/2"}));

  // An unknown key and a null name both give an empty list here, not an error. The scratchpad has
  // no "links" entry at this point.
  for (const Json& from : {Json("missing"), Json(nullptr)}) {
    EXPECT_EQ(op_filter_links(canned.ctx, {{"from", from}})["count"], 0);
    EXPECT_EQ(pad["filtered_links"], Json::array());
  }

  // Source and target may be the same key. Both "/a" entries resolve to one address, and the other
  // host is filtered out.
  op_filter_links(canned.ctx, {{"from", "same"}, {"as", "same"}, {"same_host_only", true}});
  EXPECT_EQ(pad["same"], Json::array({S + "/a"}));

  // Without a page address the links are kept as written.
  Canned blank(nullptr, "");
  blank.pad()["links"] = Json::array({"item/2", "https://other.org/x"});
  // With no page address there is no host to compare with, so same_host_only lets the other site's
  // link through.
  op_filter_links(blank.ctx, {{"same_host_only", true}});
  EXPECT_EQ(blank.pad()["filtered_links"], Json::array({"item/2", "https://other.org/x"}));
}

TEST(FilterLinks, ErrorsLeaveTheScratchpadAsItWas) {
  Canned canned;
  canned.pad()["links"] = kSource;
  // A copy, not a reference, so the comparison at the end can detect a partial write by any of the
  // failing calls.
  const Json before = canned.pad();
  EXPECT_THROW(op_filter_links(canned.ctx, Json::array()), TypeError);
  EXPECT_THROW(op_filter_links(canned.ctx, {{"from", 5}}), TypeError);
  EXPECT_THROW(op_filter_links(canned.ctx, {{"max_items", "two"}}), ValueError);
  EXPECT_THROW(op_filter_links(canned.ctx, {{"require_substring", "regex:("}}), RegexError);
  EXPECT_EQ(canned.pad(), before);
  // A limit that cannot be read matters only once a link is taken.
  EXPECT_EQ(op_filter_links(canned.ctx, {{"from", "nothing"}, {"max_items", "two"}})["count"], 0);
}

// Looks only at the script sent to the page. The selector falls back from item_selector to
// list_selector to "a", with an empty text counting as not given.
TEST(CollectLinks, TemplateParametersAndMode) {
  struct Case {
    Json params;
    const char* item_selector;
    const char* mode;
    const char* attrs;
  };
  // Without a mode, or with "AUTO", the mode is "items" once attrs or text_selectors holds a
  // usable entry, otherwise "links". The list of "", 5 and null is reduced to [] before that
  // choice, so it yields "links". An explicit "links" wins over attrs, but the attribute names
  // still reach the template.
  const Case cases[] = {
      {Json::object(), R"("a")", R"("links")", "[]"},
      {{{"item_selector", ""}, {"list_selector", "li.r||li.s"}},
       R"("li.r||li.s")",
       R"("links")",
       "[]"},
      {{{"item_selector", "div.card"}, {"list_selector", "li"}},
       R"("div.card")",
       R"("links")",
       "[]"},
      {{{"attrs", {"data-sku"}}}, R"("a")", R"("items")", R"(["data-sku"])"},
      {{{"text_selectors", {" .t "}}, {"mode", "AUTO"}}, R"("a")", R"("items")", "[]"},
      {{{"attrs", {"", 5, nullptr}}, {"text_selectors", Json::array()}},
       R"("a")",
       R"("links")",
       "[]"},
      {{{"attrs", {"data-sku"}}, {"mode", "links"}}, R"("a")", R"("links")", R"(["data-sku"])"},
      {{{"mode", "items"}}, R"("a")", R"("items")", "[]"},
      {{{"mode", nullptr}}, R"("a")", R"("links")", "[]"},
  };
  for (const Case& c : cases) {
    // The answer is one plain link so that post-processing succeeds whatever mode was asked for.
    Canned canned(Json::array({"/x"}));
    op_collect_links(canned.ctx, c.params);
    EXPECT_EQ(canned.binding("itemSelector"),
              std::string("const itemSelector = ") + c.item_selector + ";")
        << c.params;
    EXPECT_EQ(canned.binding("mode"), std::string("const mode = ") + c.mode + ";") << c.params;
    EXPECT_EQ(canned.binding("attrNames"), std::string("const attrNames = ") + c.attrs + ";")
        << c.params;
  }

  Canned canned(Json::array({"/x"}));
  // Some values are written into the script as given: the array for link_selector stays [1] and
  // the limit stays the text "7". In contrast, allow_root_fallback is turned into a boolean, so 0
  // becomes false.
  op_collect_links(canned.ctx, {{"link_selector", Json::array({1})},
                                {"attr", nullptr},
                                {"iframe_selector", "#f"},
                                {"allow_root_fallback", 0},
                                {"max_items", "7"}});
  EXPECT_EQ(canned.binding("linkSel"), "const linkSel = [1];");
  EXPECT_EQ(canned.binding("attr"), "const attr = null;");
  EXPECT_EQ(canned.binding("iframeSel"), R"(const iframeSel = "#f";)");
  EXPECT_EQ(canned.binding("allowRootFallback"), "const allowRootFallback = false;");
  EXPECT_EQ(canned.binding("maxItems"), R"(const maxItems = "7";)");
}

// Unlike the filter, collecting also takes a link from an object's "href" or "url". Empty text and
// the number 7 are skipped, and the last "/item/1" repeats the first once both are resolved.
TEST(CollectLinks, LinkAnswersAreNormalisedAndFiltered) {
  const Json answer = Json::array({" /item/1 ",
                                   "",
                                   {{"href", "item/2"}},
                                   {{"url", "/item/3"}},
                                   7,
                                   "https://other.org/x",
                                   "/item/1"});
  struct Case {
    Json params;
    Json expected;
  };
  // In links mode the same-host filter is on by default, which is why the first case loses
  // other.org although no parameter asks for it.
  const Case cases[] = {
      {Json::object(), {S + "/item/1", S + "/list/item/2", S + "/item/3"}},
      // an explicit same_host_only wins over the mode's default
      {{{"same_host_only", false}},
       {S + "/item/1", S + "/list/item/2", S + "/item/3", "https://other.org/x"}},
      {{{"dedupe", false}}, {S + "/item/1", S + "/list/item/2", S + "/item/3", S + "/item/1"}},
      {{{"max_items", 2}}, {S + "/item/1", S + "/list/item/2"}},
      {{{"require_substring", "regex:item/[13]"}}, {S + "/item/1", S + "/item/3"}},
  };
  for (const Case& c : cases) {
    Canned canned(answer);
    EXPECT_EQ(op_collect_links(canned.ctx, c.params),
              (Json{{"mode", "links"}, {"count", c.expected.size()}, {"as", "links"}}))
        << c.params;
    EXPECT_EQ(canned.pad()["links"], c.expected) << c.params;
  }

  // One text instead of a list; a link list even when items were asked for.
  Canned single(" /item/1 ");
  // Attrs select items mode for the script, but the reported mode follows the answer, which is a
  // text here.
  EXPECT_EQ(op_collect_links(single.ctx, {{"attrs", {"data-sku"}}, {"as", "got"}}),
            (Json{{"mode", "links"}, {"count", 1}, {"as", "got"}}));
  EXPECT_EQ(single.pad()["got"], Json::array({S + "/item/1"}));
}

// Items are rebuilt with four fixed fields: missing or null ones get empty defaults and unknown
// ones such as "extra" are dropped. An item without a usable link is kept with link "", whereas a
// bare text among the items is skipped.
TEST(CollectLinks, ItemAnswers) {
  const Json answer = Json::array({
      {{"link", "/item/1"},
       {"attrs", {{"data-sku", "1"}}},
       {"texts", {{".t", "A"}}},
       {"rawText", "A"}},
      {{"link", "https://other.org/x"}, {"attrs", nullptr}},
      {{"link", "item/1"}, {"rawText", "same link"}},
      {{"rawText", "no link"}, {"extra", 1}},
      "stray text",
      {{"link", "//[::1/x"}, {"rawText", "unresolvable"}},
      {{"link", "/item/5"}, {"texts", Json::object()}},
  });
  const Json r1 = {{"link", S + "/item/1"},
                   {"attrs", {{"data-sku", "1"}}},
                   {"texts", {{".t", "A"}}},
                   {"rawText", "A"}};
  const Json r2 = {{"link", "https://other.org/x"},
                   {"attrs", Json::object()},
                   {"texts", Json::object()},
                   {"rawText", ""}};
  // Its link is relative, so it resolves under /list/ and is not a duplicate of r1, despite the
  // text.
  const Json r3 = {{"link", S + "/list/item/1"},
                   {"attrs", Json::object()},
                   {"texts", Json::object()},
                   {"rawText", "same link"}};
  const Json r4 = {
      {"link", ""}, {"attrs", Json::object()}, {"texts", Json::object()}, {"rawText", "no link"}};
  // Shares the empty link with r4, yet both survive: neither deduplication nor the host filter
  // removes items that have no link.
  const Json r5 = {{"link", ""},
                   {"attrs", Json::object()},
                   {"texts", Json::object()},
                   {"rawText", "unresolvable"}};
  const Json r6 = {{"link", S + "/item/5"},
                   {"attrs", Json::object()},
                   {"texts", Json::object()},
                   {"rawText", ""}};
  struct Case {
    Json params;
    Json items;
  };
  // In items mode the host filter is off unless requested, so r2 stays in the first case. A limit
  // of -5 still yields one item, as with links. That single item is wrapped in Json::array because
  // a brace list around one Json object may be read as a copy of the object.
  const Case cases[] = {
      {{{"mode", "items"}}, {r1, r2, r3, r4, r5, r6}},
      // the host filter follows the resolved mode: "links" here, though items came back
      {Json::object(), {r1, r3, r4, r5, r6}},
      {{{"mode", "items"}, {"same_host_only", true}}, {r1, r3, r4, r5, r6}},
      {{{"mode", "items"}, {"max_items", 2}}, {r1, r2}},
      {{{"mode", "items"}, {"max_items", -5}}, Json::array({r1})},
  };
  for (const Case& c : cases) {
    Canned canned(answer);
    Json expected_links = Json::array();
    // The link list is derived from the items that were kept, leaving out empty links. The first
    // case therefore reports six items but four links.
    for (const Json& item : c.items) {
      if (item["link"] != "") expected_links.push_back(item["link"]);
    }
    EXPECT_EQ(op_collect_links(canned.ctx, c.params), (Json{{"mode", "items"},
                                                            {"count", c.items.size()},
                                                            {"as", "items"},
                                                            {"links", expected_links.size()},
                                                            {"links_as", "links"}}))
        << c.params;
    EXPECT_EQ(canned.pad()["items"], c.items) << c.params;
    EXPECT_EQ(canned.pad()["links"], expected_links) << c.params;
  }

  // Repeated links: the first wins unless dedupe is off.
  const Json twice =
      Json::array({{{"link", "/a"}, {"rawText", "1"}}, {{"link", "/a"}, {"rawText", "2"}}});
  Canned deduped(twice);
  EXPECT_EQ(op_collect_links(deduped.ctx, Json::object())["count"], 1);
  Canned kept(twice);
  // Turning dedupe off keeps the repeat in the link list as well as among the items.
  EXPECT_EQ(op_collect_links(kept.ctx, {{"dedupe", false}})["links"], 2);
  EXPECT_EQ(kept.pad()["links"], Json::array({S + "/a", S + "/a"}));
}

// An empty answer gives no hint of its kind and is reported as items even when links mode was
// requested. Both keys are written, so stale entries do not outlast the run.
TEST(CollectLinks, NothingFoundStoresEmptyItemLists) {
  for (const Json& answer : {Json(nullptr), Json(false), Json::array()}) {
    Canned canned(answer);
    canned.pad()["items"] = "stale";
    EXPECT_EQ(
        op_collect_links(canned.ctx, {{"mode", "links"}}),
        (Json{
            {"mode", "items"}, {"count", 0}, {"as", "items"}, {"links", 0}, {"links_as", "links"}}))
        << answer;
    EXPECT_EQ(canned.pad(), (Json{{"items", Json::array()}, {"links", Json::array()}}));
  }
}

TEST(CollectLinks, VerifyOnlyAndAppend) {
  Json many = Json::array();
  for (int i = 0; i < 7; ++i) many.push_back("/p/" + std::to_string(i));
  Canned verify(many);
  verify.pad()["links"] = "kept";
  // Samples are the first five results, while count still gives all seven.
  Json samples = Json::array();
  for (int i = 0; i < 5; ++i) samples.push_back(S + "/p/" + std::to_string(i));
  EXPECT_EQ(op_collect_links(verify.ctx, {{"verify_only", true}}), (Json{{"mode", "links"},
                                                                         {"count", 7},
                                                                         {"as", "links"},
                                                                         {"samples", samples},
                                                                         {"verify_only", true}}));
  EXPECT_EQ(verify.pad(), (Json{{"links", "kept"}}));

  Canned verify_items(Json::array({{{"link", "/a"}}}));
  // Any truthy value turns verification on; the 1 given here comes back as true.
  const Json result = op_collect_links(verify_items.ctx, {{"verify_only", 1}});
  EXPECT_EQ(result["samples"], Json::array({{{"link", S + "/a"},
                                             {"attrs", Json::object()},
                                             {"texts", Json::object()},
                                             {"rawText", ""}}}));
  EXPECT_EQ(result["verify_only"], true);
  // Not even an empty list is stored when verifying.
  EXPECT_EQ(verify_items.pad(), Json::object());

  Canned links(Json::array({"/n"}));
  links.pad()["links"] = "old text";
  // A stored value that is not a list is kept as the first element of the new one.
  op_collect_links(links.ctx, {{"append", true}});
  EXPECT_EQ(links.pad()["links"], Json::array({"old text", S + "/n"}));
  // Appending to a key that does not exist yet simply creates the list.
  op_collect_links(links.ctx, {{"append", true}, {"as", "fresh"}});
  EXPECT_EQ(links.pad()["fresh"], Json::array({S + "/n"}));
  // Without append the two-element list is replaced, not extended.
  op_collect_links(links.ctx, {{"dedupe", true}});
  EXPECT_EQ(links.pad()["links"], Json::array({S + "/n"}));

  // Items and links under one key: the links, written last, remain.
  Canned items(Json::array({{{"link", "/i"}, {"rawText", "I"}}, {{"rawText", "no link"}}}));
  items.pad()["both"] = Json::array({"prev"});
  // The links are added to the list as it was before this run. If they were added to what the
  // items step had just stored, the two items would appear here too.
  op_collect_links(items.ctx, {{"as", "both"}, {"links_as", "both"}, {"append", true}});
  EXPECT_EQ(items.pad()["both"], Json::array({"prev", S + "/i"}));
  items.pad()["items"] = Json::array({"i0"});
  items.pad()["links"] = Json::array({"l0"});
  op_collect_links(items.ctx, {{"append", true}});
  // One earlier entry plus two items. The item without a link counts here but adds nothing to the
  // links below.
  EXPECT_EQ(items.pad()["items"].size(), 3u);
  EXPECT_EQ(items.pad()["links"], Json::array({"l0", S + "/i"}));
}

TEST(CollectLinks, ErrorsLeaveTheScratchpadAsItWas) {
  Canned canned(Json::array({"/a", "/b"}));
  canned.pad()["links"] = "kept";
  struct Case {
    Json params;
    bool page_run;  // the page was read before the failure
  };
  // Selectors, attr, mode and the two lists are checked before the page is touched. The limit is
  // read only while links are being taken, so its error comes after one script has run.
  const Case type_errors[] = {
      {{{"item_selector", 5}}, false},
      {{{"item_selector", ""}, {"list_selector", Json::array({"li"})}}, false},
      {{{"attr", 5}}, false},
      {{{"mode", 1}}, false},
      {{{"attrs", 5}}, false},
      {{{"text_selectors", nullptr}}, false},
      {{{"max_items", Json::array({2})}}, true},
  };
  for (const Case& c : type_errors) {
    // Reset for every case, so that the count below belongs to this call alone.
    canned.browser->scripts.clear();
    EXPECT_THROW(op_collect_links(canned.ctx, c.params), TypeError) << c.params;
    EXPECT_EQ(canned.browser->scripts.size(), c.page_run ? 1u : 0u) << c.params;
  }
  EXPECT_THROW(op_collect_links(canned.ctx, nullptr), TypeError);
  EXPECT_THROW(op_collect_links(canned.ctx, {{"max_items", "two"}}), ValueError);
  // Stays set from here on, so calls that need an answer from the page must come before it.
  canned.browser->fail = true;
  EXPECT_THROW(op_collect_links(canned.ctx, Json::object()), RuntimeError);
  // One check covers every failure above: the old value is intact and no new key has appeared.
  EXPECT_EQ(canned.pad(), (Json{{"links", "kept"}}));

  // A context without a browser is refused with the same error type as a failing page.
  ExecContext no_browser;
  EXPECT_THROW(op_collect_links(no_browser, Json::object()), RuntimeError);
}

// Runs both operations through the executor in one context, so the second reads the "links" that
// the first has just stored.
TEST(CollectLinks, StartLineAndExecutor) {
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_all(COLLECT_SPECS);
  ActionExecutor executor(registry);
  Canned canned(Json::array({"/a"}));
  // Has to exist before execute is called, since the start lines are written during the run.
  gleanstack::testing::LogCapture logs;
  const Json reports = executor.execute(
      Json::array({{{"name", "op_collect_links"}, {"params", {{"item_selector", "li"}}}},
                   {{"name", "op_filter_links"}, {"params", {{"from", "links"}, {"as", "kept"}}}}}),
      canned.ctx);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["result"], (Json{{"mode", "links"}, {"count", 1}, {"as", "links"}}));
  EXPECT_EQ(reports[1]["result"], (Json{{"count", 1}, {"as", "kept"}}));
  EXPECT_EQ(canned.pad()["kept"], Json::array({S + "/a"}));
  // Compares the whole list of info lines, so any further info message from the executor or the
  // operations would fail here. Parameters are logged in the order they were given.
  EXPECT_EQ(logs.texts("info"),
            (std::vector<std::string>{
                R"([op_collect_links] start params={"item_selector": "li"})",
                R"([op_filter_links] start params={"from": "links", "as": "kept"})"}));
}

}  // namespace
}  // namespace gleanstack::actions
