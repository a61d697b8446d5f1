// The agent loop: the conversation with the model, turn by turn.
#include <string>
#include <utility>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/context.h"
#include "gleanstack/llm/orchestrator.h"
#include "gleanstack/llm/orchestrator_internal.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::llm {
namespace {

using detail::chat_message;
using detail::first_entries;
using detail::get_or;

constexpr std::size_t kPatternsShown = 10;
constexpr std::size_t kExampleTextsShown = 2;
// Counts nodes before those without text are dropped: if 45 of the first 60 have no text, the
// digest has 15 lines below its header.
constexpr std::size_t kNodesDigested = 60;
constexpr std::size_t kNodeTextChars = 80;
constexpr std::size_t kDataAttrsShown = 2;
constexpr std::size_t kClassNamesShown = 2;
constexpr std::int64_t kDefaultPageLimit = 5;
constexpr std::int64_t kDefaultItemLimit = 100;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Texts only: joining anything else is an error.
std::string join_texts(const std::vector<Json>& parts, std::string_view separator) {
  std::vector<std::string> texts;
  for (const Json& part : parts) {
    // Every earlier part has been pushed by now, so the size of `texts` is the index of the bad
    // one: ["a", 3] fails at item 1.
    if (!part.is_string()) {
      throw TypeError("sequence item " + std::to_string(texts.size()) +
                      ": expected str instance, " + type_name(part) + " found");
    }
    texts.push_back(part.get<std::string>());
  }
  return join(texts, separator);
}

// The frequent selector patterns of the light DOM; empty when there are none.
std::string pattern_block(const Json& dom_state) {
  const Json patterns = get_or(dom_state, "repeated_patterns", Json::array());
  // Returns before the header is added, so the caller sees an empty block and sends no message for
  // it.
  if (!truthy(patterns)) return "";
  std::vector<std::string> lines = {"[高频选择器模式 - 优先使用这些作为 item_selector 候选]"};
  std::size_t number = 0;
  for (const Json& pattern : first_entries(patterns, kPatternsShown)) {
    ++number;
    const Json examples = get_or(pattern, "example_texts", Json::array());
    // A pattern with selector ".card", count 12 and example texts A, B and C becomes "1. .card
    // (count=12) 样本: A | B".
    lines.push_back(std::to_string(number) + ". " + text_form(get_or(pattern, "selector", "")) +
                    " (count=" + text_form(get_or(pattern, "count", 0)) +
                    ") 样本: " + join_texts(first_entries(examples, kExampleTextsShown), " | "));
  }
  return join(lines, "\n");
}

// The text of a node, trimmed; a missing or falsy text is empty.
std::string node_text(const Json& node) {
  const Json text = get_or(node, "text", nullptr);
  // Runs before the kind check, so null, an empty text or 0 reads as no text, while a number such
  // as 5 throws and ends the whole digest.
  if (!truthy(text)) return "";
  if (!text.is_string()) {
    throw AttributeError("'" + type_name(text) + "' object has no attribute 'strip'");
  }
  return strip(text.get_ref<const std::string&>());
}

// One line per node with text among the first nodes of the light DOM, under a header.
std::string node_digest(const Json& dom_state) {
  const std::vector<Json> nodes =
      first_entries(get_or(dom_state, "nodes", Json::array()), kNodesDigested);
  std::vector<std::string> lines = {
      "[DOM节点摘要] title=" + text_form(get_or(dom_state, "title", "")) +
      " url=" + text_form(get_or(dom_state, "url", ""))};
  for (const Json& node : nodes) {
    const std::string tag = text_form(get_or(node, "tag", ""));
    const Json attrs = get_or(node, "attrs", Json::object());
    const std::string text = node_text(node);
    // Stands before the check of `attrs`, so a node without text is skipped whatever its
    // attributes are.
    if (text.empty()) continue;
    if (!attrs.is_object()) {
      throw AttributeError("'" + type_name(attrs) + "' object has no attribute 'items'");
    }
    std::vector<std::string> data_attrs;
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
      if (it.key().starts_with("data-")) data_attrs.push_back(it.key() + "=" + text_form(*it));
    }
    const std::string shown = cut_chars(text, kNodeTextChars);
    if (!data_attrs.empty()) {
      // The minimum only lets the list shrink: a bare resize to 2 would add an empty entry to a
      // list of one and leave a stray space in the brackets.
      data_attrs.resize(std::min(data_attrs.size(), kDataAttrsShown));
      // Data attributes take the place of class names: a div with data-id 7 and the text "Buy"
      // gives "div[data-id=7]: Buy".
      lines.push_back(tag + "[" + join(data_attrs, " ") + "]: " + shown);
      continue;
    }
    // Reached only without data attributes. A class list of card, big and wide gives
    // "div.card.big: Buy"; with no classes the line is "div: Buy".
    const std::string classes =
        join_texts(first_entries(value_or(attrs, "class", Json::array()), kClassNamesShown), ".");
    lines.push_back(classes.empty() ? tag + ": " + shown : tag + "." + classes + ": " + shown);
  }
  return join(lines, "\n");
}

