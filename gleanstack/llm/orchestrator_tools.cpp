// Running the tool calls of one agent turn and recording what they did.
#include <set>
#include <string>

#include "gleanstack/actions/executor.h"
#include "gleanstack/browser/base.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/context.h"
#include "gleanstack/llm/orchestrator.h"
#include "gleanstack/llm/orchestrator_internal.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::llm {
namespace {

using detail::get_or;
using detail::mask_secrets;

// A text form for the "params" field of log records: braces become parentheses.
std::string brace_free(std::string text) {
  // Replacing byte by byte does not damage UTF-8 text, because braces are ASCII and never occur
  // inside a multi-byte character. The parameter is a copy, so the caller's text keeps its braces.
  for (char& c : text) {
    if (c == '{') c = '(';
    if (c == '}') c = ')';
  }
  return text;
}

std::string join_blank(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

// Null or empty parameters give an empty summary; only a non-empty value that is not a map gives
// "params_unavailable".
std::string params_summary(const Json& params) {
  const Json map = truthy(params) ? params : Json::object();
  if (!map.is_object()) return "params_unavailable";
  std::vector<std::string> parts;
  for (auto it = map.begin(); it != map.end(); ++it) {
    parts.push_back(it.key() + "=" + brace_free(text_form(*it)));
  }
  return join_blank(parts);
}

// For a map, only the listed status keys are shown, which keeps bulky content under other keys out
// of the summary; a map with none of them gives an empty string.
std::string result_summary(const Json& result) {
  static const std::set<std::string, std::less<>> kShown = {
      "ok",      "extracted", "count",          "used",
      "clicked", "scrolled",  "stopped_reason", "matched_selector",
      "as"};
  if (!result.is_object()) return text_form(result);
  std::vector<std::string> parts;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (kShown.count(it.key()) != 0) parts.push_back(it.key() + "=" + brace_free(text_form(*it)));
  }
  return join_blank(parts);
}

std::string report_summary(const Json& entry) {
  if (!entry.is_object()) return "report_unavailable";
  std::vector<std::string> parts;
  for (const char* key : {"ok", "cost_ms", "tool", "name"}) {
    parts.push_back(std::string(key) + "=" + brace_free(text_form(value_or(entry, key, nullptr))));
  }
  return join_blank(parts);
}

// The step of one tool call: {"name", "params"}.
Json read_tool_call(const Json& call) {
  Json name = nullptr;
  Json arguments = nullptr;
  if (call.is_object()) {
    // A call without "function" still becomes a step, with a null name and empty parameters, and
    // fails later when it is looked up by name. A "function" that is not a map throws, and the
    // caller records that as a parse error.
    const Json function = value_or(call, "function", Json::object());
    name = get_or(function, "name", nullptr);
    arguments = get_or(function, "arguments", nullptr);
  }  // a call of any other shape has neither a name nor arguments
  // Arguments may come as JSON text or already decoded. Text that cannot be parsed becomes an
  // empty map, so the tool is still called, but without parameters.
  if (arguments.is_string()) {
    std::optional<Json> decoded = try_parse_json(arguments.get_ref<const std::string&>());
    arguments = decoded ? std::move(*decoded) : Json::object();
  }
  Json step = Json::object();
  step["name"] = std::move(name);
  step["params"] = truthy(arguments) ? std::move(arguments) : Json::object();
  return step;
}

// One tool result as the model is shown it: its text form, cut after kToolResultChars
// characters with the cut marked, so that no page can swell the conversation.
std::string echoed_result(const Json& record) {
  std::string text = text_form(record);
  // The full length is measured before cutting because the marker reports it. The marker is added
  // on top of the limit, so a cut result is somewhat longer than `kToolResultChars`.
  const std::size_t chars = char_count(text);
  if (chars <= kToolResultChars) return text;
  return cut_chars(text, kToolResultChars) +
         " ...[tool result cut: " + std::to_string(kToolResultChars) + " of " +
         std::to_string(chars) + " characters shown]";
}

// The returned reference comes from the registry, which must outlive its use. A name that is not
// text, such as the null of a malformed call, gets the KeyError here.
const actions::ActionSpec& spec_named(const actions::ActionRegistry& registry, const Json& name) {
  if (!name.is_string()) throw KeyError("Action not found: " + text_form(name));
  return registry.get(name.get<std::string>());
}

}  // namespace

