// The catalogue of the builtin actions, the detail operators and the diagnostics as the
// registry and the model's tool list show them, and the parameter checks that happen before
// any page is touched (the contexts here hold a driver that was never started, so a driver
// call would fail differently).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/builtin.h"
#include "gleanstack/actions/operators/diagnostics.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

// Compares the builtin, visit and diagnostic specs with one hand-written table, then calls their
// handlers with input that must be refused or answered without a page. full_registry() registers
// the groups in the order catalogue() lists them, so the tests pair spec and row by index.
// Handlers are called directly, not through an executor, which is why the tests see the thrown
// error types themselves. Each test that calls handlers makes its own ExecContext, so scratchpad
// contents do not carry over from one test to another.
struct Entry {
  std::string name;
  std::string description;
  // Maps a parameter name to its type text. A trailing ? on the name makes the parameter optional,
  // and text after # in the type ends up as the description in the tool list.
  Json schema;
};

// Row order must follow the registration order in full_registry(), since the tests compare row i
// with spec i. The builtins take rows 0 to 6, the visit operators 7 and 8, the diagnostics 9 to
// 12. A new action needs its row at the matching place, not just anywhere in the table.
const std::vector<Entry>& catalogue() {
  static const std::vector<Entry> entries{
      {"navigate", "Open URL", {{"url", "str"}, {"wait?", "str"}}},
      {"click", "Click element", {{"selector?", "str"}, {"xpath?", "str"}}},
      {"type",
       "Type text into element",
       {{"selector", "str"}, {"text?", "str"}, {"clear?", "bool"}}},
      {"scroll", "Scroll page", {{"to?", "str"}, {"repeat?", "int"}}},
      {"extract_html",
       "Extract page HTML to scratchpad",
       {{"as?", "str"}, {"screenshot?", "bool"}}},
      {"eval_js", "Evaluate JavaScript in page", {{"script", "str"}, {"as?", "str"}}},
      {"wait_for_selector",
       "Wait for a selector to appear",
       {{"selector", "str"}, {"timeout_ms?", "int"}}},
      {"op_visit_each",
       "HEAVY \u2013 Visit each URL and snapshot detail pages.\nUse only when detail-page data is "
       "required; pair with op_collect_links/op_filter_links.",
       {{"from?", "str"},
        {"wait?", "str"},
        {"limit?", "int"},
        {"need_html?", "bool"},
        {"need_dom?", "bool"},
        {"as?", "str"}}},
      {"op_click_each",
       "HEAVY \u2013 Real clicks to open detail when no href is available (front-end routing).",
       {{"item_selector", "str"},
        {"limit?", "int"},
        {"pre_wait_ms?", "int"},
        {"post_wait_ms?", "int"},
        {"force_same_tab?", "bool"},
        {"wait_target_selector?", "str"},
        {"wait_url_change?", "bool"},
        {"back_strategy?", "str"},
        {"back_selector?", "str"},
        {"retries_per_item?", "int"},
        {"iframe_selector?", "str"},
        {"click_via?", "str"},
        {"as?", "str"}}},
      {"selector_diagnose",
       "CORE \u2013 Validate a CSS selector and return samples.\nUse this to confirm "
       "item/next/load-more selectors before real extraction.",
       {{"selector", "str"},
        {"sample?", "int"},
        {"attrs?", "list[str]"},
        {"include_outer_html?", "bool"},
        {"include_text?", "bool"},
        {"visibility_metrics?", "bool"},
        {"trim_html?", "int"},
        {"trim_text?", "int"},
        {"iframe_selector?", "str"}}},
      {"find_repeated_nodes",
       "探查页面中重复出现的DOM节点模式。返回高频选择器（优先data-*"
       "属性），帮助定位列表项、商品卡片等重复结构。",
       {{"min_count?", "int  # 最小重复次数，默认10"}}},
      {"find_ecom_product_nodes",
       "探查页面中可能是电商商品的DOM节点。查找同时包含图片和价格的节点，返回按频次排序的选择器候选"
       "。",
       Json::object()},
      {"probe_dom",
       "通用DOM探查工具。支持多种探查模式：'repeated'(查找重复节点)、'ecom_products'(查找商品节点)"
       "。返回候选选择器列表。",
       {{"pattern?", "str  # 探查模式: 'repeated', 'ecom_products', 'items'，默认'repeated'"},
        {"min_count?", "int  # 对于repeated模式的最小重复次数，默认10"}}},
  };
  return entries;
}

