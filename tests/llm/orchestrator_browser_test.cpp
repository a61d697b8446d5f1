// The planner on a real Chromium: the model (a scripted chat service) tries the operators on
// the sample shop through tool calls, then the crawl follows its plan.
#include <gtest/gtest.h>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/pagination.h"
#include "gleanstack/actions/operators/settle_watch.h"
#include "gleanstack/actions/operators/shallow_cards.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/crawler/crawler.h"
#include "gleanstack/crawler/document_opener.h"
#include "gleanstack/llm/orchestrator.h"
#include "gleanstack/llm/recipe_store.h"
#include "gleanstack/receiver.h"
#include "tests/support/chat_server.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::llm {
namespace {

using gleanstack::testing::ChatServer;
using gleanstack::testing::LogCapture;
using gleanstack::testing::TempDir;
using gleanstack::testing::TestServer;

// The cards in shop order: op_list_shallow extracts 12 on the first page and 6 on the second, so
// the first twelve titles belong to index.html and the last six to the next page. Tests compare
// the whole vector, which catches a lost, doubled or reordered card as well as a wrong title.
const std::vector<std::string> kTitles = {
    "Oak Dining Chair",      "Walnut Coffee Table", "Linen Sofa, 3 Seats",  "Rattan Pendant Lamp",
    "Wool Area Rug 160×230", "Pine Bookshelf",      "Velvet Armchair",      "Ceramic Table Lamp",
    "Teak Garden Bench",     "Marble Side Table",   "Cotton Throw Blanket", "Bamboo Storage Box",
    "Beech Bar Stool",       "Jute Doormat",        "Glass Flower Vase",    "Leather Pouf",
    "Brass Wall Clock",      "Willow Basket"};

// What the model answers once it has tried the operators.
const Json kModelPlan = Json::parse(R"({
  "strategy_type": "list_only",
  "list": {"operator": "op_list_shallow", "as_key": "list_items", "item_selector": "a.product-card",
           "fields": ["title", "link"], "item_limit": null},
  "pagination": {"enabled": true, "strategy": "click_next", "click_next_selector": ".pager .next",
                 "scroll_repeat": 2, "settle_watch": false, "wait_after_scroll": 100,
                 "wait_after_click": 500},
  "notes": "a.product-card: 12 cards; click_next on .pager .next went to page-2.html"})");

// Arguments for a trial run of op_list_shallow. The selector and fields match the list part of
// kModelPlan, so what the model tries is what its plan then asks for. The agent test takes
// verify_only out again to collect for real.
const Json kVerifyList = {{"item_selector", "a.product-card"},
                          {"fields", Json::array({"title", "link"})},
                          {"verify_only", true}};
// The pagination part of kModelPlan as op_paginate takes it: the plan's "strategy" is called
// "mode" here. Keep the two in step when a selector or a wait changes.
const Json kNextPage = {{"mode", "click_next"},    {"click_next_selector", ".pager .next"},
                        {"scroll_repeat", 2},      {"wait_after_scroll", 100},
                        {"wait_after_click", 500}, {"settle_watch", false}};

// A record without a title gives an empty string instead of being dropped, so the result keeps one
// entry per record and a missing title shows up as a mismatch at its own place.
std::vector<std::string> titles_of(const Json& pages) {
  std::vector<std::string> titles;
  for (const Json& page : pages) titles.push_back(page.value("title", ""));
  return titles;
}