// Content and tool calls of a chat reply: those of a whole service answer's first message
// (so that an answer without text is no text), a map's "content" and "tool_calls", else the
// reply's text form without tool calls.
std::pair<Json, Json> read_reply(const Json& reply) {
  const std::optional<Json> message = detail::answer_message(reply);
  // A whole service answer is tried first, because it may be a map itself and its message lies
  // deeper; only then is the reply map read directly.
  const Json* map = message ? &*message : reply.is_object() ? &reply : nullptr;
  if (map != nullptr) {
    Json calls = value_or(*map, "tool_calls", nullptr);
    // Null or empty calls become an empty list, so the loop needs a single truthiness test to tell
    // whether tools were called.
    return {value_or(*map, "content", nullptr), truthy(calls) ? std::move(calls) : Json::array()};
  }
  return {Json(text_form(reply)), Json::array()};
}

crawler::AgentRunResult finish(Json data, std::optional<PlanConfig> plan = std::nullopt) {
  return crawler::AgentRunResult{.data = std::move(data), .plan_config = std::move(plan)};
}

}  // namespace

// Sets up one conversation and sends it again, longer, on each turn. A reply with tool calls runs
// them and goes to the next turn. A reply without them ends the run in execution mode; in planning
// mode it ends the run if it holds a plan or comes too late, and otherwise earns a reminder.
crawler::AgentRunResult Orchestrator::run_agent_with_tool_calls(const std::string& goal,
                                                                const crawler::CrawlerContext& ctx,
                                                                const Json& page_summary_arg,
                                                                bool planning_mode) {
  if (!page_summary_arg.is_null() && !page_summary_arg.is_object()) {
    raise_kind_error("page_summary", "dict or None", page_summary_arg);
  }
  const auto& log = logging::get_logger();
  log.info("[Agent-Tools] Start: goal=" + goal +
           ", planning_mode=" + (planning_mode ? "True" : "False"));
  // `ctx` is a CrawlerContext by its type: the loop reads its fetcher and executor.

  const Json page_summary = truthy(page_summary_arg) ? page_summary_arg : Json::object();
  // Null or empty limits become an empty map, so each limit falls back on its own: {"page_limit":
  // 3} gives 3 pages and 100 items. No try block surrounds these reads, so an error from them ends
  // the run before the first chat call.
  Json limits = value_or(page_summary, "limits", nullptr);
  if (!truthy(limits)) limits = Json::object();
  const std::int64_t page_limit = to_int(get_or(limits, "page_limit", kDefaultPageLimit));
  const std::int64_t item_limit = to_int(get_or(limits, "item_limit", kDefaultItemLimit));

  Json tools = Json::array();
  try {
    // A missing registry or a failed export is logged, and the run goes on with an empty tool
    // list.
    tools = require_registry("to_openai_tools").to_openai_tools();
  } catch (const std::exception& e) {
    log.error(std::string("[Agent-Tools] 导出 tools 失败: ") + e.what());
    tools = Json::array();
  }

  const Json dom_state = value_or(page_summary, "dom_for_planning", Json::object());
  std::string patterns;
  std::string digest;
  if (dom_state.is_object()) {
    try {
      // The patterns are stored before the digest is built, so a bad node costs only the digest
      // and the patterns are still sent.
      patterns = pattern_block(dom_state);
      digest = node_digest(dom_state);
    } catch (const std::exception& e) {
      log.warning(std::string("[Agent-Tools] DOM 摘要生成失败: ") + e.what());
    }
  }

  const std::string system_prompt = planning_mode
                                        ? _build_planning_mode_prompt(page_limit, item_limit)
                                        : _build_execution_mode_prompt(page_limit, item_limit);
  Json messages = Json::array();
  messages.push_back(chat_message("system", system_prompt));
  messages.push_back(chat_message("user", "目标(goal): " + goal));
  messages.push_back(chat_message("user", "采集限制: page_limit=" + std::to_string(page_limit) +
                                              ", item_limit=" + std::to_string(item_limit)));
  if (!patterns.empty()) messages.push_back(chat_message("user", patterns));
  if (!digest.empty()) messages.push_back(chat_message("user", digest));

  // One pad and one observation list serve the whole run: execute_tool_calls receives both on each
  // turn that calls tools, and the planning reminder reads them.
  auto scratchpad = std::make_shared<Json>(Json::object());
  Json observations = Json::array();
  std::optional<PlanConfig> final_plan_config;

  for (int turn = 1; turn <= kAgentMaxTurns; ++turn) {
    log.info("[Agent-Tools] Turn " + std::to_string(turn));
    // Starts at turn 2, since no tool can have been called before the first reply.
    if (planning_mode && turn >= 2) {
      messages.push_back(chat_message(
          "user",
          _build_progress_message_planning(*scratchpad, observations, page_limit, item_limit)));
    }

    // Rebuilt on each turn from the settings, which are held by pointer, so a change to them
    // during a run reaches the next request.
    Json options = Json::object();
    options["tools"] = tools;
    options["tool_choice"] = "auto";
    options["temperature"] = cfg().temperature;
    options["max_tokens"] = cfg().max_tokens;
    options["top_p"] = cfg().top_p;
    const Json reply = backend_->chat(messages, options);
    auto [content, tool_calls] = read_reply(reply);

    if (truthy(content)) {
      log.info("[Agent-Tools] Assistant response:\n" + text_form(content));
      messages.push_back(chat_message("assistant", content));
      // Text that comes with tool calls is not searched for a plan; the calls run first and the
      // model goes on from their results.
      if (planning_mode && !truthy(tool_calls)) {
        try {
          if (std::optional<PlanConfig> plan = _extract_plan_config_from_json(content)) {
            // Stored before the steps that may still throw. If one does, the handler below lets
            // the loop go on, and the timeout result can carry this plan.
            final_plan_config = plan;
            log.info("[Agent-Tools] Extracted plan_config: " + text_form(plan->strategy_type));
            Json data = Json::object();
            data["plan_config"] = plan->to_dict();
            // Copied, not moved: should a later step in this block throw, the following turns
            // still need the observations and the pad.
            data["observations"] = observations;
            data["scratchpad"] = *scratchpad;
            return finish(std::move(data), std::move(plan));
          }
        } catch (const std::exception& e) {
          // Not fatal: control falls through to the branch for replies without tool calls, which
          // gives up or reminds the model.
          log.debug(std::string("[Agent-Tools] 提取 plan_config 失败: ") + e.what());
        }
      }
    }

    if (!truthy(tool_calls)) {
      // With the limit at 12, a turn without tools and without a plan gets the reminder up to turn
      // 12 and ends the run from turn 13 on.
      if (planning_mode && turn > kPlanningGiveUpAfterTurn) {
        log.warning("[Agent-Tools] Planning mode: max turns reached without JSON output");
        Json data = Json::object();
        data["plan_config"] = nullptr;
        data["observations"] = std::move(observations);
        data["error"] = "无法生成有效的 plan_config";
        return finish(std::move(data));
      }
      if (planning_mode) {
        messages.push_back(
            chat_message("user",
                         "[系统提醒] 本轮无工具调用，且未输出 JSON plan_config。\n"
                         "请继续诊断，或当诊断充分时，输出最终的 JSON plan_config。"));
        // The reminder uses up a turn, as the loop counter still advances.
        continue;
      }
      Json data = Json::object();
      // `content` may be null or empty here; the run ends all the same and the message carries
      // that value.
      data["final"] = Json{{"message", content}};
      data["observations"] = std::move(observations);
      data["scratchpad"] = *scratchpad;
      return finish(std::move(data));
    }

    // Adds the tool results to `messages`, which is how the next chat call gets to see them.
    execute_tool_calls(tool_calls, ctx, scratchpad, observations, messages);
  }

  // Reached only when the last turn called tools, since a last turn without them has returned
  // above in both modes.
  log.warning("[Agent-Tools] Max turns reached");
  Json data = Json::object();
  if (planning_mode) {
    // The map has to be made before the return below moves the plan out.
    data["plan_config"] = final_plan_config ? final_plan_config->to_dict() : Json(nullptr);
    data["observations"] = std::move(observations);
    data["timeout"] = true;
    return finish(std::move(data), std::move(final_plan_config));
  }
  data["final"] = Json::object();
  data["observations"] = std::move(observations);
  data["timeout"] = true;
  data["scratchpad"] = *scratchpad;
  return finish(std::move(data));
}

}  // namespace gleanstack::llm
