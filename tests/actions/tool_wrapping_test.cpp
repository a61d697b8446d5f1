// Operations made from agent library tools: their records, what the handler hands the tool and
// back, and the package's own library tools run through the executor on real Chromium.
#include "gleanstack/actions/tool_wrapping.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/agent_session_shim.h"
#include "gleanstack/browser/agentic_web_driver.h"
#include "gleanstack/browser/playwright_client.h"
#include "gleanstack/core/errors.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::actions {
namespace {

using browser::AgenticWebDriver;
using browser::agent::Later;
using browser::agent::SessionPtr;

// Checks how a library tool becomes an operation, from a fake tool up to the real ones. The
// handler takes the session from the context's driver, passes it to the tool with the parameters
// and returns the tool's answer. The first tests call the handler directly with a stub session and
// need no browser; the last one registers real tools and reads the executor's reports. Here
// message_of turns a thrown error into its text, so that refusals can be compared word for word.
std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned instead of failing here, so a call that did not throw shows up as a text mismatch at
  // the caller's line.
  return "no error";
}

// A tool that records what it was called with and answers `answer`.
struct RecordingTool {
  // One entry per call, in call order. Its size also tells whether a refused call got as far as
  // the tool.
  std::vector<std::pair<SessionPtr, Json>> calls;
  // Read when the tool is called, not when it is made, so a test may change it between two calls.
  Json answer = Json{{"done", true}};
  // The tool keeps a pointer to this object, so the RecordingTool must outlive every operation
  // wrapped around it and must stay where it is.
  browser::agent::Tool tool() {
    return [this](const SessionPtr& session, const Json& params) -> Later<Json> {
      calls.emplace_back(session, params);
      return answer;
    };
  }
};

// A driver that holds a session without a browser: the stub session, kept after the failed
// start.
std::shared_ptr<AgenticWebDriver> stub_driver() {
  auto d = std::make_shared<AgenticWebDriver>([](const std::optional<LoginProfile>& profile) {
    return browser::agent_session_shim::make_session(profile);
  });
  // The stub offers no page, so start() throws, but the driver keeps the session it has made and
  // agent_session() can be used afterwards. An ASSERT would not compile here, because the function
  // returns a value.
  EXPECT_THROW(d->start(), RuntimeError);
  return d;
}

// Wrapping builds the record and checks that the schema is a map. It does not run the tool, so
// calls is still empty at the end.
TEST(ToolWrapping, TheOperationCarriesTheGivenFields) {
  RecordingTool t;
  const Json schema{{"url", "str"}, {"wait_until?", "str"}};
  const ActionSpec spec = wrap_bu_tool(t.tool(), "bu_go_to_url", "打开页面", schema);
  EXPECT_EQ(spec.name, "bu_go_to_url");
  EXPECT_EQ(spec.description, "打开页面");
  // Comparing the dumped text covers the order of the keys as well as their values.
  EXPECT_EQ(spec.params_schema.dump(), schema.dump());
  EXPECT_TRUE(spec.expose_to_llm);
  EXPECT_EQ(message_of([&] { wrap_bu_tool(t.tool(), "n", "d", Json::array()); }),
            "argument 'params_schema' must be dict, not list");
  // Null is not taken as an empty schema.
  EXPECT_THROW(wrap_bu_tool(t.tool(), "n", "d", nullptr), TypeError);
  EXPECT_TRUE(t.calls.empty());
}

TEST(ToolWrapping, TheHandlerNeedsARawSession) {
  RecordingTool t;
  const ActionSpec spec = wrap_bu_tool(t.tool(), "tool", "d", Json::object());
  const std::string missing = "AgenticWebDriver not started or raw session missing";

  ExecContext none;
  // Both the parameters and the browser are wrong here and the parameter error wins, which fixes
  // the order of the two checks.
  EXPECT_EQ(message_of([&] { spec.handler(none, Json::array()); }),
            "argument 'params' must be dict, not list");
  EXPECT_EQ(message_of([&] { spec.handler(none, Json::object()); }), missing);

  // A driver of another kind has no agent session to hand over and is refused with the same
  // message as no driver at all.
  ExecContext other{.browser = std::make_shared<gleanstack::testing::RecordingDriver>()};
  EXPECT_EQ(message_of([&] { spec.handler(other, Json::object()); }), missing);

  // The right kind of driver, but it holds no session before start().
  ExecContext unstarted{.browser = std::make_shared<AgenticWebDriver>()};
  EXPECT_EQ(message_of([&] { spec.handler(unstarted, Json::object()); }), missing);
  EXPECT_THROW(spec.handler(unstarted, Json::object()), RuntimeError);
  EXPECT_TRUE(t.calls.empty());
}

