/*
 * Runs the planner against a scripted local chat server and a set of operations that need no page,
 * then checks the requests it sends, the tools it runs and the results it returns. The fixture
 * ties these together: its planner and its context share one registry, and building a planner adds
 * the agent tools to that registry. Answers are queued before the run that uses them and are taken
 * in order. The server keeps its requests for the whole test, so a request index counts on across
 * several runs. The cases go from construction and prompts through plan extraction to the agent
 * loop and the single-call plan.
 */
#include "gleanstack/llm/orchestrator.h"

#include <gtest/gtest.h>

#include "gleanstack/actions/assist_kit.h"
#include "gleanstack/actions/executor.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/context.h"
#include "gleanstack/llm/prompts.h"
#include "tests/support/chat_server.h"
#include "tests/support/log_capture.h"

namespace gleanstack::llm {
namespace {

using gleanstack::testing::ChatServer;
using gleanstack::testing::LogCapture;

// A closing answer in the usual shape: some prose, then a fenced JSON plan. It leaves out many
// plan fields, so an accepted plan also shows that from_dict copes with a partial one.
const std::string kPlanReply =
    "诊断完成。\n```json\n{\"strategy_type\": \"list_only\", \"list\": {\"item_selector\": "
    "\"a.card\", \"fields\": [\"title\", \"link\"]}, \"pagination\": {\"enabled\": true, "
    "\"strategy\": \"click_next\", \"click_next_selector\": \".next\"}, \"notes\": \"ok\"}\n```";

// Keys come in the order the object holds them, so comparing with a vector checks their order as
// well as their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Builds the complete message, so comparing with it also fails on an extra key.
Json message(const std::string& role, const std::string& content) {
  return Json{{"role", role}, {"content", content}};
}

// A tool call whose arguments are given as raw text.
Json raw_call(const std::string& id, const std::string& name, const std::string& arguments) {
  // Needed for what ChatServer::tool_call is not used for here: arguments that are broken JSON,
  // such as "{not json", or JSON that is not a map, such as "[1, 2]".
  return Json{
      {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// A registry of page-free operations that record their parameters.
struct Operations {
  // Name and parameters of the handler calls that got past the parameter check, in the order they
  // ran. An unknown tool leaves no entry.
  std::vector<std::pair<std::string, Json>> calls;
  std::shared_ptr<actions::ActionRegistry> registry = std::make_shared<actions::ActionRegistry>();

  Operations() {
    // The handlers keep `this` to write into calls, so an Operations object must stay where it was
    // built for as long as its registry is used. The fixture holds it as a member for the whole
    // test.
    auto op = [this](const std::string& name, Json result) {
      registry->register_spec(actions::ActionSpec{
          .name = name,
          .description = "test " + name,
          .params_schema = Json{{"item_selector?", "str"}},
          .handler = [this, name, result](actions::ExecContext& ctx, const Json& p) {
            // Comes before the recording: parameters that are not a map throw here, so such a call
            // leaves no trace in calls or in the scratchpad.
            actions::require_params(p);
            calls.emplace_back(name, p);
            // Leaves a mark of the last operation that ran, which tests read back from the result
            // or through tool_get_kv to see that one scratchpad serves the whole run.
            ctx.scratchpad()["last"] = name;
            return result;
          }});
    };
    op("selector_diagnose", Json{{"ok", true}, {"count", 12}, {"matched_selector", "a.card"}});
    // Carries both short values and a list, so the log tests can see that a summary keeps
    // "extracted" and "as" but leaves out "items".
    op("op_list_shallow",
       Json{{"ok", true}, {"extracted", 12}, {"items", Json::array({1, 2})}, {"as", "list_items"}});
    op("op_paginate", Json{{"success", true}, {"stopped_reason", nullptr}});
    // The same kinds of secret in different shapes: a header map, a cookie list, a key whose name
    // gives it away, and a list of name and value pairs under a harmless key. Masking has to
    // recognise each shape.
    registry->register_spec(actions::ActionSpec{
        .name = "op_leaky",
        .description = "answers secrets",
        .handler = [](actions::ExecContext&, const Json&) {
          return Json{
              {"headers", {{"Set-Cookie", "sid=abc123"}, {"Content-Type", "text/html"}}},
              {"cookies", Json::array({{{"name", "sid"}, {"value", "abc123"}}})},
              {"api_key", "sk-secret-key"},
              {"export",
               Json::array({{{"name", "sid"}, {"value", "zzz999"}, {"domain", "shop.example"}}})}};
        }});
    // Registered but not offered to the model. It must be absent from the tools of a request and
    // from the one-call prompt, while list() still returns it. The handler is empty because no
    // test calls it.
    registry->register_spec(actions::ActionSpec{
        .name = "op_hidden", .description = "not offered", .handler = {}, .expose_to_llm = false});
  }
};

class OrchestratorTest : public ::testing::Test {
 protected:
  // Each call builds a new Orchestrator on the same registry, settings and chat server. Without
  // options the planner makes its own defaults. Settings must be changed before this call when
  // construction itself is to react to them.
  std::shared_ptr<Orchestrator> planner(std::shared_ptr<PlannerOptions> opts = nullptr) {
    return std::make_shared<Orchestrator>(
        settings_, ops_.registry, std::move(opts),
        ModelServiceConfig{.base_url = chat_.base_url(), .api_key = "sk-test", .model = "m"});
  }
  // Without an executor the agent loop calls the handlers itself, and its observations then have
  // another shape. No fetcher is set, so the tests use operations that need no page.
  crawler::CrawlerContext context(bool with_executor = true) {
    crawler::CrawlerContext ctx;
    ctx.registry = ops_.registry;
    if (with_executor) ctx.executor = std::make_shared<actions::ActionExecutor>(ops_.registry);
    return ctx;
  }
  // The index is that of the request in the whole test, starting at 0, and at() throws when fewer
  // requests were sent, so a missing turn fails clearly.
  Json request_messages(std::size_t index) const {
    return chat_.requests().at(index).json["messages"];
  }

  // Distinct values, so that a request shows which setting went where. The two penalties matter
  // most: the agent loop leaves out the presence penalty, while one-call planning sends both.
  std::shared_ptr<config::ModelSettings> settings_ =
      std::make_shared<config::ModelSettings>(config::ModelSettings{.temperature = 0.2,
                                                                    .max_tokens = 777,
                                                                    .top_p = 0.9,
                                                                    .presence_penalty = 0.1,
                                                                    .frequency_penalty = 0.3});
  Operations ops_;
  ChatServer chat_;
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(OrchestratorTest, ConstructionRegistersTheAgentTools) {
  const auto opts = std::make_shared<PlannerOptions>();
  const auto p = planner(opts);
  std::vector<std::string> names;
  for (const auto& spec : ops_.registry->list()) names.push_back(spec.name);
  // Registration order: the five operations of this test first, then the three tools that the
  // planner adds. op_hidden is listed, since list() does not filter by exposure.
  EXPECT_EQ(names, (std::vector<std::string>{"selector_diagnose", "op_list_shallow", "op_paginate",
                                             "op_leaky", "op_hidden", "tool_store_kv",
                                             "tool_get_kv", "tool_fetch_page"}));
  EXPECT_EQ(p->opts(), opts);  // the very object
  opts->hint_selector = "li.card";
  EXPECT_EQ(p->opts()->hint_selector, "li.card");
  // The starting schemas, before any plan() call. The one-call tests rely on them when they check
  // that an empty step list resets the list schema.
  EXPECT_EQ(p->last_list_schema, Json::parse(R"({"item_selector": "a"})"));
  EXPECT_EQ(p->last_detail_schema, Json::parse(R"({"fields": {}})"));
  // Compares addresses: the planner refers to the caller's settings object and holds no copy.
  EXPECT_EQ(&p->cfg(), settings_.get());

  // Without options, defaults; a second planner registers the tools again, in place.
  const auto q = planner();
  EXPECT_EQ(*q->opts(), PlannerOptions{});
  EXPECT_EQ(ops_.registry->list().size(), names.size());
}

TEST_F(OrchestratorTest, ConstructionFailsWithTheBackend) {
  // An unknown family makes the backend fail. The registry check after it holds the order of
  // construction: the backend comes first and the tools are registered only once it exists.
  settings_->model_family = "holographic";
  EXPECT_THROW(planner(), ValueError);
  EXPECT_FALSE(ops_.registry->contains("tool_store_kv"));  // nothing registered

  LogCapture logs;
  settings_->model_family = "text";
  // A null registry does not stop construction. Registering the tools fails, and that is reported
  // as a warning, in contrast to the backend error above.
  const auto p = std::make_shared<Orchestrator>(settings_, nullptr);
  EXPECT_EQ(logs.texts("warning"),
            (std::vector<std::string>{"[Orchestrator] Failed to register default agent tools: "
                                      "'NoneType' object has no attribute 'register'"}));
}

// ---------------------------------------------------------------------------------------------
// System prompts and progress message

TEST_F(OrchestratorTest, PlanningPrompt) {
  const auto p = planner();
  const std::string prompt = p->_build_planning_mode_prompt(5, 100);
  ASSERT_TRUE(prompt.starts_with("\n"));
  // The two limits are written into the prompt as numbers, here 5 and 100, each line ending in two
  // blanks.
  EXPECT_NE(prompt.find("\n        - page_limit = 5  \n        - item_limit = 100  \n"),
            std::string::npos);
  // The sections in order, each but the first after an empty line.
  EXPECT_TRUE(prompt.starts_with("\n        【角色】  \n"));
  // Position from which the next heading is searched. It moves forward with each find, so a
  // heading that exists but stands too early is not found and the test stops.
  std::size_t at = 0;
  for (const char* heading :
       {"【总体流程】", "【硬性约束】", "【可用工具与常用组合】", "【item_selector 选择要求】",
        "【字段验证】", "【翻页机制验证（重点：优先 URL，其次按钮，严禁“假成功”）】",
        "【验证策略（顺序建议）】", "【plan_config 输出要求】", "【停止条件】"}) {
    // The pattern asks for the empty line before the heading, the eight blanks of indent and the
    // two blanks after it, so the layout is checked together with the words.
    const std::size_t found = prompt.find(std::string("\n\n        ") + heading + "  \n", at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found + 1;
  }
  // Thresholds, selectors and tool calls that the model is steered by. Only their presence is
  // checked here, not their place.
  for (const char* piece :
       {"无法确定列表结构",
        "≥4",
        "count ≥5 或 extracted ≥3",
        "article[data-testid='productTile']",
        "a[href*='page=']",
        "a[href*='?p=']",
        "op_paginate(mode=\"url_param\", url_param=\"page|p|pg\")",
        "1~2",
        "a[aria-label='Next page']",
        "button:contains(\"Load more\")",
        "op_paginate(mode=\"click_next\", click_next_selector=\"...\")",
        "op_paginate(mode=\"click_load_more\", click_load_more_selector=\"...\")",
        "no_change_after_jump",
        "url_next_template",
        "pagination.enabled=false",
        "stopped_reason='no_change'",
        "特殊情况：",
        "14~15",
        "op_visit_each、op_click_each",
        "op_collect_links(verify_only=true)",
        "**"}) {
    EXPECT_NE(prompt.find(piece), std::string::npos) << piece;
  }
  // Every line of the fixed text is indented by eight blanks.
  std::size_t start = 1;
  while (start < prompt.size()) {
    // find() returns npos on a last line without a line break, and min() turns that into the end
    // of the text. Without it, `end + 1` would wrap to 0 and the loop would start over for ever.
    const std::size_t end = std::min(prompt.find('\n', start), prompt.size());
    const std::string line = prompt.substr(start, end - start);
    // Blank lines between sections carry no indent and are left out of the check.
    if (!line.empty()) {
      EXPECT_TRUE(line.starts_with("        ")) << line;
    }
    start = end + 1;
  }
  // Limits are cut to whole numbers before they are written: 2.7 becomes 2 and true becomes 1, so
  // both calls give the same text.
  EXPECT_EQ(p->_build_planning_mode_prompt(2.7, true), p->_build_planning_mode_prompt(2, 1));
}

TEST_F(OrchestratorTest, ExecutionPrompt) {
  const auto p = planner();
  const std::string prompt = p->_build_execution_mode_prompt(3, 50);
  // The whole text is pinned, line breaks included, so a change to the prompt has to be made here
  // as well.
  EXPECT_EQ(prompt,
            "\n你是一个网页爬取的【规划与执行智能体】。\n\n【总体目标】\n"
            "根据用户目标和当前页面，规划并执行完整采集流程。可在一轮中调用多个工具。\n\n"
            "【采集限制】\n- page_limit = 3：翻页上限。\n- item_limit = 50：采集条目数量上限。\n\n"
            "【默认操作套路】\n1. 第一轮：使用 `op_list_shallow` 抽取当前列表；\n"
            "2. 若条目数 < item_limit，调 `op_paginate + op_list_shallow` 组合，直到达到上限；\n"
            "3. 禁止连续两轮无工具调用且条目数不足。\n");
  // Counts characters, not bytes; most of this text is Chinese, where one character takes three
  // bytes in UTF-8.
  EXPECT_EQ(char_count(prompt), 260u);
  // Limits are converted but not held to a range: -4 stays -4, and 2.7 is cut to 2.
  EXPECT_NE(p->_build_execution_mode_prompt(-4, 2.7).find(
                "page_limit = -4：翻页上限。\n- item_limit = 2："),
            std::string::npos);
  // Text is refused here even when it reads as a number. The limits of a summary are more lenient:
  // there "3" is accepted and converted before the prompt is built.
  for (const Json& bad : {Json("5"), Json(nullptr), Json::array()}) {
    EXPECT_THROW(p->_build_execution_mode_prompt(bad, 1), TypeError) << bad;
    EXPECT_THROW(p->_build_planning_mode_prompt(1, bad), TypeError) << bad;
  }
}

TEST_F(OrchestratorTest, ProgressMessage) {
  const auto p = planner();
  // The counts go by exact tool name. op_list_shallow counts twice, once with an error;
  // OP_PAGINATE and op_paginate_x do not count as op_paginate, which stays at 1. A record without
  // a tool, or with a number as its tool, is passed over without an error.
  const Json observations = Json::parse(R"([
    {"tool": "selector_diagnose", "ok": true}, {"tool": "op_list_shallow", "error": "boom"},
    {"tool": "op_list_shallow"}, {"tool": "op_paginate"}, {"tool": "op_collect_links"},
    {"tool": "OP_PAGINATE"}, {"tool": "op_paginate_x"}, {"error": "parse_tool_call: x"},
    {"tool": 3}])");
  EXPECT_EQ(p->_build_progress_message_planning(Json::object(), observations, 5, 100),
            "[诊断进度]\n- selector_diagnose 调用: 1 次\n- op_list_shallow 调用: 2 次\n"
            "- op_paginate 调用: 1 次\n- 限制: page_limit=5, item_limit=100\n"
            "请继续诊断和验证，或当充分时输出最终的 JSON plan_config。");
  // No observations still give a full message, with three counts of zero. The limit 7.9 is cut to
  // 7, so each inserted number is one digit long.
  const std::string empty =
      p->_build_progress_message_planning(Json::object(), Json::array(), 7.9, 0);
  EXPECT_EQ(char_count(empty), 148u + 1 + 1 + 1 + 1 + 1);  // the fixed text and five digits
  EXPECT_NE(empty.find("page_limit=7, item_limit=0\n"), std::string::npos);
  // The first argument must be a map, the second a list and the limits numbers; these calls break
  // one of the rules each.
  EXPECT_THROW(p->_build_progress_message_planning(Json::array(), Json::array(), 1, 1), TypeError);
  EXPECT_THROW(p->_build_progress_message_planning(Json::object(), Json::object(), 1, 1),
               TypeError);
  EXPECT_THROW(p->_build_progress_message_planning(Json::object(), Json::array(), "5", 1),
               TypeError);
}

// ---------------------------------------------------------------------------------------------
// Plan extraction

TEST_F(OrchestratorTest, PlanExtraction) {
  const auto p = planner();
  // One reply of the model and what must come of it. A reply can yield a plan, no plan without an
  // error, or no plan with a logged parse error.
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> item_selector;  // nullopt: no plan
    // Tells the two kinds of failure apart: false when the reply holds nothing that looks like a
    // plan, true when a candidate was found but could not be turned into one.
    bool error_logged;
  };
  // The accepted rows show what is forgiven: missing fences, line comments, trailing commas, wide
  // blanks and a capitalised fence word. "//" inside a selector or an address must survive the
  // comment removal. The refused rows mark the limits: block comments, single quotes and a json5
  // fence fail. With two candidates, a failure of the first is not followed by a try of the
  // second.
  const std::vector<Case> cases = {
      {"fenced", "好的：\n```json\n{\"list\": {\"item_selector\": \"a.card\"}}\n```\n完成",
       "a.card", false},
      {"bare braces", "结果 {\"list\": {\"item_selector\": \"li\"}} 结束", "li", false},
      {"comments, urls in strings",
       "```json\n{\n  // 列表\n  \"list\": {\"item_selector\": \"a[href*='//shop']\"}, // x\n"
       "  \"notes\": \"see https://a.example/b\"\n}\n```",
       "a[href*='//shop']", false},
      {"trailing commas and comment",
       "{\"list\": {\"item_selector\": \"a\", \"fields\": [\"t\",],}, // last\n}", "a", false},
      {"crlf comment", "{\"list\": {\"item_selector\": \"b\"} // c\r\n}", "b", false},
      {"unicode blanks", "```json\u3000{\"list\": {\"item_selector\": \"u\",\u3000}}\u2003```", "u",
       false},
      {"fence without word", "```\n{\"list\": {\"item_selector\": \"c\"}}\n```", "c", false},
      {"no plan", "我还需要继续诊断。", std::nullopt, false},
      {"open brace only", "{ 未完", std::nullopt, false},
      {"two plans, first fenced block broken",
       "```json\n{\"list\": }\n```\n```json\n{\"list\": {\"item_selector\": \"z\"}}\n```",
       std::nullopt, true},
      {"two plans in prose", "{\"list\": {}} 或 {\"list\": {}}", std::nullopt, true},
      {"capitalised fence word", "```JSON\n{\"list\": {\"item_selector\": \"d\"}}\n```", "d",
       false},
      {"json5 fence", "```json5\n{\"list\": {}}\n```", std::nullopt, true},
      {"empty fence", "```json\n  \n```", std::nullopt, true},
      {"array", "```json\n[1, 2]\n```", std::nullopt, true},
      {"block comment", "{/* x */ \"list\": {}}", std::nullopt, true},
      {"single quotes", "{'list': {}}", std::nullopt, true},
      {"part not a map", "{\"pagination\": \"no\"}", std::nullopt, true},
      {"slash at end", "```json\n{\"notes\": \"a\"}/\n```", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // One capture per row, so an error line of an earlier reply cannot count for this one.
    LogCapture logs;
    const std::optional<PlanConfig> plan = p->_extract_plan_config_from_json(c.reply);
    EXPECT_EQ(plan.has_value(), c.item_selector.has_value()) << c.name;
    // EXPECT does not stop the test, so both values are checked again before they are
    // dereferenced; a mismatch is then one failure and not undefined behaviour.
    if (plan && c.item_selector) {
      EXPECT_EQ(plan->list.item_selector, *c.item_selector) << c.name;
    }
    // The end of the error line depends on the parser's message, so only the fixed start is
    // compared.
    const auto errors = logs.texts("error");
    bool logged = false;
    for (const auto& line : errors)
      logged = logged || line.starts_with("[Orchestrator] JSON 解析失败: ");
    EXPECT_EQ(logged, c.error_logged) << c.name;
    if (plan) {
      EXPECT_TRUE(logs.contains("[Orchestrator] 成功解析 plan_config")) << c.name;
    }
  }
  const auto commented = p->_extract_plan_config_from_json(
      "```json\n{\"notes\": \"a, ]\", \"list\": {\"item_selector\": \"x\"}}\n```");
  ASSERT_TRUE(commented);
  EXPECT_EQ(commented->notes, "a]");  // the comma removal does not look at strings
  // A reply that is not text is a wrong call and throws, while a text without a plan gives an
  // empty optional.
  EXPECT_THROW(p->_extract_plan_config_from_json(nullptr), TypeError);
  EXPECT_THROW(p->_extract_plan_config_from_json(Json::object()), TypeError);
}

// ---------------------------------------------------------------------------------------------
// The agent loop

TEST_F(OrchestratorTest, FirstRequestAndAcceptedPlan) {
  const auto p = planner();
  // The plan comes in the first turn, so the run ends after one request, and that request shows
  // the opening messages without any tool results.
  chat_.reply_text(kPlanReply);
  // Nothing sets limits here, so the run takes the defaults of 5 pages and 100 items seen in the
  // messages below.
  const auto ctx = context();
  const crawler::AgentRunResult result = p->run_agent_with_tool_calls("商品列表", ctx);

  ASSERT_EQ(chat_.requests().size(), 1u);
  const Json request = chat_.last_request().json;
  EXPECT_EQ(request["tool_choice"], "auto");
  EXPECT_EQ(request["temperature"], 0.2);
  EXPECT_EQ(request["max_tokens"], 777);
  EXPECT_EQ(request["top_p"], 0.9);
  // Left out of agent requests although the settings hold 0.1.
  EXPECT_FALSE(request.contains("presence_penalty"));
  EXPECT_EQ(request["tools"], ops_.registry->to_openai_tools());
  std::vector<std::string> tool_names;
  for (const Json& tool : request["tools"]) tool_names.push_back(tool["function"]["name"]);
  // op_hidden is missing from this list although it is in the registry.
  EXPECT_EQ(tool_names, (std::vector<std::string>{"selector_diagnose", "op_list_shallow",
                                                  "op_paginate", "op_leaky", "tool_store_kv",
                                                  "tool_get_kv", "tool_fetch_page"}));
  const Json messages = request["messages"];
  // System prompt, goal, limits and DOM summary. The message with frequent selectors is absent
  // because no patterns were given.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], message("system", p->_build_planning_mode_prompt(5, 100)));
  EXPECT_EQ(messages[1], message("user", "目标(goal): 商品列表"));
  EXPECT_EQ(messages[2], message("user", "采集限制: page_limit=5, item_limit=100"));
  EXPECT_EQ(messages[3], message("user", "[DOM节点摘要] title= url="));

  // This set of keys marks an accepted plan; a run that gives up or times out returns others.
  EXPECT_EQ(keys_of(result.data),
            (std::vector<std::string>{"plan_config", "observations", "scratchpad"}));
  ASSERT_TRUE(result.plan_config);
  EXPECT_EQ(result.plan_config->list.item_selector, "a.card");
  EXPECT_EQ(result.plan_config->pagination.strategy, "click_next");
  // The plan is returned twice, as an object and as a map in data, and the two must agree.
  EXPECT_EQ(result.data["plan_config"], result.plan_config->to_dict());
  EXPECT_EQ(result.data["observations"], Json::array());
  EXPECT_EQ(result.data["scratchpad"], Json::object());
}

TEST_F(OrchestratorTest, OpeningMessagesFromTheLightDom) {
  const auto p = planner();
  // Limits come as text and as a fraction on purpose: "3" becomes 3 and 20.7 becomes 20. The nodes
  // differ in which attributes they have and in whether they hold any text.
  const Json summary = Json::parse(R"({
    "limits": {"page_limit": "3", "item_limit": 20.7},
    "dom_for_planning": {
      "title": "Shop", "url": "https://shop.example/",
      "repeated_patterns": [
        {"selector": "a.card", "count": 12, "example_texts": ["Sofa", "Chair", "Lamp"]},
        {"selector": "li"}],
      "nodes": [
        {"tag": "div", "attrs": {"class": ["card", "item", "x"], "data-id": 7, "data-sku": "s",
                                 "data-z": 1}, "text": "  Sofa  "},
        {"tag": "div", "attrs": {"class": ["card", "item", "x"]}, "text": "Chair"},
        {"tag": "span", "text": "Lamp"},
        {"tag": "p", "attrs": {"class": "ab"}, "text": "Rug"},
        {"tag": "em", "text": "   "},
        {"tag": "b", "text": null}]}})");
  chat_.reply_text(kPlanReply);
  // The last argument switches to execution mode. The opening messages are built the same way
  // there, apart from the system prompt.
  p->run_agent_with_tool_calls("goods", context(), summary, false);
  const Json messages = request_messages(0);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0]["content"], p->_build_execution_mode_prompt(3, 20));
  EXPECT_EQ(messages[2]["content"], "采集限制: page_limit=3, item_limit=20");
  // Two of the three example texts are shown. A pattern without a count shows 0, and one without
  // texts ends after the label.
  EXPECT_EQ(messages[3]["content"],
            "[高频选择器模式 - 优先使用这些作为 item_selector 候选]\n"
            "1. a.card (count=12) 样本: Sofa | Chair\n"
            "2. li (count=0) 样本: ");
  // When a node has data attributes they label it, the first two of them, and its classes are left
  // out; otherwise the first two classes are used. Text is trimmed, and the nodes whose text is
  // blank or null do not appear.
  EXPECT_EQ(messages[4]["content"],
            "[DOM节点摘要] title=Shop url=https://shop.example/\n"
            "div[data-id=7 data-sku=s]: Sofa\n"
            "div.card.item: Chair\n"
            "span: Lamp\n"
            "p.a.b: Rug");

  // A pattern whose example text is no text drops both texts; a null light DOM sends neither.
  LogCapture logs;
  Json broken = summary;
  broken["dom_for_planning"]["repeated_patterns"][1]["example_texts"] = Json::array({5});
  chat_.reply_text(kPlanReply);
  p->run_agent_with_tool_calls("goods", context(), broken, false);
  // Only the system prompt, the goal and the limits remain. The failure costs the model its page
  // summary but does not end the run.
  EXPECT_EQ(request_messages(1).size(), 3u);
  ASSERT_EQ(logs.texts("warning").size(), 1u);
  EXPECT_TRUE(logs.texts("warning")[0].starts_with("[Agent-Tools] DOM 摘要生成失败: "));
  chat_.reply_text(kPlanReply);
  p->run_agent_with_tool_calls("goods", context(), {{"dom_for_planning", nullptr}});
  // Also three messages, but here there was simply nothing to summarise.
  EXPECT_EQ(request_messages(2).size(), 3u);

  // Limits: a text that is not an integer ends the run before any request; so does a summary
  // that is not a map.
  EXPECT_THROW(p->run_agent_with_tool_calls("g", context(), {{"limits", {{"page_limit", "3.5"}}}}),
               ValueError);
  EXPECT_THROW(p->run_agent_with_tool_calls("g", context(), Json::array()), TypeError);
  // Still the three requests of the runs above, so both refused calls ended before the model was
  // asked.
  EXPECT_EQ(chat_.requests().size(), 3u);
}

TEST_F(OrchestratorTest, ToolCallsThroughTheExecutor) {
  const auto p = planner();
  // Four calls in one turn, each with another fate: a valid one, one with broken arguments, one
  // for an unknown tool and one for an agent tool. A failure must not keep the calls after it from
  // running.
  chat_.reply_tool_calls(Json::array(
      {ChatServer::tool_call("c1", "selector_diagnose", {{"item_selector", "a.card"}}),
       raw_call("c2", "op_list_shallow", "{not json"), raw_call("c3", "op_teleport", "{}"),
       ChatServer::tool_call("c4", "tool_store_kv",
                             {{"key", "child_key"}, {"value", "list_items"}})}));
  chat_.reply_text(kPlanReply);
  LogCapture logs;
  const crawler::AgentRunResult result = p->run_agent_with_tool_calls("goods", context());

  // Of the four calls only two reach the recording handlers: op_teleport has none, and
  // tool_store_kv is not one of this test's operations.
  ASSERT_EQ(ops_.calls.size(), 2u);
  EXPECT_EQ(ops_.calls[0],
            (std::pair<std::string, Json>{"selector_diagnose", {{"item_selector", "a.card"}}}));
  // Arguments that are not valid JSON turn into an empty map, and the operation still runs.
  EXPECT_EQ(ops_.calls[1], (std::pair<std::string, Json>{"op_list_shallow", Json::object()}));

  const Json observations = result.data["observations"];
  ASSERT_EQ(observations.size(), 4u);
  for (const Json& record : observations) {
    // Records made through the executor have these five keys whether the call worked or not, so a
    // reader can rely on "ok" and "error" being there.
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"tool", "ok", "cost_ms", "result", "error"}));
  }
  EXPECT_EQ(observations[0]["tool"], "selector_diagnose");
  EXPECT_EQ(observations[0]["result"]["count"], 12);
  EXPECT_EQ(observations[1]["ok"], true);
  EXPECT_EQ(observations[2]["tool"], "op_teleport");
  EXPECT_EQ(observations[2]["ok"], false);
  // The failure is kept as an observation, and the model is told about it in the next turn.
  EXPECT_EQ(observations[2]["error"], "Action not found: op_teleport");
  EXPECT_EQ(observations[3]["result"],
            Json::parse(R"({"ok": true, "stored": {"child_key": "list_items"}})"));
  // "last" names op_list_shallow because it was the second and last recording operation to run.
  // The stored key sits beside it, so operations and agent tools write to the same scratchpad.
  EXPECT_EQ(result.data["scratchpad"],
            Json::parse(R"({"last": "op_list_shallow", "child_key": "list_items"})"));

