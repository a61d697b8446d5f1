/*
 * Checks op_list_shallow without a real page: a recording driver returns a prepared answer to the
 * script, and the tests look at the script sent, the report, the log and the scratchpad. Two kinds
 * of failure are kept apart. Wrong parameters throw before the browser is used, while a failing
 * browser gives a report with "ok" false. The last test runs the operator through the registry and
 * the executor.
 */
#include "gleanstack/actions/operators/shallow_cards.h"

#include <gtest/gtest.h>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::actions {
namespace {

using testing::RecordingDriver;

// A driver whose eval_js answers `answer`.
std::shared_ptr<RecordingDriver> canned_browser(Json answer) {
  auto browser = std::make_shared<RecordingDriver>();
  // The script is ignored and the same answer is returned each time, so several runs on one
  // browser find the same cards.
  browser->on_eval = [answer = std::move(answer)](const std::string&) { return answer; };
  return browser;
}

// Builds the object that the page program is expected to return: page_value(2) holds records 0 and
// 1 with titles "t0" and "t1". Passing null for matched stands for a page where no selector
// matched.
Json page_value(int n, const Json& matched = "li") {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back({{"index", i}, {"title", "t" + std::to_string(i)}});
  return {{"matched_selector", matched}, {"items", items}};
}

TEST(ShallowCardsSpec, PublishedOnceUnderItsName) {
  ASSERT_EQ(SHALLOW_CARDS_SPECS.size(), 1u);
  const ActionSpec& spec = SHALLOW_CARDS_SPECS[0];
  EXPECT_EQ(spec.name, "op_list_shallow");
  EXPECT_EQ(spec.description,
            "CORE \u2013 Shallow list extraction (no detail visit).\n"
            "Use for product/article/video cards when list-page fields are enough.");
  // Compared as dumped text, so the order of the parameters is fixed as well as their types.
  EXPECT_EQ(spec.params_schema.dump(),
            R"({"fields?":"list[str]","item_selector?":"str","item_limit?":"int","as?":"str",)"
            R"("append?":"bool","verify_only?":"bool"})");
  EXPECT_TRUE(spec.expose_to_llm);

  ActionRegistry registry;
  registry.register_all(SHALLOW_CARDS_SPECS);
  // The registry lists the operator as a tool, in line with expose_to_llm being true.
  EXPECT_EQ(registry.to_openai_tools().size(), 1u);
}

TEST(ShallowCards, ParameterErrorsRaiseAndTouchNothing) {
  auto browser = canned_browser(page_value(1));
  ExecContext ctx{.browser = browser};
  ctx.scratchpad()["child_pages"] = Json::array({1});
  gleanstack::testing::LogCapture logs;

  EXPECT_THROW(op_list_shallow(ctx, nullptr), TypeError);
  EXPECT_THROW(op_list_shallow(ctx, Json::array()), TypeError);
  // These values cannot be walked as a list of names. A string or an object can, and is accepted.
  for (const Json& fields : {Json(nullptr), Json(3), Json(true)}) {
    EXPECT_THROW(op_list_shallow(ctx, {{"fields", fields}}), TypeError) << fields;
  }
  EXPECT_THROW(op_list_shallow(ctx, {{"item_selector", 5}}), TypeError);
  EXPECT_THROW(op_list_shallow(ctx, {{"item_selector", Json::array({"li"})}}), TypeError);
  for (const Json& limit : {Json(nullptr), Json::array(), Json::object()}) {
    EXPECT_THROW(op_list_shallow(ctx, {{"item_limit", limit}}), TypeError) << limit;
  }
  // Text is an allowed type for the limit, so text that is not a number gives a ValueError, where
  // a wrong type gives a TypeError.
  EXPECT_THROW(op_list_shallow(ctx, {{"item_limit", "ten"}}), ValueError);

  // Parameters are checked before anything else happens: no script was sent, nothing was logged
  // and the stored list is unchanged.
  EXPECT_TRUE(browser->scripts().empty());
  EXPECT_TRUE(logs.texts().empty());
  EXPECT_EQ(ctx.scratchpad(), (Json{{"child_pages", {1}}}));
}

TEST(ShallowCards, ParametersShapeTheProgram) {
  auto browser = canned_browser(page_value(0, nullptr));
  ExecContext ctx{.browser = browser};
  struct Case {
    Json params;
    std::vector<std::string> present;
  };
  // Blank names and non-strings are dropped, and if none is left the default title, cover and link
  // are used. The string "ab" is walked by character into fields "a" and "b", and an object gives
  // its keys. Limits become whole numbers: 7.9 gives 7, true gives 1 and " -4 " gives -4. An empty
  // or false selector means the automatic list, while "a||b" goes into the program unchecked.
  const std::vector<Case> cases = {
      {Json::object(),
       {"ITEM_LIMIT = 50;", "[\"title\", _extract_f0]", "[\"cover\", _extract_f1]",
        "[\"link\", _extract_f2]", "\"article[data-testid='productTile']\""}},
      {{{"fields", {"", "  ", 5}}, {"item_limit", "20"}},
       {"ITEM_LIMIT = 20;", "[\"title\", _extract_f0]", "[\"link\", _extract_f2]"}},
      {{{"fields", {" price "}}, {"item_limit", 7.9}, {"item_selector", ""}},
       {"ITEM_LIMIT = 7;", "[\"price\", _extract_f0]", "\"div[class*='grid-item']\""}},
      {{{"fields", "ab"}, {"item_limit", true}, {"item_selector", "a||b"}},
       {"ITEM_LIMIT = 1;", "[\"a\", _extract_f0]", "[\"b\", _extract_f1]",
        "itemSelectors = [\"a||b\"];"}},
      {{{"fields", {{"sku", 1}}}, {"item_limit", " -4 "}, {"item_selector", false}},
       {"ITEM_LIMIT = -4;", "[\"sku\", _extract_f0]"}},
  };
  for (const Case& c : cases) {
    // Clearing the recorded calls leaves just this run's script, so a count of one also shows that
    // each run makes a single eval_js call.
    browser->calls.clear();
    EXPECT_EQ(op_list_shallow(ctx, c.params)["ok"], true);
    ASSERT_EQ(browser->scripts().size(), 1u);
    for (const std::string& piece : c.present) {
      EXPECT_NE(browser->scripts()[0].find(piece), std::string::npos) << c.params << " " << piece;
    }
  }
}

TEST(ShallowCards, StoresReplacesAndAppends) {
  auto browser = canned_browser(page_value(3));
  ExecContext ctx{.browser = browser};
  gleanstack::testing::LogCapture logs;
  Json& pad = ctx.scratchpad();
  pad["child_pages"] = "old";

  EXPECT_EQ(
      op_list_shallow(ctx, Json::object()),
      (Json{{"ok", true}, {"extracted", 3}, {"as", "child_pages"}, {"matched_selector", "li"}}));
  EXPECT_EQ(pad["child_pages"], page_value(3)["items"]);
  EXPECT_TRUE(logs.contains("[op_list_shallow] extracted=3 matched=li"));

  EXPECT_EQ(op_list_shallow(ctx, {{"append", true}})["extracted"], 3);
  // The same three records are added again without removing duplicates, 3 + 3.
  EXPECT_EQ(pad["child_pages"].size(), 6u);

  // Empty earlier values are dropped when appending; otherwise a null or an empty string would end
  // up as the first record. The number 1 counts as true for "append".
  for (const Json& prev : {Json(nullptr), Json::array(), Json("")}) {
    pad["k"] = prev;
    op_list_shallow(ctx, {{"as", "k"}, {"append", 1}});
    EXPECT_EQ(pad["k"], page_value(3)["items"]) << prev;
  }
  // An earlier value that is not a list is kept as the first element, so one object and three new
  // records make 4.
  pad["k"] = {{"kept", true}};
  op_list_shallow(ctx, {{"as", "k"}, {"append", "yes"}});
  ASSERT_EQ(pad["k"].size(), 4u);
  EXPECT_EQ(pad["k"][0], (Json{{"kept", true}}));

  // The report gives back the null as it came, but the records are stored under the text "None".
  const Json as_null = op_list_shallow(ctx, {{"as", nullptr}});
  EXPECT_TRUE(as_null["as"].is_null());
  EXPECT_EQ(pad["None"].size(), 3u);
}

TEST(ShallowCards, WronglyShapedPageValueCountsAsNothingFound) {
  for (const Json& answer : {Json(nullptr), Json(false), Json::object(), Json::array({1}),
                             Json("text"), Json{{"items", "x"}}, Json{{"items", nullptr}}}) {
    auto browser = canned_browser(answer);
    ExecContext ctx{.browser = browser};
    // A malformed answer is handled like a page without cards, not like a failure: "ok" stays true
    // and the old list is replaced by an empty one.
    ctx.scratchpad()["child_pages"] = {1, 2};
    EXPECT_EQ(
        op_list_shallow(ctx, Json::object()),
        (Json{
            {"ok", true}, {"extracted", 0}, {"as", "child_pages"}, {"matched_selector", nullptr}}))
        << answer;
    EXPECT_EQ(ctx.scratchpad()["child_pages"], Json::array()) << answer;
  }
}

TEST(ShallowCards, VerifyOnlySamplesAndNeverWrites) {
  auto browser = canned_browser(page_value(7));
  ExecContext ctx{.browser = browser};
  gleanstack::testing::LogCapture logs;
  // verify_only wins over "append" and "as": the report still names "x", but nothing is written
  // under it.
  const Json result = op_list_shallow(ctx, {{"verify_only", true}, {"as", "x"}, {"append", true}});
  EXPECT_EQ(result["extracted"], 7);
  EXPECT_EQ(result["samples"].size(), 5u);
  EXPECT_EQ(result["samples"][4]["index"], 4);
  std::vector<std::string> keys;
  // Collects the keys in the order they are stored, so the test also fixes the layout of the
  // report.
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "extracted", "as", "matched_selector", "samples",
                                            "verify_only"}));
  EXPECT_EQ(ctx.scratchpad(), Json::object());
  EXPECT_TRUE(logs.contains("[op_list_shallow] verify_only extracted=7 matched=li"));
}