// Joins a real browser, the sample shop, a scripted model and a plan cache in one crawler context.
// The Chromium is shared, while the shop server, the cache folder, the chat server and the
// registry are built anew for each test, so no cached plan or queued answer passes from one test
// to another.
class PlannerOnChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands before the rest because the driver below needs the endpoint of a running Chromium.
    GLEANSTACK_REQUIRE_CHROMIUM();
    shop_.start();
    // These operations are also what a plan is checked against: a list.operator that is not
    // registered gets the plan rejected.
    registry_->register_all(actions::SHALLOW_CARDS_SPECS);
    registry_->register_spec(actions::PAGINATE_SPEC);
    registry_->register_spec(actions::SETTLE_WATCH_SPEC);
    auto driver = std::make_shared<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    ctx_.fetcher = std::make_shared<crawler::DocumentOpener>(driver);
    // The context, the executor and the orchestrator share one registry by pointer. The
    // orchestrator adds its agent tools to it when it is built, and that is how the executor can
    // run a tool_store_kv call later.
    ctx_.registry = registry_;
    ctx_.executor = std::make_shared<actions::ActionExecutor>(registry_);
    // The cache lives in this test's own temporary folder, so the first crawl finds no plan unless
    // the test saves one.
    ctx_.recipe_store = std::make_shared<PlanConfigCache>(plans_.path());
    ctx_.orchestrator = std::make_shared<Orchestrator>(
        std::make_shared<config::ModelSettings>(), registry_, nullptr,
        ModelServiceConfig{
            .base_url = chat_.base_url(), .api_key = "sk-local", .model = "scripted"});
  }

  // Both the address crawled and the key under which the plan is cached, so a test that saves or
  // loads a plan must use the same value.
  std::string start() const { return shop_.url("/index.html"); }

  // A crawl service whose default strategy skips its render waits: the shop is static.
  crawler::CrawlerService quick_service() {
    // This registry holds cod_detail alone. A test that needs scheme_runner builds its service
    // from the context without a strategy registry.
    auto strategies = std::make_shared<crawler::CrawlerRegistry>();
    strategies->register_strategy(std::make_shared<crawler::CODDetailCrawler>(0));
    return crawler::CrawlerService(ctx_, strategies);
  }
  // The limits of 5 pages and 100 items lie above the shop's 2 pages and 18 cards, so they cut
  // nothing and a short result means that the plan failed.
  crawler::CrawlerResult crawl(crawler::CrawlerService& service) {
    return service.run("cod_detail", Collector().collect(start(), "家具商品：标题和链接"), 5, 100);
  }
  // Looks for the cache entry on disk and does not load it, so it tells whether an entry exists,
  // not whether it can be read.
  bool plan_cached() const { return std::filesystem::exists(ctx_.recipe_store->path_for(start())); }

  // Members are destroyed in reverse order: ctx_ goes first and lets go of its fetcher, store and
  // orchestrator while the chat server, the plan folder and the shop still exist. Keep ctx_ last.
  TestServer shop_{GLEANSTACK_SAMPLE_SHOP_DIR};
  TempDir plans_;
  ChatServer chat_;
  std::shared_ptr<actions::ActionRegistry> registry_ = std::make_shared<actions::ActionRegistry>();
  crawler::CrawlerContext ctx_;
};