  // The second request: the assistant's empty text is not sent, the tool results are one user
  // message in the text form, then the progress message.
  const Json messages = request_messages(1);
  // The four opening messages, the tool results and the progress message.
  ASSERT_EQ(messages.size(), 6u);
  std::string text = messages[4]["content"].get<std::string>();
  // cost_ms changes from run to run, so the fixed start is checked literally and the whole text
  // against the text form of the returned observations.
  ASSERT_TRUE(
      text.starts_with("[Tool Results] [{'tool': 'selector_diagnose', 'ok': True, "
                       "'cost_ms': "))
      << text;
  EXPECT_EQ(text, "[Tool Results] " + text_form(observations));
  EXPECT_NE(text.find("'error': 'Action not found: op_teleport'"), std::string::npos);
  // Only three tools are counted in this message, so the failed op_teleport and the stored key do
  // not show in it.
  EXPECT_EQ(messages[5]["content"],
            "[诊断进度]\n- selector_diagnose 调用: 1 次\n- op_list_shallow 调用: 1 次\n"
            "- op_paginate 调用: 0 次\n- 限制: page_limit=5, item_limit=100\n"
            "请继续诊断和验证，或当充分时输出最终的 JSON plan_config。");

  EXPECT_TRUE(logs.contains("[Agent-Tools] Turn 1"));
  EXPECT_TRUE(logs.contains("[Agent-Tools] Turn 2"));
  bool report_line = false;
  // The line contains a measured time, so it is found by its parts. `tool=None
  // name=selector_diagnose` belongs to the expected text.
  for (const auto& line : logs.texts("info")) {
    report_line = report_line ||
                  (line.starts_with("[Agent-Tools] Tool report: selector_diagnose | params=") &&
                   line.find("ok=True cost_ms=") != std::string::npos &&
                   line.find("tool=None name=selector_diagnose") != std::string::npos);
  }
  EXPECT_TRUE(report_line);
  // The handler's own result is logged, without the five keys that the executor's record puts
  // around it.
  EXPECT_TRUE(
      logs.contains("[Agent-Tools] Tool result: selector_diagnose -> {'ok': True, 'count': 12, "
                    "'matched_selector': 'a.card'}"));
  EXPECT_TRUE(logs.contains("[Agent-Tools] Extracted plan_config: list_only"));
}