TEST(ShallowCards, FailureKeepsEarlierRecords) {
  auto browser = canned_browser(page_value(2));
  // With -1 the driver goes on failing, so each run below that uses it fails, not just the first.
  browser->failing["eval_js"] = -1;
  ExecContext ctx{.browser = browser};
  gleanstack::testing::LogCapture logs;
  Json& pad = ctx.scratchpad();
  pad["list_items"] = page_value(4)["items"];

  const Json expected{
      {"ok", false}, {"error", "eval_js failed"}, {"extracted", 0}, {"as", "list_items"}};
  // Appending, replacing and verifying give the same report on failure, and the four earlier
  // records survive even where a successful run would have replaced them.
  for (const Json& params :
       {Json{{"as", "list_items"}, {"append", true}}, Json{{"as", "list_items"}},
        Json{{"as", "list_items"}, {"verify_only", true}}}) {
    EXPECT_EQ(op_list_shallow(ctx, params), expected) << params;
    EXPECT_EQ(pad["list_items"], page_value(4)["items"]) << params;
  }
  // One error line for each of the three runs, verify-only included.
  EXPECT_EQ(logs.texts("error"),
            std::vector<std::string>(3, "[op_list_shallow] failed: eval_js failed"));

  // A key never set receives an empty list, except in verify-only mode.
  op_list_shallow(ctx, {{"as", "fresh"}, {"append", true}});
  EXPECT_EQ(pad["fresh"], Json::array());
  op_list_shallow(ctx, {{"as", "probe"}, {"verify_only", true}});
  EXPECT_FALSE(pad.contains("probe"));

  // A context without a browser gives a failure report too, not an exception, and the default key
  // still receives its empty list.
  ExecContext no_browser;
  const Json result = op_list_shallow(no_browser, Json::object());
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(no_browser.scratchpad()["child_pages"], Json::array());
}

TEST(ShallowCards, RunsThroughTheExecutor) {
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_all(SHALLOW_CARDS_SPECS);
  ActionExecutor executor(registry);
  ExecContext ctx{.browser = canned_browser(page_value(2))};
  // The second action fails because its params are a string. It still gets its own report, and the
  // records stored by the first action stay. The operator's own report sits under "result" in the
  // executor's.
  const Json reports = executor.execute(
      Json::array({{{"name", "op_list_shallow"}, {"params", {{"as", "list_items"}}}},
                   {{"name", "op_list_shallow"}, {"params", "bad"}}}),
      ctx);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["ok"], true);
  EXPECT_EQ(reports[0]["result"]["extracted"], 2);
  EXPECT_EQ(reports[1]["ok"], false);
  EXPECT_EQ(ctx.scratchpad()["list_items"].size(), 2u);
}

}  // namespace
}  // namespace gleanstack::actions