// The order of the three calls decides the index of every spec. Swapping two of them breaks the
// pairing with catalogue() and the fixed indexes 8, 10 and 11 used below.
ActionRegistry full_registry() {
  ActionRegistry registry;
  registry.register_all(BUILTINS);
  registry.register_all(VISIT_SPECS);
  registry.register_all(DIAGNOSTIC_SPECS);
  return registry;
}

// Collects the member names in the map's own iteration order, so two schemas can be compared by
// the sequence of their keys as well as by content.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// The group sizes are checked one by one first, so that an action added to or dropped from a group
// is reported there and not only as a wrong total.
TEST(StepCatalogue, EntriesAreExactAndInOrder) {
  EXPECT_EQ(BUILTINS.size(), 7u);
  EXPECT_EQ(VISIT_SPECS.size(), 2u);
  EXPECT_EQ(DIAGNOSTIC_SPECS.size(), 4u);
  const ActionRegistry registry = full_registry();
  // A mismatch has to stop the test here: the loop reads both lists with the same index and would
  // run past the end of a shorter registry.
  ASSERT_EQ(registry.list().size(), catalogue().size());
  for (std::size_t i = 0; i < catalogue().size(); ++i) {
    const Entry& want = catalogue()[i];
    const ActionSpec& spec = registry.list()[i];
    EXPECT_EQ(spec.name, want.name);
    EXPECT_EQ(spec.description, want.description) << want.name;
    EXPECT_EQ(spec.params_schema, want.schema) << want.name;
    // Key order is part of the schema.
    EXPECT_EQ(keys(spec.params_schema), keys(want.schema)) << want.name;
    EXPECT_TRUE(spec.expose_to_llm) << want.name;
    // Checks only that a handler is set. What the handlers do with their parameters is left to the
    // tests further down.
    EXPECT_TRUE(spec.handler) << want.name;
  }
}

// The expected parameters come from params_json_schema applied to the table, so the loop proves
// that the tool list uses that conversion but not that the conversion is right. The literal checks
// after the loop pin its results.
TEST(StepCatalogue, EveryEntryIsOfferedToTheModel) {
  const Json tools = full_registry().to_openai_tools();
  ASSERT_EQ(tools.size(), catalogue().size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Json& function = tools[i]["function"];
    EXPECT_EQ(function["name"], catalogue()[i].name);
    EXPECT_EQ(function["description"], catalogue()[i].description);
    EXPECT_EQ(function["parameters"], params_json_schema(catalogue()[i].schema));
  }
  // Index 8 is op_click_each, after seven builtins and op_visit_each. Of its 13 parameters only
  // item_selector has no ?, so it alone is required.
  const Json click_each = tools[8]["function"]["parameters"];
  EXPECT_EQ(click_each["required"], Json::array({"item_selector"}));
  EXPECT_EQ(click_each["properties"].size(), 13u);
  // Index 10 is find_repeated_nodes. Its type text is split at the #: "int" becomes the type
  // "integer", and the note behind it becomes the description without its leading space.
  EXPECT_EQ(tools[10]["function"]["parameters"]["properties"]["min_count"],
            (Json{{"type", "integer"}, {"description", "最小重复次数，默认10"}}));
  // Index 11 takes no parameters at all; its properties must still be an empty object and not
  // null.
  EXPECT_EQ(tools[11]["function"]["parameters"]["properties"], Json::object());
}

// Every handler is run with null, a list, a string and a number, 13 specs times 4 values. The
// context has no browser, so the TypeError has to come from the parameter check itself.
TEST(StepCatalogue, EveryHandlerRefusesAParameterValueThatIsNoMap) {
  const ActionRegistry registry = full_registry();
  for (const ActionSpec& spec : registry.list()) {
    for (const Json& bad : {Json(nullptr), Json::array({1}), Json("url"), Json(3)}) {
      // Context and log capture are new for each call, so that a line or key left by one handler
      // is not charged to the next.
      ExecContext ctx;
      testing::LogCapture log;
      EXPECT_THROW(spec.handler(ctx, bad), TypeError) << spec.name << " " << bad;
      // Holds for op_click_each too: it logs its start line before it checks single parameters,
      // but a value that is no map must be refused even before that line.
      EXPECT_TRUE(log.texts().empty()) << spec.name;
      EXPECT_TRUE(ctx.scratchpad().empty()) << spec.name;
    }
  }
}