TEST_F(OrchestratorTest, EachToolResultShownToTheModelIsCapped) {
  // A page of 500 000 characters, 'é' included so that the cut counts characters.
  const std::string page =
      "<html>" + std::string(250000, 'x') + std::string(249987, 'y') + "é</html>";
  // Registered before the planner is built; its handler answers with the large page whatever it is
  // asked.
  ops_.registry->register_spec(
      actions::ActionSpec{.name = "tool_fetch_big",
                          .description = "answers a large page",
                          .handler = [page](actions::ExecContext&, const Json&) {
                            return Json{{"html", page}};
                          }});
  const auto p = planner();
  // The small call after the large one shows that the cap applies to each result by itself: the
  // second record must still arrive whole.
  for (int turn = 0; turn < 2; ++turn) {
    chat_.reply_tool_calls(
        Json::array({ChatServer::tool_call("b", "tool_fetch_big", Json::object()),
                     ChatServer::tool_call("d", "selector_diagnose", {{"item_selector", "a"}})}));
  }
  chat_.reply_text(kPlanReply);
  const crawler::AgentRunResult result = p->run_agent_with_tool_calls("goods", context());

  // The observations keep the whole page; the model is shown its first characters.
  const Json observations = result.data["observations"];
  ASSERT_EQ(observations.size(), 4u);
  // Turn 1 owns records 0 and 1, turn 2 owns 2 and 3, hence 2 * turn - 2 and 2 * turn - 1. The
  // results of a turn are read from the request after it, whose index equals the turn number
  // because indexes start at 0.
  for (std::size_t turn : {1u, 2u}) {
    const Json& fetched = observations[2 * turn - 2];
    EXPECT_EQ(fetched["result"]["html"], page);
    const std::string big = text_form(fetched);
    const std::size_t big_chars = char_count(big);
    // Guards the test itself: with a text below the cap nothing would be cut and the expected
    // string would be wrong.
    ASSERT_GT(big_chars, kToolResultChars);
    // The cut is made in the text form of the record, and the note with both character counts
    // follows it. The list brackets and the comma are added around the pieces, so they remain even
    // when a record is cut.
    const std::string expected = "[Tool Results] [" + cut_chars(big, kToolResultChars) +
                                 " ...[tool result cut: " + std::to_string(kToolResultChars) +
                                 " of " + std::to_string(big_chars) + " characters shown], " +
                                 text_form(observations[2 * turn - 1]) + "]";
    const Json messages = request_messages(turn);
    // The last message is the progress, so the tool results are the one before it.
    EXPECT_EQ(messages[messages.size() - 2]["content"], expected) << turn;
  }
  // Two turns of large pages stay small: every message of the last request fits the caps.
  EXPECT_LT(chat_.requests().back().body.size(), 4 * kToolResultChars);
}

