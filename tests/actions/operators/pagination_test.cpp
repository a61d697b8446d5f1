// The pagination, settle-wait and expand operators without a browser: specs, parameter
// handling, the verdict table, address rewriting and the paths that need no page.
#include "gleanstack/actions/operators/pagination.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/expand.h"
#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/actions/operators/settle_watch.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::LogCapture;
using pagination::decide_outcome;
using pagination::Outcome;

// The keys come back in the map's iteration order, so comparing the result with a list pins the
// order of the parameters as well as their names.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The texts of the lines that begin with `prefix`.
std::vector<std::string> lines_starting(const LogCapture& logs, const std::string& prefix) {
  // Capture order is kept, which lets callers compare the result as a sequence of events.
  std::vector<std::string> out;
  for (const auto& text : logs.texts()) {
    if (text.starts_with(prefix)) out.push_back(text);
  }
  return out;
}

TEST(OperatorSpecs, PublishedAsTheCatalogueShowsThem) {
  EXPECT_EQ(PAGINATE_SPEC.name, "op_paginate");
  EXPECT_TRUE(PAGINATE_SPEC.expose_to_llm);
  EXPECT_TRUE(PAGINATE_SPEC.description.starts_with(
      "CORE \u2013 Load more content based on the current page (加载更多信息算子).\n"));
  // Each heading is searched with a newline on both sides, so it must stand alone on its line. The
  // same words inside a sentence would not count.
  for (const char* block :
       {"High-level semantics:", "Usage guidance for LLM:", "Key parameters:", "Return fields:"}) {
    EXPECT_NE(PAGINATE_SPEC.description.find(std::string("\n") + block + "\n"), std::string::npos)
        << block;
  }
  const std::vector<std::string> paginate_keys = {"mode?",
                                                  "strategy?",
                                                  "next_selector?",
                                                  "click_next_selector?",
                                                  "load_more_selector?",
                                                  "click_load_more_selector?",
                                                  "max_try?",
                                                  "wait_after_click?",
                                                  "scroll_repeat?",
                                                  "wait_after_scroll?",
                                                  "no_growth_stop?",
                                                  "initial_wait?",
                                                  "growth_threshold?",
                                                  "url_param?",
                                                  "url_next_template?",
                                                  "url_increment?",
                                                  "url_step?",
                                                  "item_selector?",
                                                  "detect_change?",
                                                  "settle_watch?",
                                                  "settle_watch_timeout?",
                                                  "settle_watch_idle?"};
  EXPECT_EQ(keys_of(PAGINATE_SPEC.params_schema), paginate_keys);
  // Every parameter text must hold the separator of two spaces, a hash and a space, which sets the
  // type apart from its explanation. The failing key is printed.
  for (auto it = PAGINATE_SPEC.params_schema.begin(); it != PAGINATE_SPEC.params_schema.end();
       ++it) {
    EXPECT_NE(it.value().get<std::string>().find("  # "), std::string::npos) << it.key();
  }
  EXPECT_EQ(PAGINATE_SPEC.params_schema["url_param?"],
            "str | List[str]  # URL page 参数名候选，如 'page|p' 或 ['page','p']");
  EXPECT_EQ(PAGINATE_SPEC.params_schema["settle_watch_idle?"],
            "float  # op_settle_watch idle 秒，默认 1.0");

  EXPECT_EQ(SETTLE_WATCH_SPEC.name, "op_settle_watch");
  EXPECT_EQ(SETTLE_WATCH_SPEC.description,
            "CORE \u2013 Wait for page rendering and optionally check DOM stability.\n"
            "Use only at the first step or before heavy pagination when list content is not "
            "visible.");
  EXPECT_EQ(SETTLE_WATCH_SPEC.params_schema, (Json{{"wait_ms?", "int"},
                                                   {"check_dom_stable?", "bool"},
                                                   {"stable_rounds?", "int"},
                                                   {"stable_interval_ms?", "int"},
                                                   {"stable_threshold?", "int"}}));
  EXPECT_TRUE(SETTLE_WATCH_SPEC.expose_to_llm);

  // This must be an ASSERT, since the code below indexes entries 0 to 2 and would read past the
  // end of a shorter list.
  ASSERT_EQ(EXPAND_SPECS.size(), 3u);
  const char* names[] = {"op_click_load_more", "op_scroll_smart", "op_expand"};
  const char* descriptions[] = {
      "[INTERNAL] Low-level load-more click; prefer op_paginate.",
      "[INTERNAL] Low-level infinite scroll; prefer op_paginate(mode='scroll').",
      "[LEGACY] Composite wait/load-more/scroll; prefer op_paginate."};
  // Names and descriptions are matched by position, so reordering EXPAND_SPECS breaks this loop
  // and the three key lists after it.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(EXPAND_SPECS[i].name, names[i]);
    EXPECT_EQ(EXPAND_SPECS[i].description, descriptions[i]);
    EXPECT_FALSE(EXPAND_SPECS[i].expose_to_llm);
  }
  EXPECT_EQ(keys_of(EXPAND_SPECS[0].params_schema),
            (std::vector<std::string>{"selector", "max_try?", "wait_after_click?",
                                      "growth_threshold?", "stop_on_no_growth?"}));
  EXPECT_EQ(keys_of(EXPAND_SPECS[1].params_schema),
            (std::vector<std::string>{"scroll_repeat?", "initial_wait?", "wait_after_scroll?",
                                      "no_growth_stop?", "growth_threshold?", "human_scroll?",
                                      "human_step_min?", "human_step_max?", "jitter_ms?"}));
  EXPECT_EQ(keys_of(EXPAND_SPECS[2].params_schema),
            (std::vector<std::string>{"pre_wait_ms?", "load_more_selector?", "scroll_repeat?",
                                      "max_try?", "wait_after_click?", "wait_after_scroll?",
                                      "no_growth_stop?", "growth_threshold?", "initial_wait?"}));
}