TEST_F(PlannerOnChromium, DefaultStrategyPlansWithTheModelOnceAndCachesThePlan) {
  // Three answers for three turns: a trial of the list operator, a trial of the pagination, then
  // the plan as text. The chat service hands them out in this order.
  chat_.reply_tool_calls(
      Json::array({ChatServer::tool_call("c1", "op_list_shallow", kVerifyList)}));
  chat_.reply_tool_calls(Json::array({ChatServer::tool_call("c2", "op_paginate", kNextPage)}));
  chat_.reply_text("验证完成：\n```json\n" + kModelPlan.dump(2) + "\n```");
  crawler::CrawlerService service(ctx_);

  const crawler::CrawlerResult result =
      service.run("cod_detail", Collector().collect(start(), "家具商品：标题和链接"), 5, 100);

  // The model saw what the operators did on the live page.
  const auto requests = chat_.requests();
  // One request per scripted answer: a larger count would mean that the planner went on after it
  // had the plan.
  ASSERT_EQ(requests.size(), 3u);
  const Json& opening = requests[0].json["messages"];
  EXPECT_EQ(opening[1]["content"], "目标(goal): 家具商品：标题和链接");
  EXPECT_TRUE(opening.back()["content"].get<std::string>().starts_with(
      "[DOM节点摘要] title=Sample Shop · Furniture url=" + start()));
  EXPECT_EQ(requests[0].json["tool_choice"], "auto");
  // Compared with the registry as it is now, so the agent tools added by the orchestrator's
  // construction must be on offer too.
  EXPECT_EQ(requests[0].json["tools"], registry_->to_openai_tools());  // with the agent tools
  EXPECT_TRUE(registry_->contains("tool_store_kv"));
  // In planning mode each turn with tool calls adds the tool results and then a progress message.
  // The progress is therefore the last message of the next request and the results are the one
  // before it.
  const std::string listed = requests[1].json["messages"].back()["content"];  // the progress
  const std::string results =
      requests[1].json["messages"][requests[1].json["messages"].size() - 2]["content"];
  EXPECT_TRUE(results.starts_with("[Tool Results] [{'tool': 'op_list_shallow', 'ok': True"))
      << results;
  // Twelve is the number of cards on the first page, which shows that the operator read the live
  // page and not a canned result.
  EXPECT_NE(results.find("'extracted': 12"), std::string::npos) << results;
  EXPECT_NE(results.find("'title': 'Oak Dining Chair'"), std::string::npos) << results;
  EXPECT_NE(listed.find("- op_list_shallow 调用: 1 次"), std::string::npos);
  const std::string paged =
      requests[2].json["messages"][requests[2].json["messages"].size() - 2]["content"];
  EXPECT_NE(paged.find("'tool': 'op_paginate', 'ok': True"), std::string::npos) << paged;
  EXPECT_NE(paged.find("'success': True"), std::string::npos) << paged;
  // A successful click alone would not prove a page change; the new address does.
  EXPECT_NE(paged.find("'url_changed': True"), std::string::npos) << paged;

  // The crawl followed the model's plan through both pages of the shop.
  EXPECT_EQ(result.plan, PlanConfig::from_dict(kModelPlan).to_dict());
  // The model's trials had already moved the browser to page two, yet the crawl must deliver the
  // first page's twelve cards as well as the six that follow.
  EXPECT_EQ(titles_of(result.pages), kTitles);
  const std::optional<PlanConfig> cached = ctx_.recipe_store->load(start());
  ASSERT_TRUE(cached);
  // Compares parsed plans, so defaults that from_dict fills in count as equal on both sides.
  EXPECT_EQ(*cached, PlanConfig::from_dict(result.plan));

  // A second crawl of the same host takes the cached plan without asking the model.
  const crawler::CrawlerResult again =
      service.run("cod_detail", Collector().collect(start(), "家具商品：标题和链接"), 5, 100);
  // Still the three requests of the first run, and no fourth answer was queued.
  EXPECT_EQ(chat_.requests().size(), 3u);
  EXPECT_EQ(again.plan, cached->to_dict());
  EXPECT_EQ(titles_of(again.pages), kTitles);
}

// The model's plan, changed by `edit`, as the model's final answer.
std::string plan_reply(const std::function<void(Json&)>& edit) {
  // Works on a copy, so each row starts from the same good plan and differs from it only by its
  // own edit.
  Json plan = kModelPlan;
  edit(plan);
  return "```json\n" + plan.dump(2) + "\n```";
}