TEST(ToolWrapping, TheToolGetsTheSessionAndTheParametersAndItsAnswerBack) {
  RecordingTool t;
  const ActionSpec spec = wrap_bu_tool(t.tool(), "tool", "d", Json::object());
  const auto driver = stub_driver();
  ExecContext ctx{.browser = driver};

  EXPECT_EQ(spec.handler(ctx, Json::object()), (Json{{"done", true}}));
  t.answer = nullptr;
  EXPECT_EQ(spec.handler(ctx, Json{{"url", "https://shop.example/"}, {"n", 2}}), nullptr);
  ASSERT_EQ(t.calls.size(), 2u);
  // Pointer equality: the tool must act on the very session the driver holds, not on a new one of
  // the same kind.
  EXPECT_EQ(t.calls[0].first, driver->agent_session());
  EXPECT_EQ(t.calls[0].second, Json::object());  // the session alone
  EXPECT_EQ(t.calls[1].second, (Json{{"url", "https://shop.example/"}, {"n", 2}}));

  EXPECT_EQ(message_of([&] {
              // The session is handed over under this name, so a parameter called session would
              // collide with it. The refusal comes before the tool runs and the count of calls
              // stays at 2.
              spec.handler(ctx, Json{{"session", 1}});
            }),
            "tool() got multiple values for keyword argument 'session'");
  EXPECT_THROW(spec.handler(ctx, Json{{"session", 1}}), TypeError);
  EXPECT_EQ(t.calls.size(), 2u);

  const ActionSpec failing = wrap_bu_tool(
      [](const SessionPtr&, const Json&) -> Later<Json> { throw ValueError("tool failed"); },
      "failing", "d", Json::object());
  EXPECT_EQ(message_of([&] { failing.handler(ctx, Json::object()); }), "tool failed");
  // A missing tool is accepted when it is wrapped and refused only when the operation is called.
  const ActionSpec empty = wrap_bu_tool(nullptr, "empty", "d", Json::object());
  EXPECT_THROW(empty.handler(ctx, Json::object()), TypeError);
}

TEST(ToolWrapping, AToolThatAnswersLaterIsHandedBackUnrunAndRunByTheOperation) {
  int runs = 0;
  const browser::agent::Tool later = [&runs](const SessionPtr&, const Json& params) {
    // Deferred work runs when its result is asked for and not before, so runs counts exactly that.
    // The parameters are copied into the inner function because the reference may be gone by the
    // time it runs.
    return Later<Json>(std::async(std::launch::deferred, [&runs, params] {
      ++runs;
      return Json{{"echo", params}};
    }));
  };
  const auto driver = stub_driver();
  ExecContext ctx{.browser = driver};

  Later<Json> pending = call_bu_tool(later, "later", ctx, Json{{"a", 1}});
  EXPECT_TRUE(pending.pending());
  EXPECT_EQ(runs, 0);
  // Taking the result is what runs the work: runs goes from 0 to 1 here.
  EXPECT_EQ(std::move(pending).get(), (Json{{"echo", {{"a", 1}}}}));
  EXPECT_EQ(runs, 1);

  auto registry = std::make_shared<ActionRegistry>();
  registry->register_spec(wrap_bu_tool(later, "later", "d", Json{{"a?", "int"}}));
  // Through the operation nobody outside has to ask for the result: the report already holds the
  // finished echo, and runs reaches 2.
  const Json reports = ActionExecutor(registry).execute(
      Json::array({Json{{"name", "later"}, {"params", {{"a", 2}}}}}), ctx);
  EXPECT_EQ(reports[0]["ok"], true);
  EXPECT_EQ(reports[0]["result"], (Json{{"echo", {{"a", 2}}}}));
  EXPECT_EQ(runs, 2);
}

// The package's own library tools on real Chromium: the operation and the driver act on one
// browser.
TEST(ToolWrapping, LibraryToolsRunOnTheDriversBrowser) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  // A missing node fails the test in CI, where a skip could go unnoticed, and only skips it
  // elsewhere.
  if (browser::playwright::PlaywrightOptions::default_node_path().empty()) {
    if (gleanstack::testing::in_ci()) FAIL() << "node was not found at configure time";
    GTEST_SKIP() << "node was not found at configure time";
  }
  gleanstack::testing::TestServer server;
  server.start();

  const browser::AgentLibrary library =
      browser::load_agent_library(browser::default_session_libraries());
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_spec(wrap_bu_tool(library.tool("go_to_url"), "bu_go_to_url", "打开页面",
                                       Json{{"url", "str"}, {"wait_until?", "str"}}));
  registry->register_spec(
      wrap_bu_tool(library.tool("evaluate"), "bu_evaluate", "执行脚本", Json{{"script", "str"}}));
  EXPECT_THROW(library.tool("no_such_tool"), KeyError);

  const auto driver = std::make_shared<AgenticWebDriver>();
  driver->start();
  ExecContext ctx{.browser = driver};
  const std::string page = server.url("/conformance/page.html");
  // Two steps that succeed, then two that are refused. The fourth still gets its own report, so a
  // failed step must not end the run.
  const Json reports = ActionExecutor(registry).execute(
      Json::array({
          Json{{"name", "bu_go_to_url"}, {"params", {{"url", page}}}},
          Json{{"name", "bu_evaluate"}, {"params", {{"script", "document.title"}}}},
          Json{{"name", "bu_go_to_url"}, {"params", {{"url", "file:///etc/passwd"}}}},
          Json{{"name", "bu_evaluate"}, {"params", {{"script", "1"}, {"timeout", 5}}}},
      }),
      ctx);
  EXPECT_EQ(reports[0]["result"], (Json{{"url", page}, {"title", "Conformance page"}}));
  EXPECT_EQ(driver->current_url(), page);
  EXPECT_EQ(reports[1]["result"], "Conformance page");
  EXPECT_EQ(reports[2]["ok"], false);
  EXPECT_EQ(reports[2]["error"], "go_to_url: not an http or https address: 'file:///etc/passwd'");
  EXPECT_EQ(reports[3]["error"], "evaluate() got an unexpected keyword argument 'timeout'");
  // The refused file address has not moved the page; it is still where the first step left it.
  EXPECT_EQ(driver->current_url(), page);
  driver->close();
}

}  // namespace
}  // namespace gleanstack::actions
