/*
 * Runs the three legacy list and link operators against a canned browser that returns a fixed
 * answer and records the scripts it is sent. A parameter map goes in, the operator builds a page
 * script from it, and the answer is reduced to a small report while the full data lands in the
 * context's scratchpad. The tests therefore look at the returned report, the scratchpad and the
 * constants written into the last script. Operators are reached by name through the registry and
 * executor, through a spec's handler, or directly as functions.
 */
#include "gleanstack/actions/operators/extraction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/core/errors.h"
#include "tests/support/canned_browser.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::CannedBrowser;

const std::string S = "https://shop.example.com";

// The context and the test share one browser, so a test can set its failure flag or read its
// scripts while the operator uses it through the context.
struct Canned {
  std::shared_ptr<CannedBrowser> browser;
  ExecContext ctx;

  // The page sits under /list/, so a relative link such as b resolves to /list/b while /c resolves
  // from the host root.
  explicit Canned(Json answer = nullptr)
      : browser(std::make_shared<CannedBrowser>(std::move(answer), S + "/list/page.html")) {
    ctx.browser = browser;
  }
  Json& pad() { return ctx.scratchpad(); }
  // Cuts the declaration out of the most recent script, from const to the end of its line,
  // semicolon included. It returns an empty string when the name is absent, and needs at least one
  // recorded script because it calls back().
  std::string binding(const std::string& name) const {
    const std::string& script = browser->scripts.back();
    const auto at = script.find("const " + name + " = ");
    if (at == std::string::npos) return "";
    return script.substr(at, script.find('\n', at) - at);
  }
};

TEST(ExtractionSpecs, ThreeLegacyOperationsHiddenFromTheModel) {
  struct Row {
    const char* name;
    const char* description;
    Json schema;
  };
  const Row rows[] = {
      {"op_select_items",
       "[LEGACY] List preview helper; prefer selector_diagnose + op_list_shallow.",
       {{"item_selector", "str"},
        {"iframe_selector?", "str"},
        {"max_items?", "int"},
        {"as?", "str"}}},
      {"op_extract_links",
       "[LEGACY] Equivalent to op_collect_links(mode='links').",
       {{"list_selector?", "str"},
        {"link_selector?", "str"},
        {"attr?", "str"},
        {"iframe_selector?", "str"},
        {"same_host_only?", "bool"},
        {"host_mode?", "str"},
        {"require_substring?", "str"},
        {"max_items?", "int"},
        {"dedupe?", "bool"},
        {"allow_root_fallback?", "bool"},
        {"as?", "str"}}},
      {"op_extract_items",
       "[LEGACY] Equivalent to op_collect_links(mode='items').",
       {{"item_selector", "str"},
        {"link_selector?", "str"},
        {"attrs?", "list[str]"},
        {"text_selectors?", "list[str]"},
        {"iframe_selector?", "str"},
        {"max_items?", "int"},
        {"allow_root_fallback?", "bool"},
        {"as?", "str"},
        {"links_as?", "str"}}},
  };
  // Fatal on a wrong size, because the loop below indexes both tables up to 2.
  ASSERT_EQ(EXTRACTION_SPECS.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(EXTRACTION_SPECS[i].name, rows[i].name);
    EXPECT_EQ(EXTRACTION_SPECS[i].description, rows[i].description);
    EXPECT_EQ(EXTRACTION_SPECS[i].params_schema.dump(), rows[i].schema.dump());
    EXPECT_FALSE(EXTRACTION_SPECS[i].expose_to_llm);
  }

  // Hidden from the tool list, still run by name.
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_all(EXTRACTION_SPECS);
  EXPECT_EQ(registry->to_openai_tools(), Json::array());
  ActionExecutor executor(registry);
  Canned canned(Json::array({"/a"}));
  // The second action lacks its required selector: the executor turns that exception into a failed
  // report and still returns one report per action.
  const Json reports =
      executor.execute(Json::array({{{"name", "op_extract_links"}, {"params", Json::object()}},
                                    {{"name", "op_select_items"}, {"params", Json::object()}}}),
                       canned.ctx);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["result"], (Json{{"count", 1}, {"as", "links"}}));
  EXPECT_EQ(reports[1]["ok"], false);
  EXPECT_EQ(reports[1]["error"], "'item_selector'");
}