// The expose_to_llm flag affects only the list of offered tools. The executor looks actions up by
// name in the same registry, so a hidden spec still runs when it is called directly.
TEST(OperatorSpecs, HiddenExpandStepsRunByNameButAreNotOffered) {
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_spec(PAGINATE_SPEC);
  registry->register_spec(SETTLE_WATCH_SPEC);
  registry->register_all(EXPAND_SPECS);
  std::vector<std::string> offered;
  for (const Json& tool : registry->to_openai_tools()) {
    offered.push_back(tool["function"]["name"].get<std::string>());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"op_paginate", "op_settle_watch"}));

  ActionExecutor executor(registry);
  ExecContext ctx;
  // A pre_wait_ms of 0 keeps this test fast, because op_expand waits several seconds by default.
  // With neither a selector nor a scroll count it has no phase that needs a page, so an empty
  // context is enough.
  const Json reports = executor.execute(
      Json::array({Json{{"name", "op_expand"}, {"params", {{"pre_wait_ms", 0}}}}}), ctx);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["ok"], true) << reports;
  EXPECT_EQ(reports[0]["result"],
            (Json{{"clicked", 0}, {"scrolled", 0}, {"stopped_early", false}, {"total_nodes", 0}}));
}

// An observed change outranks the reason a strategy reports: if the address or the content
// changed, the outcome is a success and the strategy's diagnostic is kept. Only when nothing
// changed does the reported reason matter.
TEST(PaginationVerdict, DecisionTable) {
  struct Case {
    bool url_changed;
    bool content_changed;
    const char* reason;
    const char* diagnostic;
    Outcome expected;
  };
  // With no change, a reported "success" is turned into "no_change". An existing diagnostic then
  // gets a remark in brackets appended, while an empty one is replaced by a full sentence of its
  // own. A specific failure such as "disabled" passes through untouched, and an empty reason
  // becomes "no_change" with the diagnostic left as it was.
  const Case cases[] = {
      {true, false, "not_found", "未找到下一页按钮", {true, "success", "未找到下一页按钮"}},
      {false, true, "invalid_strategy", "未知策略: scroll", {true, "success", "未知策略: scroll"}},
      {false,
       false,
       "success",
       "点击下一页成功: Next",
       {false, "no_change", "点击下一页成功: Next（操作成功执行，但 URL 未变化且节点数无增长）"}},
      {false,
       false,
       "success",
       "",
       {false, "no_change",
        "操作成功执行，但 URL 未变化且节点数无增长（可能点击了无效或错误的元素）"}},
      {false,
       false,
       "disabled",
       "下一页按钮已禁用: Next",
       {false, "disabled", "下一页按钮已禁用: Next"}},
      {false, false, "", "", {false, "no_change", ""}},
      {false, false, "", "something", {false, "no_change", "something"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_outcome(c.url_changed, c.content_changed, c.reason, c.diagnostic), c.expected)
        << c.reason << " " << c.diagnostic;
  }
}

TEST(PaginationLogValue, RenderedAsJsonAndCut) {
  // The default limit of 200 counts the opening quote: 200 letters render as 202 characters, of
  // which the quote and 199 letters survive. The dots are added beyond the limit. By contrast, 197
  // letters render as 199 characters and stay whole.
  const std::string a200(200, 'a');
  EXPECT_EQ(pagination::truncate_log_value(a200), "\"" + std::string(199, 'a') + "...");
  EXPECT_EQ(pagination::truncate_log_value(std::string(197, 'b')),
            "\"" + std::string(197, 'b') + "\"");
  EXPECT_EQ(pagination::truncate_log_value(Json{{"a", 1}}), "{\"a\": 1}");
  EXPECT_EQ(pagination::truncate_log_value(Json{{"text", "下一页"}, {"ok", true}}),
            "{\"text\": \"下一页\", \"ok\": true}");
  // The limit counts characters, not bytes. A limit of 3 keeps the quote and two Chinese
  // characters, although each of those takes three bytes in UTF-8, so a cut cannot split one in
  // half.
  EXPECT_EQ(pagination::truncate_log_value("下一页下一页", 3), "\"下一...");
}

// There are two stages of rejection. A parameter value that is not an object fails before anything
// is logged, whereas a bad entry inside an object fails after the start line but before the first
// scroll.
TEST(PaginationOperator, RejectsBadParametersBeforeTouchingThePage) {
  LogCapture logs;
  ExecContext ctx;
  EXPECT_THROW(op_paginate(ctx, nullptr), TypeError);
  EXPECT_THROW(op_paginate(ctx, Json::array()), TypeError);
  EXPECT_TRUE(logs.texts().empty());

  struct Case {
    Json params;
    bool type_error;  // else a value error
  };
  // The second case shows that an empty mode falls back to strategy, whose array value then raises
  // the type error. A text that is no number is a value error, while null or an array in place of
  // a number is a type error.
  const Case cases[] = {
      {{{"mode", 5}}, true},
      {{{"mode", ""}, {"strategy", Json::array({"url_param"})}}, true},
      {{{"scroll_repeat", nullptr}}, true},
      {{{"wait_after_scroll", "fast"}}, false},
      {{{"no_growth_stop", Json::array()}}, true},
  };
  for (const Case& c : cases) {
    // One capture serves all the cases, so it is emptied each time for the count of one line below
    // to hold.
    logs.clear();
    if (c.type_error) {
      EXPECT_THROW(op_paginate(ctx, c.params), TypeError) << c.params;
    } else {
      EXPECT_THROW(op_paginate(ctx, c.params), ValueError) << c.params;
    }
    const auto texts = logs.texts();
    ASSERT_EQ(texts.size(), 1u) << c.params;  // the start line, and no scrolling
    EXPECT_TRUE(texts[0].starts_with("[op_paginate] start params=")) << texts[0];
  }
}

// An unknown mode is not rejected up front. The scrolling before and after the action still runs,
// and the bad name shows up only as the stopped_reason.
TEST(PaginationOperator, UnknownModeStillScrollsAndReportsEveryKey) {
  LogCapture logs;
  ExecContext ctx;  // no browser: every snapshot is empty, every scroll step fails quietly
  // The mode is trimmed and put in lower case, which gives "scroll". A repeat count of 0 is raised
  // to 1 and a wait of -5 becomes 0. The malformed initial_wait, url_step, item_selector and
  // detect_change raise no error on this path.
  const Json result = op_paginate(ctx, {{"mode", "  Scroll "},
                                        {"settle_watch", false},
                                        {"scroll_repeat", 0},
                                        {"wait_after_scroll", -5},
                                        {"no_growth_stop", 0},
                                        {"initial_wait", "x"},
                                        {"url_step", [] { return Json::array(); }()},
                                        {"item_selector", 7},
                                        {"detect_change", "yes"}});
  // The 2 under scrolled adds one step of the scroll before the action to one step of the scroll
  // after it. Both count even though there is no page to move.
  EXPECT_EQ(result, (Json{{"success", false},
                          {"strategy", "scroll"},
                          {"url_changed", false},
                          {"content_changed", false},
                          {"clicks", 0},
                          {"scrolled", 2},
                          {"nodes_before", 0},
                          {"nodes_after", 0},
                          {"nodes_delta", 0},
                          {"nodes_added", 0},
                          {"stopped_reason", "invalid_strategy"},
                          {"diagnostic", "未知策略: scroll"}}));
  // These lines fix the order of the phases: scroll, take the "before" state, try the action,
  // scroll again, judge. The node count before the action is therefore taken after the first
  // scroll, so growth caused by that scroll is not credited to the action.
  const std::vector<std::string> expected = {
      "[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=1, wait_ms=0",
      "[_hard_scroll_to_bottom] finished: scrolled=1, final_height=0",
      "[op_paginate] after pre-scroll: nodes_before=0, url_before=, scrolled=1",
      "[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=1, wait_ms=0",
      "[_hard_scroll_to_bottom] finished: scrolled=1, final_height=0",
      "[op_paginate] \u2717 Failed | strategy=scroll | nodes: 0\u21920(+0) | url_changed=False "
      "content_changed=False | reason=invalid_strategy diag=未知策略: scroll"};
  auto texts = logs.texts();
  ASSERT_FALSE(texts.empty());
  // Only the beginning of the start line is compared. It is then removed so that the remaining
  // lines can be matched exactly.
  EXPECT_TRUE(texts[0].starts_with("[op_paginate] start params="));
  texts.erase(texts.begin());
  EXPECT_EQ(texts, expected);
  // The verdict of a failed call is the only line logged as a warning. A new warning on this path
  // would break the comparison.
  EXPECT_EQ(logs.texts("warning"), std::vector<std::string>{expected.back()});
}

// Settle waits are on unless settle_watch is false, and a failure inside one must not end the
// pagination. The unconvertible timeout is met twice, once after the first scroll and once after
// the action, and the call still reaches its normal verdict.
TEST(PaginationOperator, SettleWaitFailuresAreWarnedAndTheCallGoesOn) {
  LogCapture logs;
  ExecContext ctx;
  const Json result = op_paginate(ctx, {{"mode", "nope"},
                                        {"scroll_repeat", 1},
                                        {"wait_after_scroll", 0},
                                        {"settle_watch_timeout", "soon"}});
  EXPECT_EQ(result["stopped_reason"], "invalid_strategy");
  EXPECT_EQ(lines_starting(logs, "[op_paginate] op_settle_watch"),
            (std::vector<std::string>{
                "[op_paginate] op_settle_watch after pre-scroll failed: invalid literal for int() "
                "with base 10: 'soon'",
                "[op_paginate] op_settle_watch after action failed: invalid literal for int() "
                "with base 10: 'soon'"}));

  logs.clear();
  // A bad idle value is handled the same way as a bad timeout.
  op_paginate(ctx, {{"mode", "nope"},
                    {"scroll_repeat", 1},
                    {"wait_after_scroll", 0},
                    {"settle_watch_idle", "idle"}});
  EXPECT_EQ(lines_starting(logs, "[op_paginate] op_settle_watch").size(), 2u);
  // No line of the settle operator itself appears, so the bad value is caught while its parameters
  // are being prepared, before op_settle_watch logs its start.
  EXPECT_TRUE(lines_starting(logs, "[op_settle_watch]").empty());
}

// With no mode given, the default strategy needs a page. The scroll before it fails quietly, but
// here the missing browser leaves op_paginate as an exception and is not turned into a
// stopped_reason.
TEST(PaginationOperator, ClickStrategiesNeedABrowser) {
  ExecContext ctx;
  EXPECT_THROW(
      op_paginate(ctx, {{"settle_watch", false}, {"scroll_repeat", 1}, {"wait_after_scroll", 0}}),
      RuntimeError);
}

// The address the URL strategy built, from its log line.
std::string new_url_of(const LogCapture& logs) {
  for (const auto& text : logs.texts("info")) {
    const auto at = text.find(", new_url=");
    if (text.starts_with("[_do_url_param_paginate] current_url=") && at != std::string::npos) {
      // The 10 is the length of ", new_url=". The address is the last part of the log line, so the
      // rest of the text is taken whole, including any commas in it.
      return text.substr(at + 10);
    }
  }
  // This marker cannot equal an expected address, so a missing log line shows up as a failed
  // comparison.
  return "<none>";
}

// The page number may be read from one field and written to another. Reading tries the candidate
// names in turn until one holds a usable number, and writing goes to the first candidate, which is
// appended if the query lacks it.
TEST(UrlParamStrategy, RewritesThePageFieldOfTheQuery) {
  // The pages column holds the number read and the number computed, which separates a wrong
  // reading from a wrong rewrite.
  struct Case {
    const char* query;
    Json params;
    const char* expected_query;  // of the new address
    const char* pages;           // "current→next"
  };
  // For "pn=5" the default names read 5 but write page=6, leaving pn alone; naming pn as url_param
  // changes it in place. Zero, "abc" and "2.0" are not usable numbers, so "page=0&p=3" takes 3
  // from p, and with no usable field counting starts at 1. A repeated page field is merged into
  // one. The other fields are decoded and encoded again, so "flag" becomes "flag=" and "%20"
  // becomes "+". An increment of 0 or null means 1, but -1 is honoured. A template that is not
  // text or lacks {page} is ignored.
  const Case cases[] = {
      {"page=3&sort=new", Json::object(), "page=4&sort=new", "3\u21924"},
      {"sort=new", Json::object(), "sort=new&page=2", "1\u21922"},
      {"pn=5", Json::object(), "pn=5&page=6", "5\u21926"},
      {"pn=5", {{"url_param", "pn"}}, "pn=6", "5\u21926"},
      {"p=4&x=1", {{"url_param", "page | p"}}, "p=4&x=1&page=5", "4\u21925"},
      {"p=2", {{"url_param", Json::array({"", nullptr, " p "})}}, "p=3", "2\u21923"},
      {"page=0&p=3", Json::object(), "page=4&p=3", "3\u21924"},
      {"page=abc&pg=%2B7", Json::object(), "page=8&pg=%2B7", "7\u21928"},
      {"page=abc&pg=+7", Json::object(), "page=8&pg=+7", "7\u21928"},
      {"page=2.0", Json::object(), "page=2", "1\u21922"},
      {"page=1&page=2", Json::object(), "page=2", "1\u21922"},
      {"flag&q=&page=2", Json::object(), "flag=&q=&page=3", "2\u21923"},
      {"q=a+b&page=1", Json::object(), "q=a+b&page=2", "1\u21922"},
      {"q=a/b&page=1", Json::object(), "q=a%2Fb&page=2", "1\u21922"},
      {"q=%E4%B8%8B%20x&page=1", Json::object(), "q=%E4%B8%8B+x&page=2", "1\u21922"},
      {"offset=10", Json::object(), "offset=10&page=11", "10\u219211"},
      {"page=3", {{"url_increment", 0}}, "page=4", "3\u21924"},
      {"page=3", {{"url_increment", nullptr}}, "page=4", "3\u21924"},
      {"page=3", {{"url_increment", "2"}}, "page=5", "3\u21925"},
      {"page=1", {{"url_increment", -1}}, "page=0", "1\u21920"},
      {"page=2", {{"url_next_template", 5}}, "page=3", "2\u21923"},
      {"page=2", {{"url_next_template", "no placeholder"}}, "page=3", "2\u21923"},
  };
  // The path parameter in this base and the fragment added below must come through the rewrite
  // unchanged, since only the query may be altered.
  const std::string base = "http://127.0.0.1:9/shop/list;v=1?";
  for (const Case& c : cases) {
    LogCapture logs;
    ExecContext ctx;  // no browser: the address comes from url_before, the navigation fails
    Json params = c.params;
    params["wait_after_click"] = 0;
    const Json result = pagination::do_url_param_paginate(ctx, params, base + c.query + "#top");
    EXPECT_EQ(new_url_of(logs), base + c.expected_query + "#top") << c.query;
    // The comma after the expected numbers closes the match, so an expected "3→4" would not be
    // satisfied by "3→40". The address line must also be the first one logged at info level.
    EXPECT_NE(logs.texts("info").front().find(std::string(", page=") + c.pages + ","),
              std::string::npos)
        << c.query << ": " << logs.texts("info").front();
    // Reaching the failed navigation proves that the new address passed every earlier check: it
    // was built, differs from the current one and counts as a web address.
    EXPECT_EQ(result["stopped_reason"], "assign_failed") << c.query;
  }
}

TEST(UrlParamStrategy, TemplatesAndStopReasons) {
  LogCapture logs;
  ExecContext ctx;
  // The field "from" is not among the default candidate names, so its 3 is not read as the page
  // and counting starts at 1 in the calls that use this address.
  const std::string current = "http://127.0.0.1:9/list-3.html?from=3";

  pagination::do_url_param_paginate(ctx, {{"url_next_template", "list-{page}.html?from={page}"}},
                                    current);
  // Both placeholders are filled with 1 + 1 = 2. The relative result is logged as the template
  // gives it, without being joined to the current address.
  EXPECT_EQ(new_url_of(logs), "list-2.html?from=2");

  // A template that gives the current address back: nothing is navigated, no wait.
  logs.clear();
  // An increment of 2 turns the assumed page 1 into 3, which makes the filled template equal to
  // the current address.
  Json result = pagination::do_url_param_paginate(
      ctx,
      {{"url_next_template", "http://127.0.0.1:9/list-{page}.html?from=3"}, {"url_increment", 2}},
      current);
  // The attempted flag is false when the step stops before navigating, and true once a navigation
  // has been tried, as in the last case of this test.
  EXPECT_EQ(result, (Json{{"strategy", "url_param"},
                          {"attempted", false},
                          {"stopped_reason", "no_change"},
                          {"diagnostic", "新旧 URL 一致，未执行跳转（可能站点重写了 URL）"}}));
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{"[_do_url_param_paginate] current_url=" + current +
                                      ", page=1\u21923, new_url=" + current}));

  // No address anywhere: nothing logged.
  logs.clear();
  // An empty url_before and a context without a browser leave no source for an address, and the
  // step ends with a reason instead of an exception.
  result = pagination::do_url_param_paginate(ctx, Json::object(), "");
  EXPECT_EQ(result, (Json{{"strategy", "url_param"},
                          {"attempted", false},
                          {"stopped_reason", "no_url"},
                          {"diagnostic", "无法获取当前 URL，URL 参数翻页未执行"}}));
  EXPECT_TRUE(logs.texts().empty());

  // An address that does not split: the template still works, the rewrite cannot.
  logs.clear();
  // The bracket of the IPv6 host is never closed, so the address cannot be split into its parts.
  result = pagination::do_url_param_paginate(ctx, Json::object(), "http://[::1/list?page=2");
  EXPECT_EQ(result, (Json{{"strategy", "url_param"},
                          {"attempted", false},
                          {"stopped_reason", "url_parse_error"},
                          {"diagnostic", "URL 解析失败，无法构造下一页 URL"}}));
  EXPECT_EQ(
      logs.texts("warning"),
      (std::vector<std::string>{"[_do_url_param_paginate] urlparse error: Invalid IPv6 URL"}));
  logs.clear();
  // The same broken address is harmless with a template, because the new address is then built
  // without the parts of the old one. The page number falls back to 1, which gives 2.
  result = pagination::do_url_param_paginate(
      ctx, {{"url_next_template", "http://127.0.0.1:9/p{page}"}, {"wait_after_click", 0}},
      "http://[::1/list?page=2");
  EXPECT_EQ(new_url_of(logs), "http://127.0.0.1:9/p2");  // the page in the address is not read
  EXPECT_EQ(result["stopped_reason"], "assign_failed");

  // The navigation fails: its warning carries the error being handled.
  logs.clear();
  // The address is valid here, so only the navigation can fail. The result carries the plain error
  // message, while the warning adds a second line with the qualified exception type.
  result = pagination::do_url_param_paginate(ctx, {{"wait_after_click", 0}},
                                             "http://127.0.0.1:9/list?page=1");
  EXPECT_EQ(result, (Json{{"strategy", "url_param"},
                          {"attempted", true},
                          {"stopped_reason", "assign_failed"},
                          {"diagnostic", "location.assign 执行失败: ExecContext has no browser"}}));
  const auto warnings = logs.texts("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "[_do_url_param_paginate] location.assign failed: ExecContext has no browser\n"
            "gleanstack::RuntimeError: ExecContext has no browser");
}