// A parameter problem found before the page is touched: the error kind and, when given, a
// part of its message.
struct Refusal {
  std::string op;
  Json params;
  // The error type the handler must throw; expect_refused has one catch block for each of the
  // three.
  enum Kind { kKey, kType, kValue } kind;
  std::string message = "";
};

// Runs one table row and reports three outcomes apart: the handler returned, it threw one of the
// three kinds, which is then compared with the row, or it threw something else. The operation and
// its parameters are put in the text so that a failing row can be found in the table.
void expect_refused(const Refusal& r, ExecContext& ctx) {
  const ActionSpec& spec = full_registry().get(r.op);
  const std::string what = r.op + " " + r.params.dump();
  try {
    spec.handler(ctx, r.params);
    ADD_FAILURE() << what << " ran";
  } catch (const KeyError& e) {
    EXPECT_EQ(r.kind, Refusal::kKey) << what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
  } catch (const TypeError& e) {
    EXPECT_EQ(r.kind, Refusal::kType) << what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
  } catch (const ValueError& e) {
    EXPECT_EQ(r.kind, Refusal::kValue) << what << ": " << e.what();
    EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    // Errors outside the three kinds land here. That includes the driver's RuntimeError, so a
    // handler that reaches the driver before it checks its parameters fails its row.
    ADD_FAILURE() << what << " failed otherwise: " << e.what();
  }
}

TEST(StepCatalogue, BadParametersAreRefusedBeforeThePageIsTouched) {
  // A missing key gives KeyError, a wrong type TypeError, and text that cannot be read as a number
  // ValueError: for scroll, repeat "x" is a bad value while repeat null is a bad type. The
  // operators are not equally lenient: limit "3" is a TypeError for op_click_each, which does not
  // convert text there even when it is numeric.
  const Refusal refusals[] = {
      {"navigate", Json::object(), Refusal::kKey, "'url'"},
      {"type", {{"text", "a"}}, Refusal::kKey, "'selector'"},
      {"eval_js", {{"as", "x"}}, Refusal::kKey, "'script'"},
      {"wait_for_selector", {{"timeout_ms", 5}}, Refusal::kKey, "'selector'"},
      {"wait_for_selector", {{"selector", "#x"}, {"timeout_ms", Json::array()}}, Refusal::kType},
      {"scroll", {{"repeat", "x"}}, Refusal::kValue},
      {"scroll", {{"repeat", nullptr}}, Refusal::kType},
      {"navigate", {{"url", "file:///etc/passwd"}}, Refusal::kValue, "file:///etc/passwd"},
      {"op_visit_each", {{"limit", "x"}}, Refusal::kValue},
      {"op_visit_each", {{"limit", Json::object({{"a", 1}})}}, Refusal::kType},
      {"op_visit_each", {{"from", "pages"}}, Refusal::kType, "must be list, not dict"},
      {"op_click_each", Json::object(), Refusal::kKey, "'item_selector'"},
      {"op_click_each", {{"item_selector", 5}}, Refusal::kType, "item_selector"},
      {"op_click_each", {{"item_selector", "a"}, {"limit", "3"}}, Refusal::kType, "limit"},
      {"op_click_each", {{"item_selector", "a"}, {"pre_wait_ms", "soon"}}, Refusal::kValue},
      {"op_click_each", {{"item_selector", "a"}, {"back_strategy", 1}}, Refusal::kType},
      {"op_click_each", {{"item_selector", "a"}, {"as", Json::array()}}, Refusal::kType},
      {"selector_diagnose", {{"selector", 5}}, Refusal::kType, "selector"},
      {"selector_diagnose", {{"selector", "a"}, {"sample", "x"}}, Refusal::kValue},
      {"selector_diagnose", {{"selector", "a"}, {"attrs", nullptr}}, Refusal::kType},
      {"selector_diagnose", {{"selector", "a"}, {"trim_html", Json::array()}}, Refusal::kType},
      {"find_repeated_nodes", {{"min_count", "7"}}, Refusal::kType, "min_count"},
      {"find_repeated_nodes",
       {{"selector", "a"}},
       Refusal::kType,
       "find_repeated_nodes() got an unexpected keyword argument 'selector'"},
      {"find_ecom_product_nodes", {{"min_count", 5}}, Refusal::kType},
      {"probe_dom", {{"pattern", 5}}, Refusal::kType, "pattern"},
      {"probe_dom", {{"min_count", nullptr}}, Refusal::kType, "min_count"},
      {"probe_dom", {{"selector", "a"}}, Refusal::kType, "unexpected keyword argument"},
  };
  for (const Refusal& r : refusals) {
    ExecContext ctx;
    ctx.browser = std::make_shared<browser::DevtoolsDriver>("http://127.0.0.1:9");
    // A map where op_visit_each needs a list, for the row with from "pages". The key exists, so
    // the refusal has to come from the type of its value.
    ctx.scratchpad()["pages"] = Json{{"a", 1}};
    // op_visit_each reads this key when no from is given. With one address waiting, the rows with
    // a bad limit cannot get by as an empty list.
    ctx.scratchpad()["links"] = Json{"http://127.0.0.1:9/x"};
    // Stands for the result of an earlier step. It is compared after each row, because a refused
    // call must not have overwritten it.
    ctx.scratchpad()["child_pages"] = "kept";
    expect_refused(r, ctx);
    EXPECT_EQ(ctx.scratchpad()["child_pages"], "kept") << r.op;
  }
}