TEST(Extraction, ParameterErrorsComeBeforeThePage) {
  struct Case {
    const char* op;
    Json params;
  };
  const Json sel = "li";
  const Case type_errors[] = {
      {"op_select_items", {{"item_selector", 5}}},
      {"op_select_items", {{"item_selector", sel}, {"iframe_selector", 1}}},
      {"op_select_items", {{"item_selector", sel}, {"max_items", nullptr}}},
      {"op_extract_items", {{"item_selector", Json::array({"li"})}}},
      {"op_extract_items", {{"item_selector", sel}, {"link_selector", 1}}},
      {"op_extract_items", {{"item_selector", sel}, {"attrs", nullptr}}},
      {"op_extract_items", {{"item_selector", sel}, {"text_selectors", 3}}},
      {"op_extract_items", {{"item_selector", sel}, {"iframe_selector", false}}},
      {"op_extract_links", {{"list_selector", 1}}},
      {"op_extract_links", {{"link_selector", Json::array()}}},
      {"op_extract_links", {{"attr", 1}}},
      {"op_extract_links", {{"iframe_selector", Json::object()}}},
  };
  gleanstack::testing::LogCapture logs;
  for (const Case& c : type_errors) {
    Canned canned(Json::array());
    // Finds the handler by operator name so that one table can drive all three operators. A name
    // with no spec yields an empty handler.
    const Handler handler = [&] {
      for (const ActionSpec& spec : EXTRACTION_SPECS) {
        if (spec.name == c.op) return spec.handler;
      }
      return Handler{};
    }();
    EXPECT_THROW(handler(canned.ctx, c.params), TypeError) << c.op << " " << c.params;
    // An empty script list shows that the check failed before the page was touched.
    EXPECT_TRUE(canned.browser->scripts.empty()) << c.op << " " << c.params;
    EXPECT_EQ(canned.pad(), Json::object());
  }

  Canned canned(Json::array());
  logs.clear();
  EXPECT_THROW(op_select_items(canned.ctx, Json::object()), KeyError);
  // A selector that is present but null raises a different error from a missing one, which is a
  // KeyError.
  EXPECT_THROW(op_extract_items(canned.ctx, {{"item_selector", nullptr}}), AttributeError);
  // The preview reads its limit up front, so bad text fails before any script is sent.
  EXPECT_THROW(op_select_items(canned.ctx, {{"item_selector", "li"}, {"max_items", "many"}}),
               ValueError);
  EXPECT_EQ(logs.texts("info").size(), 3u);  // each after its start line
  EXPECT_THROW(op_extract_links(canned.ctx, "p"), TypeError);
  EXPECT_EQ(logs.texts("info").size(), 3u);  // a parameter map that is not a map: no start line
  EXPECT_TRUE(canned.browser->scripts.empty());

  ExecContext no_browser;
  EXPECT_THROW(op_extract_links(no_browser, Json::object()), RuntimeError);
}

TEST(Extraction, PageProgramBindings) {
  Canned canned(Json::array());
  // Splitting on || gives three pieces; each is trimmed and the blank middle one is dropped,
  // leaving two selectors. An explicit null attr stays null, whereas the later call that omits it
  // gets href.
  op_extract_links(canned.ctx, {{"list_selector", " ul.a || ||  ol.b  "}, {"attr", nullptr}});
  EXPECT_EQ(canned.binding("itemSelector"), R"(const itemSelector = ["ul.a", "ol.b"];)");
  EXPECT_EQ(canned.binding("attr"), "const attr = null;");
  EXPECT_EQ(canned.binding("mode"), R"(const mode = "links";)");
  op_extract_links(canned.ctx, {{"list_selector", ""}});
  EXPECT_EQ(canned.binding("itemSelector"), "const itemSelector = [];");
  EXPECT_EQ(canned.binding("attr"), R"(const attr = "href";)");

  // Attribute names are trimmed, and the empty text and the number are dropped. A plain string
  // given for text_selectors is walked character by character, so .price becomes six entries.
  op_extract_items(canned.ctx, {{"item_selector", "div.card||li"},
                                {"attrs", {" data-sku ", "", 3}},
                                {"text_selectors", ".price"},
                                {"allow_root_fallback", nullptr}});
  EXPECT_EQ(canned.binding("itemSelector"), R"(const itemSelector = ["div.card", "li"];)");
  EXPECT_EQ(canned.binding("attrNames"), R"(const attrNames = ["data-sku"];)");
  EXPECT_EQ(canned.binding("textSelectors"),
            R"(const textSelectors = [".", "p", "r", "i", "c", "e"];)");
  EXPECT_EQ(canned.binding("allowRootFallback"), "const allowRootFallback = false;");
  EXPECT_EQ(canned.binding("mode"), R"(const mode = "items";)");

  // A numeric text is converted, so the script holds the number 7 and not a quoted string.
  op_select_items(canned.ctx, {{"item_selector", "li"}, {"max_items", "7"}});
  EXPECT_EQ(canned.binding("maxItems"), "const maxItems = 7;");
  EXPECT_EQ(canned.binding("mode"), R"(const mode = "preview";)");
}

