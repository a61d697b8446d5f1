// Turns a tool of an agent browser session library into an operation: the tool is called with
// the raw session of the context's browser and the step's parameters, so it acts on the same
// browser as the rest of the crawl.
#pragma once

#include <string>

#include "gleanstack/actions/base.h"
#include "gleanstack/browser/agent_session.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// Calls `tool` with the raw session of ctx.browser and `params`, and hands back its answer
// un-run (a pending answer is the caller's to run). TypeError when `params` is not a map or
// holds "session" (the tool is then not called); RuntimeError "AgenticWebDriver not started or
// raw session missing" when the browser has no session. `name` names the tool in errors.
browser::agent::Later<Json> call_bu_tool(const browser::agent::Tool& tool, const std::string& name,
                                         ExecContext& ctx, const Json& params);

// The operation {name, description, params_schema, handler} of a library tool. The handler
// does what call_bu_tool does and answers the tool's result unchanged, a pending one once run
// to completion on the caller's thread (operation handlers answer plain data). TypeError when
// `params_schema` is not a map.
ActionSpec wrap_bu_tool(browser::agent::Tool bu_tool_func, std::string name,
                        std::string description, Json params_schema);

}  // namespace gleanstack::actions