// Works in three phases: read the calls, run them, then publish. Results gather in `turn` first,
// so that the message to the model holds this turn's records and not the older observations.
void Orchestrator::execute_tool_calls(const Json& tool_calls, const crawler::CrawlerContext& ctx,
                                      const std::shared_ptr<Json>& scratchpad, Json& observations,
                                      Json& messages) const {
  const auto& log = logging::get_logger();
  Json steps = Json::array();
  // A `tool_calls` value that cannot be walked throws out of the function, but one unreadable call
  // costs only itself. Its error goes straight to `observations` and is not part of the message
  // echoed to the model.
  for (const Json& call : detail::sequence_entries(tool_calls)) {
    try {
      steps.push_back(read_tool_call(call));
    } catch (const std::exception& e) {
      observations.push_back(Json{{"error", std::string("parse_tool_call: ") + e.what()}});
    }
  }

  Json turn = Json::array();
  if (!steps.empty()) {
    try {
      actions::ExecContext exec_ctx{.browser = ctx.fetcher ? ctx.fetcher->browser() : nullptr,
                                    .fetcher = ctx.fetcher,
                                    .scratchpad_ref = scratchpad};
      if (const std::shared_ptr<actions::ActionExecutor>& executor = ctx.executor) {
        // The executor receives all steps in one call, so if it throws, the batch gets a single
        // error record. If it returns nothing, no record and no message are added.
        Json reports = executor->execute(steps, exec_ctx);
        if (!truthy(reports)) reports = Json::array();
        for (const Json& entry : detail::sequence_entries(reports)) {
          const std::string summary = report_summary(entry);
          const Json name = get_or(entry, "name", nullptr);
          log.bind(summary).info("[Agent-Tools] Tool report: " + text_form(name));
          Json record = Json::object();
          record["tool"] = name;
          // A report that does not state its outcome counts as successful.
          record["ok"] = value_or(entry, "ok", true);
          record["cost_ms"] = value_or(entry, "cost_ms", nullptr);
          // Masking happens before the result is stored, so the log line, the observations and the
          // echoed message all draw on the masked copy.
          record["result"] = mask_secrets(value_or(entry, "result", nullptr));
          record["error"] = value_or(entry, "error", nullptr);
          turn.push_back(std::move(record));
          // `record` has been moved from by now, so the result is read back from the end of
          // `turn`.
          log.info("[Agent-Tools] Tool result: " + text_form(name) + " -> " +
                   text_form(turn.back()["result"]));
        }
      } else {
        log.warning("[Agent-Tools] No executor found in context, invoking handlers directly");
        for (const Json& step : steps) {
          const Json& name = step["name"];
          // Each step has its own handler here, so a failing tool leaves an error record and the
          // following steps still run.
          try {
            const Json& params = step["params"];
            // Only the logged copy of the parameters is masked; the handler below receives the
            // real values, which it needs to work.
            log.bind(params_summary(mask_secrets(params)))
                .info("[Agent-Tools] Tool start: " + text_form(name));
            const actions::ActionSpec& spec = spec_named(require_registry("get"), name);
            const Json result = mask_secrets(spec.handler(exec_ctx, params));
            log.bind(result_summary(result)).info("[Agent-Tools] Tool done: " + text_form(name));
            Json record = Json::object();
            record["tool"] = name;
            record["result"] = result;
            turn.push_back(std::move(record));
            log.info("[Agent-Tools] Tool result: " + text_form(name) + " -> " + text_form(result));
          } catch (const std::exception& e) {
            log.error("[Agent-Tools] Tool error: " + text_form(name) + " -> " + e.what());
            Json record = Json::object();
            record["tool"] = name;
            record["error"] = e.what();
            turn.push_back(std::move(record));
          }
        }
      }
    } catch (const std::exception& e) {
      log.error(std::string("[Agent-Tools] 执行失败: ") + e.what());
      // Records added before the failure stay in `turn`, and this error follows them.
      turn.push_back(Json{{"error", e.what()}});
    }
  }

  // Observations keep each result at full length; only the text echoed to the model below is cut.
  for (const Json& record : turn) observations.push_back(record);
  if (!turn.empty()) {
    std::string echoed = "[Tool Results] [";
    for (std::size_t i = 0; i < turn.size(); ++i) {
      if (i > 0) echoed += ", ";
      // Each record is cut separately, so one huge result cannot push out the others: two records
      // read "[Tool Results] [first, second]" in one user message.
      echoed += echoed_result(turn[i]);
    }
    messages.push_back(detail::chat_message("user", echoed + "]"));
  }
}

}  // namespace gleanstack::llm