TEST_F(OrchestratorTest, ToolCallsWithoutAnExecutorRunTheHandlers) {
  const auto p = planner();
  // An unknown tool, a good call, arguments that are a list, and a read of the scratchpad. The
  // order matters: the last call reads what the second one wrote.
  chat_.reply_tool_calls(
      Json::array({raw_call("c1", "op_teleport", "{\"x\": {\"y\": 1}}"),
                   ChatServer::tool_call("c2", "op_list_shallow", {{"item_selector", "a"}}),
                   raw_call("c3", "op_paginate", "[1, 2]"),
                   raw_call("c4", "tool_get_kv", "{\"key\": \"last\"}")}));
  chat_.reply_text("```json\n{}\n```");
  LogCapture logs;
  const crawler::AgentRunResult result =
      p->run_agent_with_tool_calls("goods", context(/*with_executor=*/false));
  // Without an executor a record has the tool and either a result or an error, with no "ok" and no
  // time. op_paginate threw on its parameters before it could write "last", so tool_get_kv still
  // finds op_list_shallow.
  EXPECT_EQ(result.data["observations"], Json::parse(R"([
    {"tool": "op_teleport", "error": "Action not found: op_teleport"},
    {"tool": "op_list_shallow",
     "result": {"ok": true, "extracted": 12, "items": [1, 2], "as": "list_items"}},
    {"tool": "op_paginate", "error": "argument 'params' must be dict, not list"},
    {"tool": "tool_get_kv", "result": {"key": "last", "value": "op_list_shallow"}}])"));
  EXPECT_TRUE(
      logs.contains("[Agent-Tools] No executor found in context, invoking handlers directly"));
  // The log line shortens parameters to key=value pairs, and a nested map is shown in round
  // brackets.
  EXPECT_TRUE(logs.contains("[Agent-Tools] Tool start: op_teleport | params=\"x=('y': 1)\""))
      << ::testing::PrintToString(logs.texts());
  EXPECT_TRUE(
      logs.contains("[Agent-Tools] Tool error: op_teleport -> Action not found: op_teleport"));
  // The result is summarised in the same way, and its "items" list is not shown.
  EXPECT_TRUE(logs.contains(
      "[Agent-Tools] Tool done: op_list_shallow | params=\"ok=True extracted=12 as=list_items\""));
  // Parameters that are not a map cannot be listed as pairs, so a fixed word takes their place.
  // The handler is still called with them.
  EXPECT_TRUE(
      logs.contains("[Agent-Tools] Tool start: op_paginate | params=\"params_unavailable\""));
  ASSERT_TRUE(result.plan_config);
  // An empty JSON object counts as a plan, and its fields then have the values from_dict gives
  // them.
  EXPECT_EQ(*result.plan_config, PlanConfig::from_dict(Json::object()));
}