TEST(Extraction, OddPageAnswers) {
  // A preview that is not a map is stored as the empty preview.
  for (const Json& answer : {Json(nullptr), Json(0), Json::array({1})}) {
    Canned canned(answer);
    // In the report samples is a count; in the scratchpad it is the list itself.
    EXPECT_EQ(op_select_items(canned.ctx, {{"item_selector", "li"}}),
              (Json{{"total", 0}, {"samples", 0}, {"as", "selected_items"}}));
    EXPECT_EQ(canned.pad()["selected_items"], (Json{{"total", 0}, {"samples", Json::array()}}));
  }

  // Items: a single map is one entry; entries that are not maps are skipped and not counted.
  Canned single(Json{{"link", "/x"}, {"rawText", "X"}});
  EXPECT_EQ(op_extract_items(single.ctx, {{"item_selector", "li"}}),
            (Json{{"count", 1}, {"as", "items"}, {"links", 1}, {"links_as", "links"}}));
  EXPECT_EQ(single.pad()["items"], Json::array({{{"link", S + "/x"},
                                                 {"attrs", Json::object()},
                                                 {"texts", Json::object()},
                                                 {"rawText", "X"}}}));

  Canned mixed(Json::array(
      {"text", 4, {{"link", "//[::1/x"}}, {{"link", 9}}, {{"link", "/b"}}, {{"link", "/c"}}}));
  // The text and the 4 are skipped, then three maps fill the limit of 3 before /c is reached. Of
  // these only /b gives a usable link, hence count 3 but links 1.
  EXPECT_EQ(op_extract_items(mixed.ctx, {{"item_selector", "li"}, {"max_items", 3}}),
            (Json{{"count", 3}, {"as", "items"}, {"links", 1}, {"links_as", "links"}}));
  EXPECT_EQ(mixed.pad()["links"], Json::array({S + "/b"}));
  EXPECT_EQ(mixed.pad()["items"][0]["link"], "");  // not resolvable: kept without a link

  // A limit that cannot be read fails once an item is stored, and nothing is stored.
  EXPECT_THROW(
      op_extract_items(mixed.ctx, {{"item_selector", "li"}, {"max_items", "x"}, {"as", "new"}}),
      ValueError);
  // The key new is used because the earlier call already filled items.
  EXPECT_FALSE(mixed.pad().contains("new"));
  Canned empty(Json::array());
  // With no items the limit is never read, so the same bad value passes.
  EXPECT_EQ(op_extract_items(empty.ctx, {{"item_selector", "li"}, {"max_items", "x"}})["count"], 0);

  // Links: a single text, maps by "href" or "url", other entries passed over.
  Canned links(Json::array({" /a ", {{"url", "b"}}, {{"href", "/c"}, {"url", "/d"}}, 7, nullptr}));
  // Three of the five entries count: the trimmed /a, the url entry b resolved under /list/, and
  // /c, since href wins over url.
  EXPECT_EQ(op_extract_links(links.ctx, Json::object()), (Json{{"count", 3}, {"as", "links"}}));
  EXPECT_EQ(links.pad()["links"], Json::array({S + "/a", S + "/list/b", S + "/c"}));
  Canned one(" /one ");
  // A bare text answer is treated as a list of one link.
  op_extract_links(one.ctx, {{"as", "mine"}});
  EXPECT_EQ(one.pad()["mine"], Json::array({S + "/one"}));

  // A page failure stores nothing.
  Canned failing(Json::array({"/a"}));
  // The canned answer alone would succeed, so the flag is the sole cause of both errors.
  failing.browser->fail = true;
  EXPECT_THROW(op_extract_links(failing.ctx, Json::object()), RuntimeError);
  EXPECT_THROW(op_select_items(failing.ctx, {{"item_selector", "li"}}), RuntimeError);
  EXPECT_EQ(failing.pad(), Json::object());
}

}  // namespace
}  // namespace gleanstack::actions
