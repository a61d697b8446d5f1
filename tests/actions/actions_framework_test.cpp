/*
 * Checks how actions are registered, described as tools for a language model and run as a list of
 * steps. One helper builds the specs, which share a parameter schema and differ in name, handler
 * and exposure. The executor tests register handlers that record their calls or throw, then
 * compare what ran with what was reported. Handlers leave data in the context's scratchpad, which
 * belongs to one context unless a shared one is passed in.
 */
#include <gtest/gtest.h>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"

namespace gleanstack::actions {
namespace {

// The schema mixes a required text with an optional integer, list and untyped value; a "?" after
// the name marks the optional ones. A null handler will do where no action is run.
ActionSpec spec(const std::string& name, Handler h, bool expose = true) {
  return ActionSpec{.name = name,
                    .description = "does " + name,
                    .params_schema = {{"selector", "str"},
                                      {"limit?", "int  # default 50"},
                                      {"from?", "list[str]"},
                                      {"opts?", "any"}},
                    .handler = std::move(h),
                    .expose_to_llm = expose};
}

TEST(Registry, OrderLookupAndTools) {
  ActionRegistry reg;
  reg.register_spec(spec("op_a", nullptr));
  reg.register_spec(spec("op_expand", nullptr, false));
  reg.register_spec(spec("op_b", nullptr));
  // Registering a known name again must neither add a fourth entry nor move op_a behind the
  // others.
  reg.register_spec(spec("op_a", nullptr));  // replaced in place
  ASSERT_EQ(reg.list().size(), 3u);
  EXPECT_EQ(reg.list()[0].name, "op_a");
  EXPECT_EQ(reg.list()[1].name, "op_expand");
  EXPECT_EQ(reg.get("op_expand").name, "op_expand");
  EXPECT_THROW(reg.get("missing"), KeyError);

  const Json tools = reg.to_openai_tools();
  ASSERT_EQ(tools.size(), 2u);  // the hidden spec is not offered
  EXPECT_EQ(tools[0]["function"]["name"], "op_a");
  // The short schema becomes JSON Schema: "limit?" loses its mark, and "int  # default 50" splits
  // into the type "integer" and the description "default 50". "any" gives no type at all.
  const Json params = tools[0]["function"]["parameters"];
  EXPECT_EQ(params["properties"]["selector"]["type"], "string");
  EXPECT_EQ(params["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(params["properties"]["limit"]["description"], "default 50");
  EXPECT_EQ(params["properties"]["from"]["items"]["type"], "string");
  EXPECT_FALSE(params["properties"]["opts"].contains("type"));
  EXPECT_EQ(params["required"], Json::array({"selector"}));
}

TEST(Executor, RunsStepsInOrderAndReportsEach) {
  auto reg = std::make_shared<ActionRegistry>();
  std::vector<std::string> calls;
  reg->register_spec(spec("op_ok", [&](ExecContext& ctx, const Json& p) {
    calls.push_back("ok");
    ctx.scratchpad()["seen"] = p;
    return Json{{"done", true}};
  }));
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  reg->register_spec(spec("op_fail", [&](ExecContext&, const Json&) -> Json {
    calls.push_back("fail");
    throw ValueError("bad selector");
  }));
  reg->register_spec(spec("op_expand", [&](ExecContext&, const Json&) {
    calls.push_back("hidden");
    return Json::object();
  }, false));
  ActionExecutor exec(reg);
  ExecContext ctx;
  // The failing step comes first, so the steps after it show that an error ends its own step and
  // not the list.
  const Json steps = Json::array({{{"name", "op_fail"}, {"params", Json::object()}},
                                   {{"name", "op_ok"}, {"params", {{"k", 1}}}},
                                   {{"name", "op_missing"}, {"params", Json::object()}},
                                   {{"name", "op_expand"}, {"params", Json::object()}}});
  const Json reports = exec.execute(steps, ctx);
  // Four steps make three calls, since op_missing has no handler to run. op_expand does run:
  // hiding a spec keeps it out of the tools, not out of the executor.
  EXPECT_EQ(calls, (std::vector<std::string>{"fail", "ok", "hidden"}));
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0]["name"], "op_fail");
  EXPECT_EQ(reports[0]["ok"], false);
  EXPECT_EQ(reports[0]["error"], "bad selector");
  EXPECT_TRUE(reports[0]["cost_ms"].is_number_integer());
  EXPECT_EQ(reports[1]["ok"], true);
  EXPECT_EQ(reports[1]["result"], Json({{"done", true}}));
  EXPECT_EQ(reports[2]["ok"], false);
  EXPECT_EQ(reports[2]["error"], "Action not found: op_missing");
  EXPECT_EQ(reports[3]["ok"], true);
  EXPECT_EQ(ctx.scratchpad()["seen"], Json({{"k", 1}}));
}

TEST(Executor, InterruptionIsNotReportedButPropagates) {
  auto reg = std::make_shared<ActionRegistry>();
  reg->register_spec(spec("op_break", [](ExecContext&, const Json&) -> Json { throw Interrupted(); }));
  ActionExecutor exec(reg);
  ExecContext ctx;
  // A ValueError would become a report with "ok" false, but Interrupted has to leave execute. The
  // step also shows that "params" may be left out.
  EXPECT_THROW(exec.execute(Json::array({{{"name", "op_break"}}}), ctx), Interrupted);
}

TEST(ExecContext, ScratchpadsAreOwnOrShared) {
  ExecContext a;
  ExecContext b;
  a.scratchpad()["x"] = 1;
  EXPECT_FALSE(b.scratchpad().contains("x"));
  auto shared = std::make_shared<Json>(Json::object());
  // With scratchpad_ref set, writes go to the caller's object and can be read back through its
  // pointer.
  ExecContext c{.scratchpad_ref = shared};
  c.scratchpad()["y"] = 2;
  EXPECT_EQ((*shared)["y"], 2);
  EXPECT_EQ(c.scratch_get("missing", Json::array()), Json::array());
  EXPECT_THROW(require_params(nullptr), TypeError);
}

}  // namespace
}  // namespace gleanstack::actions