TEST_F(OrchestratorTest, SecretsAreMaskedInObservationsAndLogs) {
  const auto p = planner();
  // The answers for the first run are queued before the loop, and the second run queues its own.
  // The first run also stores a token, so the scratchpad can be checked after it.
  chat_.reply_tool_calls(
      Json::array({ChatServer::tool_call("c1", "op_leaky", Json::object()),
                   ChatServer::tool_call(
                       "c2", "tool_store_kv",
                       {{"key", "auth"}, {"value", {{"Authorization", "Bearer tok-777"}}}})}));
  chat_.reply_text(kPlanReply);
  // Both ways of running a tool build their records and log lines differently, so the masking has
  // to hold in each of them.
  for (const bool with_executor : {true, false}) {
    if (!with_executor) {
      chat_.reply_tool_calls(
          Json::array({ChatServer::tool_call("c1", "op_leaky", Json::object())}));
      chat_.reply_text(kPlanReply);
    }
    LogCapture logs;
    const crawler::AgentRunResult result =
        p->run_agent_with_tool_calls("goods", context(with_executor));
    // Three places are searched: the observations handed back, the log lines of any level and the
    // messages sent to the model.
    const std::string observed = json_text(result.data["observations"]);
    std::string logged;
    for (const auto& line : logs.texts()) logged += line + "\n";
    const std::string sent = json_text(chat_.last_request().json["messages"]);
    for (const std::string secret : {"abc123", "sk-secret-key", "zzz999", "tok-777"}) {
      EXPECT_EQ(observed.find(secret), std::string::npos) << secret;
      EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
      EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
    }
    const Json leaky = result.data["observations"][0]["result"];
    // Masking goes by key inside the header map: the content type next to the masked entry stays
    // readable.
    EXPECT_EQ(leaky["headers"],
              Json::parse(R"({"Set-Cookie": "***", "Content-Type": "text/html"})"));
    // In a list of name and value pairs only the value is replaced; the name stays, so one can
    // still see which entry it was.
    EXPECT_EQ(leaky["export"][0]["value"], "***");
    EXPECT_EQ(leaky["export"][0]["name"], "sid");
    // Only the run with the executor made the tool_store_kv call, so only its scratchpad has the
    // "auth" entry.
    if (with_executor) {
      // The tools' own data keeps its values.
      EXPECT_EQ(result.data["scratchpad"]["auth"]["Authorization"], "Bearer tok-777");
    }
  }
}