// Pins two different orders. op_click_each logs its raw parameters first, so even a refused call
// leaves a line, while the two probes check first and leave none.
TEST(StepCatalogue, StartLinesComeBeforeParameterChecksExceptForTheProbes) {
  ExecContext ctx;
  {
    // The capture lives in its own block, so the start line logged here cannot show up in the
    // second block, which expects no text at all.
    testing::LogCapture log;
    EXPECT_THROW(op_click_each(ctx, Json::object()), KeyError);
    EXPECT_TRUE(log.contains("[op_click_each] start params={}"));
  }
  {
    testing::LogCapture log;
    EXPECT_THROW(find_repeated_nodes(ctx, "7"), TypeError);
    EXPECT_THROW(probe_dom(ctx, "repeated", Json::array()), TypeError);
    EXPECT_TRUE(log.texts().empty());
  }
}

// The context has no browser, so these answers have to come from the parameters and the scratchpad
// alone.
TEST(StepCatalogue, NothingToDoNeedsNoPage) {
  ExecContext ctx;
  testing::LogCapture log;
  const Json fallback = {{"ok", false}, {"count", 0}, {"samples", Json::array()}};
  // A blank selector answers at once; the other parameters are not even read.
  EXPECT_EQ(selector_diagnose(ctx, Json::object()), fallback);
  // With a real selector the same sample "x" is a ValueError, as the refusal table shows. Here the
  // selector is only whitespace and the call returns before sample is looked at.
  EXPECT_EQ(selector_diagnose(ctx, {{"selector", " \t"}, {"sample", "x"}}), fallback);
  // One info line for each of the two calls above: the early answer is still logged.
  EXPECT_EQ(log.texts("info").size(), 2u);
  // An empty list of addresses opens nothing.
  EXPECT_EQ(op_visit_each(ctx, {{"as", "pages"}}),
            (Json{{"visited", 0}, {"as", "pages"}, {"failed", 0}}));
  // The empty result is stored under the requested name all the same, so a later step finds an
  // empty list and not a missing key.
  EXPECT_EQ(ctx.scratchpad()["pages"], Json::array());
}

TEST(StepCatalogue, DriverFailuresAreNotSwallowed) {
  // A driver that was never started answers every call with its error.
  ExecContext ctx;
  ctx.browser = std::make_shared<browser::DevtoolsDriver>("http://127.0.0.1:9");
  // Gives op_visit_each one address to open. Without it the call would report 0 visited and never
  // reach the driver.
  ctx.scratchpad()["links"] = Json{"http://127.0.0.1:9/a"};
  // Pairs of operation and parameters. All of them pass the parameter checks, so the first thing
  // that can fail is the driver.
  const Json steps[][2] = {
      {"op_click_each", {{"item_selector", ".item"}}},
      {"op_visit_each", Json::object()},
      {"navigate", {{"url", "http://127.0.0.1:9/a"}}},
      {"selector_diagnose", {{"selector", "a"}}},
      {"probe_dom", Json::object()},
  };
  for (const auto& step : steps) {
    const ActionSpec& spec = full_registry().get(step[0].get<std::string>());
    EXPECT_THROW(
        {
          try {
            spec.handler(ctx, step[1]);
          } catch (const RuntimeError& e) {
            // The message is checked here and the error thrown again, so that EXPECT_THROW still
            // sees its type. An error of another type skips this block and fails the outer check.
            EXPECT_STREQ(e.what(), "DevtoolsDriver not started");
            throw;
          }
        },
        RuntimeError)
        << step[0];
  }
}

}  // namespace
}  // namespace gleanstack::actions