// The check applies to the new address, wherever it came from: the first two cases get theirs from
// a template, the last two from rewriting the current address. Mixed case and a leading space must
// not hide a scheme.
TEST(UrlParamStrategy, OpensWebAddressesOnly) {
  struct Case {
    const char* current;
    Json params;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/list?page=1",
       {{"url_next_template", "javascript:alert({page})"}},
       "javascript:alert(2)"},
      {"http://127.0.0.1:9/list?page=1",
       {{"url_next_template", " JavaScript:go({page})"}},
       " JavaScript:go(2)"},
      {"data:text/html,<p>x</p>?page=1", Json::object(), "data:text/html,<p>x</p>?page=2"},
      {"file:///tmp/list.html?page=4", Json::object(), "file:///tmp/list.html?page=5"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    ExecContext ctx;
    const Json result = pagination::do_url_param_paginate(ctx, c.params, c.current);
    // There is no browser, so a navigation attempt would have ended in "assign_failed". Getting
    // "not_web_url" with attempted false shows that the scheme is checked first.
    EXPECT_EQ(result,
              (Json{{"strategy", "url_param"},
                    {"attempted", false},
                    {"stopped_reason", "not_web_url"},
                    {"diagnostic",
                     std::string("下一页 URL 不是 http(s) 网址，未执行跳转: ") + c.target}}))
        << c.current;
    // The refused address is logged exactly as it was built, including its leading space.
    EXPECT_EQ(logs.texts("warning"),
              (std::vector<std::string>{
                  std::string("[_do_url_param_paginate] not a web address, navigation skipped: ") +
                  c.target}));
  }
}