TEST_F(OrchestratorTest, ReminderAndGiveUpInPlanningMode) {
  const auto p = planner();
  // More answers than the run takes, so it is the planner that stops and not a lack of answers.
  for (int i = 0; i < 15; ++i) chat_.reply_text("我再看看。");
  LogCapture logs;
  const crawler::AgentRunResult result = p->run_agent_with_tool_calls("goods", context());
  EXPECT_EQ(chat_.requests().size(), 13u);  // turn 13 gives up
  // Giving up returns an error text and no scratchpad, unlike an accepted plan or a time-out.
  EXPECT_EQ(result.data, Json::parse(R"({"plan_config": null, "observations": [],
                                         "error": "无法生成有效的 plan_config"})"));
  EXPECT_FALSE(result.plan_config);
  const std::string reminder =
      "[系统提醒] 本轮无工具调用，且未输出 JSON plan_config。\n"
      "请继续诊断，或当诊断充分时，输出最终的 JSON plan_config。";
  // Turn 2: ... assistant, reminder, progress.
  const Json second = request_messages(1);
  // The four opening messages plus the three that a turn without tools and without a plan adds.
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[4], message("assistant", "我再看看。"));
  EXPECT_EQ(second[5], message("user", reminder));
  EXPECT_TRUE(second[6]["content"].get<std::string>().starts_with("[诊断进度]\n"));
  // The thirteenth request: 4 opening messages and 12 earlier turns of 3 messages, 40 in total. A
  // limit on the history would show here.
  EXPECT_EQ(request_messages(12).size(), 4u + 12 * 3);  // never trimmed
  EXPECT_TRUE(logs.contains("[Agent-Tools] Planning mode: max turns reached without JSON output"));
}

