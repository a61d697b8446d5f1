/*
 * Adapts a library tool to the operation interface: the handler built by wrap_bu_tool passes each
 * step through call_bu_tool, which finds the session and checks the parameters, then runs the
 * pending answer to its end.
 */
#include "gleanstack/actions/tool_wrapping.h"

#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::actions {

browser::agent::Later<Json> call_bu_tool(const browser::agent::Tool& tool, const std::string& name,
                                         ExecContext& ctx, const Json& params) {
  require_params(params);
  browser::agent::SessionPtr session = ctx.browser ? ctx.browser->agent_session() : nullptr;
  if (!session) throw RuntimeError("AgenticWebDriver not started or raw session missing");
  if (params.contains("session")) {
    throw TypeError(name + "() got multiple values for keyword argument 'session'");
  }
  // Tested last, so a missing session or a stray "session" parameter is reported ahead of an empty
  // tool.
  if (!tool) throw TypeError("'NoneType' object is not callable");
  return tool(session, params);
}

ActionSpec wrap_bu_tool(browser::agent::Tool bu_tool_func, std::string name,
                        std::string description, Json params_schema) {
  if (!params_schema.is_object()) raise_kind_error("params_schema", "dict", params_schema);
  // The lambda takes its own copy of name, because the original is moved into the spec below.
  Handler handler = [tool = std::move(bu_tool_func), name](ExecContext& ctx,
                                                           const Json& params) -> Json {
    return browser::agent::run_to_completion(call_bu_tool(tool, name, ctx, params));
  };
  return ActionSpec{std::move(name), std::move(description), std::move(params_schema),
                    std::move(handler)};
}

}  // namespace gleanstack::actions