// Each row spoils one thing in the model's answer and names the log line it must cause. The rows
// share one service and one cache folder on purpose: a bad plan that got cached would keep the
// next row from asking the model.
TEST_F(PlannerOnChromium, BadPlansAndBadAnswersAreNeverRunOrCached) {
  struct Case {
    const char* label;
    // Queues the answers and runs nothing itself; it must queue exactly as many as the run takes,
    // because pending() is checked afterwards.
    std::function<void(ChatServer&)> answers;  // the service's answers to one run
    std::string line;                          // the log line that says what went wrong
    bool run_fails = false;                    // the run raises ModelServiceError
  };
  const std::string rejected =
      "[Crawler] Planner's plan_config rejected, using the fallback plan: ";
  // Expected in the rows that fall back: the fallback plan collects nothing from the shop, and a
  // plan without records is not kept.
  const std::string no_records = "[Crawler] plan_config not cached: the run collected no records";
  const std::vector<Case> cases = {
      {"a strategy type the crawler does not know",
       [](ChatServer& chat) {
         chat.reply_text(plan_reply([](Json& p) { p["strategy_type"] = "list_then_detail"; }));
       },
       rejected + "strategy_type 'list_then_detail' is not 'list_only' or 'list_detail'"},
      {"a list key that is a list",
       [](ChatServer& chat) {
         chat.reply_text(
             plan_reply([](Json& p) { p["list"]["as_key"] = Json::array({"list_items"}); }));
       },
       rejected + "list.as_key must be text, not list ['list_items']"},
      {"an operation that does not exist",
       [](ChatServer& chat) {
         chat.reply_text(plan_reply([](Json& p) { p["list"]["operator"] = "op_list_cards"; }));
       },
       rejected + "list.operator 'op_list_cards' is not a registered operation"},
      {"an item limit that is a word",
       [](ChatServer& chat) {
         chat.reply_text(plan_reply([](Json& p) { p["list"]["item_limit"] = "lots"; }));
       },
       rejected + "list.item_limit must be an integer or null, not str 'lots'"},
      {"choices that are no list",
       [](ChatServer& chat) {
         chat.reply_answer({{"choices", "x"}});
       },
       "[Crawler] Planning failed, nothing cached: model service reply is not a chat completion "
       "(no message in a first choice): {\"choices\":\"x\"}",
       true},
      {"a choice without a message",
       [](ChatServer& chat) {
         chat.reply_answer({{"choices", Json::array({{{"message", nullptr}}})}});
       },
       "[Crawler] Planning failed, nothing cached: model service reply is not a chat completion "
       "(no message in a first choice): {\"choices\":[{\"message\":null}]}",
       true},
      {"a model that never answers a plan",
       [](ChatServer& chat) {
         // One answer more than the constant, because the planner asks once more in the turn in
         // which it gives up. One too few would leave the last request without a scripted answer,
         // one too many would fail the pending() check.
         for (int turn = 1; turn <= kPlanningGiveUpAfterTurn + 1; ++turn) {
           chat.reply_text("我还需要更多信息。");
         }
       },
       "[Crawler] Planner gave no plan_config, using the fallback plan"},
  };
  // One run per row; each next run (the next row's, then a last one) asks the model again.
  crawler::CrawlerService service = quick_service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t asked_before = chat_.requests().size();
    c.answers(chat_);
    // Created anew for each row, so a line logged by an earlier row cannot satisfy this one.
    LogCapture logs;
    if (c.run_fails) {
      // A malformed reply from the service ends the run with an error, unlike a malformed plan,
      // which is replaced by the fallback.
      EXPECT_THROW(crawl(service), ModelServiceError);
    } else {
      const crawler::CrawlerResult result = crawl(service);
      // The fallback plan ran in place of the model's: it finds nothing on the shop.
      EXPECT_EQ(result.plan["list"]["item_selector"], "");
      EXPECT_EQ(result.pages, Json::array());
      EXPECT_TRUE(logs.contains(no_records));
    }
    EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.texts());
    EXPECT_GT(chat_.requests().size(), asked_before);
    // A leftover answer would be given to the next row and blur which fault was being tested.
    EXPECT_EQ(chat_.pending(), 0u);
    EXPECT_FALSE(plan_cached());
  }
  const std::size_t asked_before = chat_.requests().size();
  // The unchanged plan in the last run shows that the failures before it left the service usable:
  // one request, the full list of titles and a cached plan.
  chat_.reply_text(plan_reply([](Json&) {}));
  EXPECT_EQ(titles_of(crawl(service).pages), kTitles);
  EXPECT_EQ(chat_.requests().size(), asked_before + 1);
  EXPECT_TRUE(plan_cached());
}