TEST_F(OrchestratorTest, TurnLimit) {
  const auto p = planner();
  // Planning mode: a plan beside tool calls is not looked at; 15 turns of tool calls time out.
  for (int i = 0; i < 15; ++i) {
    // Each answer has a tool call and a complete plan as its text. The tool call takes precedence,
    // so the run goes on although the plan is already there.
    chat_.reply_tool_calls(Json::array({ChatServer::tool_call("c", "op_paginate", Json::object())}),
                           kPlanReply);
  }
  LogCapture logs;
  const crawler::AgentRunResult planning = p->run_agent_with_tool_calls("goods", context());
  EXPECT_EQ(chat_.requests().size(), 15u);
  // A time-out in planning mode has its own set of keys: "timeout" in place of "error", and no
  // scratchpad.
  EXPECT_EQ(keys_of(planning.data),
            (std::vector<std::string>{"plan_config", "observations", "timeout"}));
  EXPECT_TRUE(planning.data["plan_config"].is_null());
  EXPECT_EQ(planning.data["timeout"], true);
  EXPECT_EQ(planning.data["observations"].size(), 15u);
  EXPECT_TRUE(logs.contains("[Agent-Tools] Max turns reached"));
  // The success line would show that the text beside the tool calls had been parsed.
  EXPECT_FALSE(logs.contains("[Orchestrator] 成功解析 plan_config"));
  // The header is 14 bytes long: two brackets and four Chinese characters of three bytes each.
  // substr counts bytes, so another number would cut a character in two.
  EXPECT_EQ(request_messages(14).back()["content"].get<std::string>().substr(0, 14), "[诊断进度]");

  // Execution mode: no progress messages; a time-out keeps the scratchpad.
  for (int i = 0; i < 15; ++i) {
    chat_.reply_tool_calls(
        Json::array({ChatServer::tool_call("c", "op_paginate", Json::object())}));
  }
  // A null summary gives the default limits, and false selects execution mode.
  const crawler::AgentRunResult execution =
      p->run_agent_with_tool_calls("goods", context(), nullptr, false);
  EXPECT_EQ(keys_of(execution.data),
            (std::vector<std::string>{"final", "observations", "timeout", "scratchpad"}));
  // No answer without tool calls came, so "final" is an empty map and not null.
  EXPECT_EQ(execution.data["final"], Json::object());
  EXPECT_EQ(execution.data["scratchpad"], Json::parse(R"({"last": "op_paginate"})"));
  // Requests 0 to 14 belong to the planning run and 15 to 29 to this one, so 29 is its fifteenth
  // and last.
  const Json last = request_messages(29);
  // 4 opening messages and one message of tool results for each of the 14 turns before, 18 in
  // total.
  EXPECT_EQ(last.size(), 4u + 14 * 1);  // only tool results: the empty replies add nothing
}

TEST_F(OrchestratorTest, ExecutionModeAnswers) {
  const auto p = planner();
  // An answer without text: the backend hands back the whole answer, which is no message.
  chat_.reply_answer(ChatServer::answer({{"role", "assistant"}, {"content", nullptr}}));
  const crawler::AgentRunResult empty =
      p->run_agent_with_tool_calls("goods", context(), nullptr, false);
  // In execution mode an answer without tool calls ends the run even when it has no text; the
  // missing text is passed on as a null message.
  EXPECT_EQ(empty.data, Json::parse(R"({"final": {"message": null}, "observations": [],
                                        "scratchpad": {}})"));
  EXPECT_EQ(request_messages(0)[0]["content"], p->_build_execution_mode_prompt(5, 100));

  chat_.reply_tool_calls(
      Json::array({ChatServer::tool_call("c", "op_list_shallow", Json::object())}));
  chat_.reply_text("采集完成");
  const crawler::AgentRunResult done =
      p->run_agent_with_tool_calls("goods", context(), nullptr, false);
  EXPECT_EQ(done.data["final"], Json::parse(R"({"message": "采集完成"})"));
  EXPECT_EQ(done.data["observations"].size(), 1u);
  // Index 2 is the second request of the second run, because the first run took index 0. Four
  // opening messages and one of tool results make five.
  EXPECT_EQ(request_messages(2).size(), 5u);  // no progress message in execution mode
}

TEST_F(OrchestratorTest, AnAnswerWithoutTextIsNoPlan) {
  const auto p = planner();
  // The same empty answer that ends an execution run must not end a planning run.
  chat_.reply_answer(ChatServer::answer({{"role", "assistant"}, {"content", nullptr}}));
  chat_.reply_text(kPlanReply);
  const crawler::AgentRunResult result = p->run_agent_with_tool_calls("goods", context());
  ASSERT_EQ(chat_.requests().size(), 2u);  // the empty answer only earned a reminder
  const Json second = request_messages(1);
  // The reminder follows the four opening messages directly. An answer without text adds no
  // assistant message, whereas one with text would stand at this index.
  EXPECT_TRUE(second[4]["content"].get<std::string>().starts_with("[系统提醒]"));
  ASSERT_TRUE(result.plan_config);
  EXPECT_EQ(result.plan_config->list.item_selector, "a.card");

  // One-call planning: no text is no step plan.
  chat_.reply_answer(ChatServer::answer({{"role", "assistant"}, {"content", nullptr}}));
  // This way of planning has no further turn in which to remind the model, so the missing text is
  // an error for the caller.
  EXPECT_THROW(p->plan(Json::object(), "g"), TypeError);
}

TEST_F(OrchestratorTest, ChatErrorsEndTheRun) {
  const auto p = planner();
  // The failure of the service leaves the loop as an exception and is not turned into an
  // observation or an error result.
  chat_.reply_error(500, "overloaded");
  EXPECT_THROW(p->run_agent_with_tool_calls("goods", context()), ModelServiceError);
}

// ---------------------------------------------------------------------------------------------
// One-call planning

