/*
 * Checks the agent tools: their specs, the two that write and read the scratchpad, and the one
 * that fetches a page. The handlers are called directly with a context, not through an executor,
 * so their exceptions arrive as thrown and not as reports. Two fake fetchers cover an opener with
 * no fetch operation and one that has it. The second also records its calls, which shows what the
 * tool passed on.
 */
#include "gleanstack/actions/assist_kit.h"

#include <gtest/gtest.h>

#include "gleanstack/actions/registry.h"
#include "gleanstack/core/errors.h"

namespace gleanstack::actions {
namespace {

// A page fetcher that cannot fetch, like the crawl path's page opener.
class OpenOnlyFetcher : public browser::PageFetcher {
 public:
  TreeCapture open(const std::string& url, std::shared_ptr<CrawlOptions>) override {
    return Json{{"url", url}};
  }
  void close() override {}
  std::shared_ptr<browser::BrowserAdapter> browser() const override { return nullptr; }
};

// A fetcher that can fetch: answers a scripted body and records each call.
class FetchingFetcher : public OpenOnlyFetcher, public PageFetch {
 public:
  // Held as Json, so a test can script a text, a byte string, null or an object as the body.
  Json body = "<html></html>";
  std::vector<std::pair<Json, Json>> calls;
  FetchResponse fetch(const Json& url, const Json& method) override {
    calls.emplace_back(url, method);
    return {.status = 200, .headers = Json{{"content-type", "text/html"}}, .body = body};
  }
};

TEST(AgentTools, SpecsInRegistrationOrder) {
  // A wrong count ends the test here, before the indexes below could run past the end.
  ASSERT_EQ(actions_agent_tools.size(), 3u);
  EXPECT_EQ(actions_agent_tools[0].name, "tool_store_kv");
  EXPECT_EQ(actions_agent_tools[0].description, "在智能体会话中存储一个键值到 scratchpad");
  EXPECT_EQ(actions_agent_tools[0].params_schema.dump(), R"({"key":"str","value?":"any"})");
  EXPECT_EQ(actions_agent_tools[1].name, "tool_get_kv");
  EXPECT_EQ(actions_agent_tools[1].description, "从 scratchpad 读取键值");
  EXPECT_EQ(actions_agent_tools[1].params_schema.dump(), R"({"key":"str"})");
  EXPECT_EQ(actions_agent_tools[2].name, "tool_fetch_page");
  EXPECT_EQ(actions_agent_tools[2].description, "使用注入的 DocumentOpener 抓取页面并返回摘要");
  // Comparing the dumped text also fixes the key order: "url" stays before "method?", as declared
  // and not sorted.
  EXPECT_EQ(actions_agent_tools[2].params_schema.dump(), R"({"url":"str","method?":"str"})");
  ActionRegistry registry;
  registry.register_all(actions_agent_tools);
  const Json tools = registry.to_openai_tools();
  ASSERT_EQ(tools.size(), 3u);  // all offered to the model
  EXPECT_EQ(tools[0]["function"]["parameters"]["required"], Json::array({"key"}));
  EXPECT_EQ(tools[2]["function"]["parameters"]["required"], Json::array({"url"}));
}

TEST(AgentTools, StoreAndGetShareTheScratchpad) {
  ExecContext ctx;
  // Storing without a "value" is not an error: the key is created and holds null.
  EXPECT_EQ(_tool_store_kv(ctx, {{"key", "child_key"}}),
            Json::parse(R"({"ok": true, "stored": {"child_key": null}})"));
  EXPECT_TRUE(ctx.scratchpad().contains("child_key"));
  EXPECT_TRUE(ctx.scratchpad()["child_key"].is_null());

  const Json pages = Json::array({{{"url", "u1"}}, {{"url", "u2"}}});
  _tool_store_kv(ctx, {{"key", "pages"}, {"value", "first"}});
  EXPECT_EQ(_tool_store_kv(ctx, {{"key", "pages"}, {"value", pages}}),
            (Json{{"ok", true}, {"stored", {{"pages", pages}}}}));
  EXPECT_EQ(_tool_get_kv(ctx, {{"key", "pages"}}), (Json{{"key", "pages"}, {"value", pages}}));

  // Reading an unknown key answers null but must not create it, as indexing a Json object for
  // writing would. The copy taken here shows any such change.
  const Json before = ctx.scratchpad();
  EXPECT_EQ(_tool_get_kv(ctx, {{"key", "never"}}),
            Json::parse(R"({"key": "never", "value": null})"));
  EXPECT_EQ(ctx.scratchpad(), before);
}

TEST(AgentTools, BadParameters) {
  ExecContext ctx;
  struct Case {
    Handler handler;
    Json params;
    std::string error;
  };
  // The cases go from params that are no object, through a missing key, to keys of a wrong type.
  // The texts follow Python's: a KeyError shows just the quoted key. A list or object is refused
  // as unhashable, while 7 gets a message of its own because scratchpad keys must be text.
  const std::vector<Case> cases = {
      {_tool_store_kv, Json::array(), "argument 'params' must be dict, not list"},
      {_tool_get_kv, nullptr, "argument 'params' must be dict, not NoneType"},
      {_tool_fetch_page, "url", "argument 'params' must be dict, not str"},
      {_tool_store_kv, {{"value", 1}}, "'key'"},
      {_tool_get_kv, Json::object(), "'key'"},
      {_tool_store_kv, {{"key", Json::array({1})}}, "unhashable type: 'list'"},
      {_tool_get_kv, {{"key", {{"a", 1}}}}, "unhashable type: 'dict'"},
      {_tool_store_kv, {{"key", 7}}, "scratchpad keys must be str, not int"},
  };
  for (const Case& c : cases) {
    // Catching the common base lets one loop compare the texts of different exception types; the
    // types are checked for two cases after it.
    try {
      c.handler(ctx, c.params);
      ADD_FAILURE() << c.params << " was accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_THROW(_tool_store_kv(ctx, {{"value", 1}}), KeyError);
  EXPECT_THROW(_tool_store_kv(ctx, Json::array()), TypeError);
  // The cases share this context, so a refused store that left an entry behind would show here.
  EXPECT_TRUE(ctx.scratchpad().empty());
}

TEST(AgentTools, FetchPage) {
  ExecContext ctx;
  // Without a fetcher the parameters are not even looked at.
  EXPECT_EQ(_tool_fetch_page(ctx, Json::object()),
            Json::parse(R"({"error": "fetcher_not_available"})"));

  // The crawl path's page opener cannot fetch.
  ctx.fetcher = std::make_shared<OpenOnlyFetcher>();
  // A try block is used because the message matters too: it names the fetcher's actual class,
  // without its namespaces.
  try {
    _tool_fetch_page(ctx, {{"url", "https://example.com/"}});
    ADD_FAILURE() << "fetched without a fetch operation";
  } catch (const AttributeError& e) {
    EXPECT_EQ(std::string(e.what()), "'OpenOnlyFetcher' object has no attribute 'fetch'");
  }
  EXPECT_THROW(_tool_fetch_page(ctx, Json::object()), KeyError);  // "url" first

  // A second pointer of the full type is kept, since ctx.fetcher gives access to the base type
  // only and body and calls are not part of it.
  auto fetcher = std::make_shared<FetchingFetcher>();
  ctx.fetcher = fetcher;
  EXPECT_EQ(_tool_fetch_page(ctx, {{"url", "https://example.com/a"}}),
            Json::parse(R"({"status": 200, "headers": {"content-type": "text/html"},
                            "url": "https://example.com/a", "body_excerpt": "<html></html>"})"));
  _tool_fetch_page(ctx, {{"url", "https://example.com/b"}, {"method", "post"}});
  // An explicit null is not the same as a missing method: the missing one becomes "GET", while
  // null reaches the fetcher as it is.
  _tool_fetch_page(ctx, {{"url", "https://example.com/c"}, {"method", nullptr}});
  ASSERT_EQ(fetcher->calls.size(), 3u);
  EXPECT_EQ(fetcher->calls[0].second, "GET");
  EXPECT_EQ(fetcher->calls[1].second, "post");  // passed unchanged
  EXPECT_TRUE(fetcher->calls[2].second.is_null());

  // Excerpts: characters of a text, bytes of a byte string, the whole text form of the rest.
  std::string text(kFetchExcerptLimit, 'x');
  fetcher->body = text;
  EXPECT_EQ(_tool_fetch_page(ctx, {{"url", "u"}})["body_excerpt"], text);
  fetcher->body = text + "y";
  EXPECT_EQ(_tool_fetch_page(ctx, {{"url", "u"}})["body_excerpt"], text);
  std::string wide;
  // Each "é" takes two bytes in UTF-8, so a cut by characters leaves twice the limit in bytes. A
  // cut by bytes would leave half of that.
  for (std::size_t i = 0; i < kFetchExcerptLimit + 5; ++i) wide += "é";
  fetcher->body = wide;
  EXPECT_EQ(_tool_fetch_page(ctx, {{"url", "u"}})["body_excerpt"].get<std::string>().size(),
            2 * kFetchExcerptLimit);
  // Bytes of 0xff are not valid UTF-8, so the excerpt has to stay binary and cannot pass through a
  // text.
  fetcher->body = Json::binary(std::vector<std::uint8_t>(kFetchExcerptLimit + 10, 0xff));
  const Json bytes = _tool_fetch_page(ctx, {{"url", "u"}})["body_excerpt"];
  ASSERT_TRUE(bytes.is_binary());
  EXPECT_EQ(bytes.get_binary().size(), kFetchExcerptLimit);
  fetcher->body = nullptr;
  EXPECT_EQ(_tool_fetch_page(ctx, {{"url", "u"}})["body_excerpt"], "None");
  Json big = Json::array();
  // The numbers 0 to 19999 have 88,890 digits together, which makes the text form long enough to
  // pass the limit.
  for (int i = 0; i < 20000; ++i) big.push_back(i);
  fetcher->body = Json{{"n", big}};
  const std::string form = _tool_fetch_page(ctx, {{"url", "u"}})["body_excerpt"].get<std::string>();
  EXPECT_GT(form.size(), kFetchExcerptLimit);  // not cut
  // The single quotes show Python's form of a dict, not JSON.
  EXPECT_TRUE(form.starts_with("{'n': [0, 1, 2, "));
}

}  // namespace
}  // namespace gleanstack::actions