TEST_F(PlannerOnChromium, ACachedPlanThatFindsNothingIsDroppedAndPlannedAgain) {
  PlanConfig stale = PlanConfig::from_dict(kModelPlan);
  stale.list.item_selector = "article.product";  // the shop's old markup
  // Saved under the start address before the crawl, so the service finds it and has no reason to
  // ask the model.
  ctx_.recipe_store->save(start(), stale);
  crawler::CrawlerService service = quick_service();
  {
    // The scope ends this capture before the second run, which is judged by its requests and
    // results alone.
    LogCapture logs;
    const crawler::CrawlerResult result = crawl(service);
    EXPECT_EQ(result.pages, Json::array());
    EXPECT_TRUE(chat_.requests().empty());  // the cached plan was taken
    EXPECT_TRUE(logs.contains(
        "[Crawler] Cached plan_config collected no records; removed it from the cache, so the "
        "next run plans again"));
    // Removal is what lets the next run plan again; with the entry still there, each crawl would
    // repeat the empty result.
    EXPECT_FALSE(plan_cached());
  }
  // The next run asks the model, and keeps the plan that worked.
  chat_.reply_text(plan_reply([](Json&) {}));
  const crawler::CrawlerResult result = crawl(service);
  EXPECT_EQ(chat_.requests().size(), 1u);
  EXPECT_EQ(titles_of(result.pages), kTitles);
  ASSERT_TRUE(plan_cached());
  // Reads the entry back to show that it is the new plan and not the stale selector.
  EXPECT_EQ(ctx_.recipe_store->load(start())->list.item_selector, "a.product-card");
}

TEST_F(PlannerOnChromium, AgentStrategyCollectsThroughToolCalls) {
  // The trial arguments turned into a real extraction: without verify_only and with "as" naming
  // the scratchpad list that receives the records.
  Json first_page = kVerifyList;
  first_page.erase("verify_only");
  first_page["as"] = "list_items";
  Json next_page = first_page;
  // Adds the second page's 6 records to the 12 already in list_items; the final check needs all 18
  // under that one key.
  next_page["append"] = true;
  // Two calls in one turn. The stored child_key tells the strategy which scratchpad entry holds
  // the records, and it comes back as agent_child_key.
  chat_.reply_tool_calls(
      Json::array({ChatServer::tool_call("c1", "op_list_shallow", first_page),
                   ChatServer::tool_call("c2", "tool_store_kv",
                                         {{"key", "child_key"}, {"value", "list_items"}})}));
  chat_.reply_tool_calls(Json::array({ChatServer::tool_call("c3", "op_paginate", kNextPage)}));
  chat_.reply_tool_calls(Json::array({ChatServer::tool_call("c4", "op_list_shallow", next_page)}));
  // Text without tool calls ends an execution run and becomes agent_final.
  chat_.reply_text("采集完成，共 18 条。");
  crawler::CrawlerService service(ctx_);

  const crawler::CrawlerResult result =
      service.run("scheme_runner", Collector().collect(start(), "家具商品").get(), 3, 40);

  const auto requests = chat_.requests();
  // Three turns with tool calls and the closing text.
  ASSERT_EQ(requests.size(), 4u);
  const Json& opening = requests[0].json["messages"];
  // The context holds the orchestrator by a base type, so the cast is needed to reach the prompt
  // builder. The arguments 3 and 40 are the limits given to run().
  EXPECT_EQ(opening[0]["content"], std::dynamic_pointer_cast<Orchestrator>(ctx_.orchestrator)
                                       ->_build_execution_mode_prompt(3, 40));
  EXPECT_EQ(
      opening[1]["content"],
      "目标(goal): 家具商品（请在不超过 3 页、约 40 条数据的前提下完成采集） crawl: " + start());
  for (const auto& request : requests) {  // execution mode: no progress messages
    EXPECT_FALSE(
        request.json["messages"].back()["content"].get<std::string>().starts_with("[诊断进度]"));
  }

  EXPECT_EQ(titles_of(result.pages), kTitles);
  EXPECT_EQ(result.extras["agent_child_key"], "list_items");
  EXPECT_EQ(result.extras["agent_final"], Json::parse(R"({"message": "采集完成，共 18 条。"})"));
  EXPECT_EQ(result.extras["agent_timeout"], false);
  // Observations follow the order of the calls over all turns: 0 is the first list, 1 the stored
  // key, 2 the page change and 3 the second list.
  const Json& observations = result.extras["agent_observations"];
  ASSERT_EQ(observations.size(), 4u);
  EXPECT_EQ(observations[0]["result"]["extracted"], 12);
  EXPECT_EQ(observations[2]["result"]["success"], true);
  EXPECT_EQ(observations[3]["result"]["extracted"], 6);
  // The model acted through tools and delivered no plan_config, so there is none to report.
  EXPECT_TRUE(result.plan.is_null());
}

}  // namespace
}  // namespace gleanstack::llm