TEST_F(OrchestratorTest, OneCallPlanning) {
  // Each option has a place of its own in the prompts: the extra note goes to the system prompt,
  // the two hints go to the user prompt.
  const auto p = planner(
      std::make_shared<PlannerOptions>(PlannerOptions{.hint_selector = "li.card",
                                                      .require_substring = "/item/",
                                                      .extra_system_note = "只采集前两页"}));
  // The third step has no params, and the parser must give it an empty map so that callers can
  // rely on the key.
  chat_.reply_text(
      "```json\n{\"steps\": [{\"name\": \"op_click_each\", \"params\": {\"item_selector\": "
      "\".card\"}}, {\"name\": \"op_collect_links\", \"params\": {\"list_selector\": \"#list\", "
      "\"require_substring\": \"/item/\"}}, {\"name\": \"op_visit_each\"}]}\n```");
  // Longer than the prompt allows: of the 2500 characters the first 1000 are sent.
  std::string html(2500, 'h');
  const Json summary = {
      {"sample_html", html},
      {"dom_for_planning",
       {{"title", "Shop"},
        {"url", "https://shop.example/"},
        {"nodes", Json::array({{{"tag", "div"}, {"text", "  Hello  "}},
                               {{"tag", "div"}, {"selector", ""}, {"text", "World"}},
                               {{"tag", "i"}, {"text", " "}},
                               {{"tag", "a"}, {"selector", "a.card"}, {"text", "Sofa"}}})}}}};
  LogCapture logs;
  const Json steps = p->plan(summary, "商品");
  EXPECT_EQ(steps, Json::parse(R"([
    {"name": "op_click_each", "params": {"item_selector": ".card"}},
    {"name": "op_collect_links", "params": {"list_selector": "#list", "require_substring": "/item/"}},
    {"name": "op_visit_each", "params": {}}])"));
  // The list schema is derived from the steps: the click step's item_selector is taken over the
  // "#list" of the collect step, although that step comes later.
  EXPECT_EQ(p->last_list_schema,
            Json::parse(R"({"item_selector": ".card", "require_substring": "/item/"})"));
  EXPECT_EQ(p->last_detail_schema, Json::parse(R"({"fields": {}})"));
  EXPECT_TRUE(logs.contains("[Orchestrator] Generating plan using LLM..."));
  ASSERT_FALSE(logs.texts("info").empty());

  const Json request = chat_.last_request().json;
  // The one-call request offers no tools, so the model can only answer with text, and it carries
  // both penalties.
  EXPECT_EQ(keys_of(request),
            (std::vector<std::string>{"messages", "model", "temperature", "max_tokens", "top_p",
                                      "presence_penalty", "frequency_penalty"}));
  EXPECT_EQ(request["frequency_penalty"], 0.3);
  const Json messages = request["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(keys_of(messages[0]), (std::vector<std::string>{"role", "content"}));
  const std::string system = messages[0]["content"];
  // Rendered from the registry at the time of the call, so the agent tools added at construction
  // are described as well.
  EXPECT_EQ(system, render_system_prompt_dynamic_zh(ops_.registry->list(), "只采集前两页"));
  EXPECT_NE(system.find("- op_list_shallow："), std::string::npos);
  // The renderer is given the full list, hidden operation included, and has to leave it out
  // itself.
  EXPECT_EQ(system.find("op_hidden"), std::string::npos);
  EXPECT_NE(system.find("{\"steps\": [{\"name\": \"操作名\", \"params\": {参数}}]}"),
            std::string::npos);
  const std::string user = messages[1]["content"];
  // In the excerpt a node without a selector is labelled by its tag, but an empty selector is used
  // as it stands and leaves ": World". Text is trimmed, and the node with blank text is dropped.
  EXPECT_EQ(user, render_planner_user_prompt_zh(
                      {.what = "商品",
                       .html_snippet = std::string(1000, 'h'),
                       .dom_excerpt = "[DOM摘要] title=Shop url=https://shop.example/\n"
                                      "div: Hello\n: World\na.card: Sofa",
                       .hint_selector = "li.card",
                       .require_substring = "/item/"}));
}

TEST_F(OrchestratorTest, OneCallPlanningEdges) {
  const auto p = planner();
  // An empty summary still asks; an empty step list resets the schemas.
  p->last_list_schema = Json{{"item_selector", "old"}};
  chat_.reply_text("{\"steps\": []}");
  EXPECT_EQ(p->plan(Json::object(), "g"), Json::array());
  // The "old" selector set above is gone: each successful call computes the schema anew and does
  // not merge it with the last one.
  EXPECT_EQ(p->last_list_schema, Json::parse(R"({"item_selector": "a"})"));
  // With an empty summary the prompt carries the goal alone.
  EXPECT_EQ(chat_.last_request().json["messages"][1]["content"],
            render_planner_user_prompt_zh({.what = "g"}));

  // A bad light DOM logs one error line and the call goes on; "html" stands in for an empty
  // "sample_html".
  LogCapture logs;
  // The first step has an empty list_selector, which does not count as a selector, so the schema
  // takes "#x" from the second step.
  chat_.reply_text(
      "{\"steps\": [{\"name\": \"op_collect_links\", \"params\": {\"list_selector\": "
      "\"\"}}, {\"name\": \"op_click_each\", \"params\": {\"item_selector\": \"#x\"}}]}");
  // "nodes" is null, which breaks the DOM excerpt only; the HTML snippet is built separately and
  // still reaches the prompt.
  p->plan({{"sample_html", ""}, {"html", "abc"}, {"dom_for_planning", {{"nodes", nullptr}}}}, "g");
  EXPECT_EQ(p->last_list_schema, Json::parse(R"({"item_selector": "#x"})"));
  ASSERT_EQ(logs.texts("error").size(), 1u);
  EXPECT_TRUE(logs.texts("error")[0].starts_with("[Orchestrator] Failed to build DOM summary: "));
  // The expected prompt has no DOM excerpt: after the failure none is sent, not even the title and
  // address line.
  EXPECT_EQ(chat_.last_request().json["messages"][1]["content"],
            render_planner_user_prompt_zh({.what = "g", .html_snippet = "abc"}));

  // The step parser's errors pass out and leave the schemas as they were.
  chat_.reply_text("没有计划");
  // A reply without JSON fails in the step parser, before any schema is touched.
  EXPECT_THROW(p->plan(Json::object(), "g"), JsonDecodeError);
  // Null params are not the same as absent ones: a step without the key gets an empty map, as in
  // the test above, while an explicit null is an error.
  chat_.reply_text("{\"steps\": [{\"name\": \"op_click_each\", \"params\": null}]}");
  EXPECT_THROW(p->plan(Json::object(), "g"), AttributeError);
  // Still the value of the last successful call, so a caller that catches the error does not find
  // a half-updated schema.
  EXPECT_EQ(p->last_list_schema, Json::parse(R"({"item_selector": "#x"})"));
  // These two fail on their own arguments, a summary that is no map and a sample_html that is no
  // text; no answer is queued for them.
  EXPECT_THROW(p->plan(nullptr, "g"), TypeError);
  EXPECT_THROW(p->plan({{"sample_html", 5}}, "g"), TypeError);
}

}  // namespace
}  // namespace gleanstack::llm