// Bad parameters leave this step as exceptions, unlike problems with the address or the
// navigation, which are reported in the result.
TEST(UrlParamStrategy, ParameterErrors) {
  ExecContext ctx;
  const std::string url = "http://127.0.0.1:9/list?page=2";
  EXPECT_THROW(pagination::do_url_param_paginate(ctx, nullptr, url), TypeError);
  // Text is accepted as an increment only if it converts to a whole number: "2" works in the
  // rewrite table above, "two" does not.
  EXPECT_THROW(pagination::do_url_param_paginate(ctx, {{"url_increment", "two"}}, url), ValueError);
  // Null is not treated alike everywhere: a null url_increment stands for 1, but a null
  // wait_after_click is an error.
  EXPECT_THROW(pagination::do_url_param_paginate(ctx, {{"wait_after_click", nullptr}}, url),
               TypeError);
  // Only blank names: there is no field to write.
  EXPECT_THROW(pagination::do_url_param_paginate(ctx, {{"url_param", Json::array()}}, url),
               LookupError);
  // The text is split at the bars and the blank pieces are dropped, which leaves the same empty
  // list of names as the empty array above.
  EXPECT_THROW(pagination::do_url_param_paginate(ctx, {{"url_param", " | |"}}, url), LookupError);
}

// Page numbers are 64-bit signed integers, and overflowing one in C++ is undefined behaviour, so
// the sum has to be checked before it is computed. Either the page in the address or the increment
// can be the huge operand.
TEST(UrlParamStrategy, APageNumberThatCannotGoHigherStopsTheStep) {
  struct Case {
    std::string query;
    Json params;
    std::string sum;
  };
  const Case cases[] = {
      {"page=9223372036854775807", Json::object(), "9223372036854775807 + 1"},
      {"page=5", {{"url_increment", 9223372036854775807LL}}, "5 + 9223372036854775807"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    // The page answers every script with its address, and records them.
    auto page = std::make_shared<gleanstack::testing::RecordingDriver>();
    page->running = true;
    const std::string address = "http://127.0.0.1:9/list?" + c.query;
    // The lambda holds the address by reference, so that string has to stay alive for as long as
    // the driver may be asked to run scripts.
    page->on_eval = [&](const std::string&) { return Json(address); };
    ExecContext ctx;
    ctx.browser = page;
    Json params = c.params;
    params["wait_after_click"] = 0;
    // The sum appears in the diagnostic and in the warning as its two operands, since its value
    // cannot be represented.
    EXPECT_EQ(pagination::do_url_param_paginate(ctx, params, address),
              (Json{{"strategy", "url_param"},
                    {"attempted", false},
                    {"stopped_reason", "page_overflow"},
                    {"diagnostic", "页码超出范围，无法计算下一页: page " + c.sum}}))
        << c.query;
    EXPECT_EQ(logs.texts("warning"),
              (std::vector<std::string>{"[_do_url_param_paginate] page number out of range: page " +
                                        c.sum}));
    // This context has a working driver, so the result alone would not prove that nothing was
    // navigated. The recorded scripts do.
    for (const std::string& script : page->scripts()) {
      EXPECT_EQ(script.find("location.assign"), std::string::npos) << script;
    }
  }
}

// Here the overflow hits the counter kept in the page, not a number in the address. It is noticed
// only after the click has gone through.
TEST(ClickNextStrategy, APageCounterThatCannotGoHigherStopsTheStep) {
  // A driver whose page counter holds the largest page number and whose click goes through.
  auto page = std::make_shared<gleanstack::testing::RecordingDriver>();
  page->running = true;
  // Scripts are told apart by a fragment of their text, and the replies are JSON as text, not
  // objects. Renaming clickWithFallback or reshaping the counter script would send them to the
  // null reply at the end and change what this test exercises.
  page->on_eval = [](const std::string& script) -> Json {
    if (script.find("JSON.stringify({page:") != std::string::npos) {
      return "{\"page\": 9223372036854775807}";
    }
    if (script.find("clickWithFallback") != std::string::npos) {
      return "{\"found\": true, \"clicked\": true, \"disabled\": false, "
             "\"reason\": \"clicked\", \"text\": \"Next\"}";
    }
    return nullptr;
  };
  ExecContext ctx;
  ctx.browser = page;
  const Json overflow = {{"attempted", true},
                         {"stopped_reason", "page_overflow"},
                         {"diagnostic", "页码计数已达上限，无法继续翻页计数"}};
  Json result = pagination::do_click_next(ctx, {{"next_selector", "#n"}, {"wait_after_click", 0}});
  // The click did happen, so attempted stays true and clicks stays 1 even though the step ends
  // with "page_overflow".
  EXPECT_EQ(result, (Json{{"strategy", "click_next"},
                          {"attempted", true},
                          {"clicks", 1},
                          {"stopped_reason", "page_overflow"},
                          {"diagnostic", "页码计数已达上限，无法继续翻页计数"}}));
  // The load-more rounds stop the same way once all of them passed.
  result = pagination::do_click_load_more(
      ctx, {{"load_more_selector", ".more"}, {"max_try", 0}, {"wait_after_click", 0}}, 0);
  // With max_try 0 no click is counted, yet the step still goes on to advance the counter and
  // meets the same limit.
  EXPECT_EQ(result["stopped_reason"], "page_overflow");
  EXPECT_EQ(result["clicks"], 0);
  // The counter was never written past its largest value.
  for (const std::string& script : page->scripts()) {
    // Adding 1 to the largest value with wraparound would give a negative number, so a minus sign
    // after the assignment would betray a counter that was written anyway.
    EXPECT_EQ(script.find("window.__op_paginate_page = -"), std::string::npos) << script;
  }
}

// A step counts as scrolled once it has been tried, whether or not a page was there to move, so
// the number tells how often the loop ran and not how far the page went.
TEST(HardScroll, WithoutAPageEveryStepCountsAndFailsQuietly) {
  struct Case {
    pagination::HardScrollOptions options;
    std::int64_t steps;
    std::int64_t wait_shown;
  };
  // Repeat counts below 1 are raised to 1 and negative waits to 0: a repeat of -4 runs one step,
  // and a wait of -20 is shown as 0. Both the result and the start line use the adjusted values.
  const Case cases[] = {{{.repeat = 3, .wait_ms = 0}, 3, 0},
                        {{.repeat = 0, .wait_ms = -20}, 1, 0},
                        {{.repeat = -4, .wait_ms = 1}, 1, 1}};
  for (const Case& c : cases) {
    LogCapture logs;
    ExecContext ctx;
    EXPECT_EQ(pagination::hard_scroll_to_bottom(ctx, c.options),
              (Json{{"scrolled", c.steps}, {"final_height", 0}}));
    EXPECT_EQ(logs.texts(),
              (std::vector<std::string>{
                  "[_hard_scroll_to_bottom] start(bottom-detect): max_repeat=" +
                      std::to_string(c.steps) + ", wait_ms=" + std::to_string(c.wait_shown),
                  "[_hard_scroll_to_bottom] finished: scrolled=" + std::to_string(c.steps) +
                      ", final_height=0"}));
  }
}

TEST(LoadMoreStrategy, WithoutSelectorOrPage) {
  LogCapture logs;
  ExecContext ctx;
  // The selector is checked before anything else, so the unusable max_try goes unnoticed and no
  // line is logged.
  EXPECT_EQ(pagination::do_click_load_more(ctx, {{"max_try", "bad"}}, 10),
            (Json{{"strategy", "click_load_more"},
                  {"attempted", false},
                  {"clicks", 0},
                  {"stopped_reason", "no_selector"},
                  {"diagnostic", "未提供 load_more_selector / click_load_more_selector"}}));
  EXPECT_TRUE(logs.texts().empty());

  // Once a selector is present the limits are converted, and a null max_try fails before the line
  // that announces the selector.
  EXPECT_THROW(
      pagination::do_click_load_more(ctx, {{"load_more_selector", ".m"}, {"max_try", nullptr}}, 0),
      TypeError);
  EXPECT_TRUE(logs.texts().empty());

  // A failing evaluation counts as a round without a match.
  EXPECT_EQ(pagination::do_click_load_more(ctx, {{"click_load_more_selector", ".more"}}, 10),
            (Json{{"strategy", "click_load_more"},
                  {"attempted", false},
                  {"clicks", 0},
                  {"stopped_reason", "not_found"},
                  {"diagnostic", "未找到加载更多按钮: .more"}}));
  // The first line shows the defaults: 5 rounds, an 800 ms wait and a growth threshold of 1. Only
  // round 1 follows, because a round without a match ends the loop and the remaining four are not
  // tried.
  EXPECT_EQ(logs.texts(),
            (std::vector<std::string>{
                "[_do_click_load_more] selector=.more, max_rounds=5, wait_after=800, threshold=1",
                "[_do_click_load_more] round 1: found=0, clicked=0"}));
}

// The helpers for page state must not throw without a browser, since op_paginate takes a snapshot
// before it has picked a strategy.
TEST(PageState, WithoutBrowserTheSummaryIsEmptyAndTheCounterIsTheDefault) {
  ExecContext ctx;
  EXPECT_EQ(pagination::get_snapshot(ctx),
            (Json{{"raw", Json::object()}, {"nodes", 0}, {"url", ""}, {"scroll_height", 0}}));
  // The default is returned when the page holds no counter, but it is raised to at least 1, so -5
  // yields 1.
  EXPECT_EQ(pagination::get_or_init_page_index(ctx, 4), 4);
  EXPECT_EQ(pagination::get_or_init_page_index(ctx, -5), 1);
  // Writing the counter has no page to go to here, and that failure stays silent.
  EXPECT_NO_THROW(pagination::set_page_index(ctx, 3));
}

TEST(SettleWatch, ParametersAndWaitsWithoutPage) {
  LogCapture logs;
  ExecContext ctx;  // the check is off, so no browser is needed
  EXPECT_EQ(op_settle_watch(ctx, {{"wait_ms", 0}, {"timeout", 8000}, {"idle_secs", 1.0}}),
            (Json{{"waited_ms", 0}, {"stable", true}}));
  // The check is on, but with 0 rounds there is nothing to compare. The result is therefore
  // stable, and the page is never asked.
  EXPECT_EQ(
      op_settle_watch(ctx, {{"wait_ms", -3}, {"check_dom_stable", true}, {"stable_rounds", 0}}),
      (Json{{"waited_ms", 0}, {"stable", true}}));
  // Fractions are cut off, not rounded, so 20.9 becomes 20. Text is accepted too, with the spaces
  // around the number ignored.
  EXPECT_EQ(op_settle_watch(ctx, {{"wait_ms", 20.9}}), (Json{{"waited_ms", 20}, {"stable", true}}));
  EXPECT_EQ(op_settle_watch(ctx, {{"wait_ms", " 15 "}}),
            (Json{{"waited_ms", 15}, {"stable", true}}));
  // The start line shows the parameters as given, while the last line shows what was used: -3
  // comes out as waited=0ms. The line about the fixed wait appears only when the wait is above
  // zero.
  EXPECT_EQ(
      lines_starting(logs, "[op_settle_watch] "),
      (std::vector<std::string>{
          "[op_settle_watch] start params={\"wait_ms\": 0, \"timeout\": 8000, \"idle_secs\": 1.0}",
          "[op_settle_watch] waited=0ms stable=True (check_dom_stable=False)",
          "[op_settle_watch] start params={\"wait_ms\": -3, \"check_dom_stable\": true, "
          "\"stable_rounds\": 0}",
          "[op_settle_watch] waited=0ms stable=True (check_dom_stable=True)",
          "[op_settle_watch] start params={\"wait_ms\": 20.9}",
          "[op_settle_watch] fixed wait 20ms done",
          "[op_settle_watch] waited=20ms stable=True (check_dom_stable=False)",
          "[op_settle_watch] start params={\"wait_ms\": \" 15 \"}",
          "[op_settle_watch] fixed wait 15ms done",
          "[op_settle_watch] waited=15ms stable=True (check_dom_stable=False)"}));

  logs.clear();
  // A null parameter value is rejected before the start line, unlike the bad entries below.
  EXPECT_THROW(op_settle_watch(ctx, nullptr), TypeError);
  EXPECT_TRUE(logs.texts().empty());
  EXPECT_THROW(op_settle_watch(ctx, {{"wait_ms", nullptr}}), TypeError);
  // The threshold is converted even though the stability check is off, so a bad value is not
  // hidden by leaving the check out.
  EXPECT_THROW(op_settle_watch(ctx, {{"stable_threshold", "few"}}), ValueError);
  // The text "false" is not empty and therefore counts as true. The check is switched on, and it
  // needs the browser that this context lacks.
  EXPECT_THROW(op_settle_watch(ctx, {{"wait_ms", 0}, {"check_dom_stable", "false"}}), RuntimeError);
  // None of the failing calls may log the closing line, which would report a wait that did not
  // finish normally.
  EXPECT_EQ(lines_starting(logs, "[op_settle_watch] waited").size(), 0u);
}

TEST(ExpandOperators, ParameterHandlingWithoutPage) {
  LogCapture logs;
  ExecContext ctx;
  // No scrolling asked: nothing else is read and the browser is not touched.
  for (const Json& repeat : {Json(0), Json(-3), Json("0")}) {
    EXPECT_EQ(op_scroll_smart(ctx, {{"scroll_repeat", repeat}, {"wait_after_scroll", "x"}}),
              (Json{{"scrolled", 0}, {"stopped_early", false}, {"total_nodes", 0}}));
  }
  EXPECT_EQ(op_scroll_smart(ctx, Json::object())["scrolled"], 0);
  // Three calls in the loop and the one after it make four lines.
  EXPECT_EQ(logs.texts().size(), 4u);  // the start lines alone

  logs.clear();
  // The selector is the one required parameter of this operator, as its missing question mark in
  // the published keys says. Leaving it out is a key error, while giving it the wrong type is a
  // type error.
  EXPECT_THROW(op_click_load_more(ctx, {{"max_try", 1}}), KeyError);
  EXPECT_EQ(logs.texts().size(), 1u);  // the start line came first
  EXPECT_THROW(op_click_load_more(ctx, {{"selector", 5}}), TypeError);
  EXPECT_THROW(op_click_load_more(ctx, {{"selector", ".m"}, {"max_try", "many"}}), ValueError);
  EXPECT_THROW(op_click_load_more(ctx, Json::array()), TypeError);

  // op_expand converts the values it needs itself, the wait and the scroll count, and rejects them
  // directly. Limits meant for a phase are passed along unread: the "abc" below does no harm
  // because the empty selector skips clicking, and the bad initial_wait is ignored because there
  // is no scrolling.
  EXPECT_THROW(op_expand(ctx, {{"scroll_repeat", "x"}}), ValueError);
  EXPECT_THROW(op_expand(ctx, {{"pre_wait_ms", nullptr}}), TypeError);
  // Values handed on are examined only by the phase that runs.
  EXPECT_EQ(op_expand(ctx, {{"pre_wait_ms", -1},
                            {"load_more_selector", ""},
                            {"max_try", "abc"},
                            {"scroll_repeat", 0},
                            {"initial_wait", "x"}}),
            (Json{{"clicked", 0}, {"scrolled", 0}, {"stopped_early", false}, {"total_nodes", 0}}));
}

}  // namespace
}  // namespace gleanstack::actions
