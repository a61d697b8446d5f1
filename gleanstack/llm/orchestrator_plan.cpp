// One-call planning: one model answer read as a list of steps.
#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/llm/orchestrator.h"
#include "gleanstack/llm/orchestrator_internal.h"
#include "gleanstack/llm/prompts.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::llm {
namespace {

// Plans a page in one model call and derives crawl schemas from the steps that come back. The page
// summary supplies an HTML snippet and, when present, a DOM digest; both go into the user prompt,
// while the system prompt is rendered from the registry's actions. The reply is reduced to its
// text, parsed into steps and returned as a step dict. The schemas are written after parsing
// succeeds, so a failure before that leaves the previous `last_list_schema` and
// `last_detail_schema` in place.
constexpr std::size_t kSnippetChars = 1000;
// This limits the nodes walked, not the lines produced: of 80 nodes with 30 blank ones, the digest
// shows 50.
constexpr std::size_t kDigestNodes = 80;

// The first of "sample_html" and "html" that is there and not empty, cut to its first
// characters.
std::string html_snippet(const Json& page_summary) {
  Json html = value_or(page_summary, "sample_html", nullptr);
  if (!truthy(html)) html = value_or(page_summary, "html", nullptr);
  if (!truthy(html)) return "";
  // This check follows the truthiness tests, so an empty non-text value counts as absent, while a
  // non-empty one throws. `plan` does not catch that, so the model is never called.
  if (!html.is_string()) throw TypeError("'" + type_name(html) + "' object is not subscriptable");
  return cut_chars(html.get_ref<const std::string&>(), kSnippetChars);
}

// "[DOM摘要] title=... url=..." and "selector: text" for the nodes with text among the first.
std::string dom_digest(const Json& dom) {
  const std::vector<Json> nodes =
      detail::first_entries(detail::get_or(dom, "nodes", Json::array()), kDigestNodes);
  std::string out = "[DOM摘要] title=" + text_form(detail::get_or(dom, "title", "")) +
                    " url=" + text_form(detail::get_or(dom, "url", ""));
  for (const Json& node : nodes) {
    // `get_or` also serves as the shape check: a node that is not a map throws here, before the
    // lookups below depend on it.
    const Json tag = detail::get_or(node, "tag", nullptr);
    const Json text = value_or(node, "text", "");
    if (!text.is_string()) {
      throw AttributeError("'" + type_name(text) + "' object has no attribute 'strip'");
    }
    const std::string trimmed = strip(text.get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    // The `contains` test is required because `[]` on a const Json must not be given an absent
    // key. A `selector` that is present wins even if it is null; the tag stands in only when the
    // key is missing.
    const Json selector = node.contains("selector") ? node["selector"] : tag;
    out += "\n" + text_form(selector) + ": " + trimmed;
  }
  return out;
}

// The reply's text: the first choice's message content of a service answer (null when it has
// none), else the reply itself when it is a text, else its text form.
Json reply_content(const Json& reply) {
  if (const std::optional<Json> message = detail::answer_message(reply)) {
    return value_or(*message, "content", nullptr);
  }
  return text_form(reply);
}

bool empty_value(const Json& value) { return !truthy(value); }

}  // namespace

Json Orchestrator::plan(const Json& page_summary, const std::string& what) {
  require_map(page_summary, "page_summary");
  const auto& log = logging::get_logger();
  log.info("[Orchestrator] Generating plan using LLM...");
  const std::vector<actions::ActionSpec>& specs = require_registry("list").list();
  const std::string system_prompt =
      render_system_prompt_dynamic_zh(specs, opts_->extra_system_note);
  const std::string snippet = html_snippet(page_summary);

  std::string digest;
  const Json dom = value_or(page_summary, "dom_for_planning", nullptr);
  if (truthy(dom)) {
    // The digest is optional help for the model: one malformed node discards the whole digest, but
    // planning continues with the snippet alone.
    try {
      digest = dom_digest(dom);
    } catch (const std::exception& e) {
      log.error(std::string("[Orchestrator] Failed to build DOM summary: ") + e.what());
      digest.clear();
    }
  }

  const std::string user_prompt = render_planner_user_prompt_zh({
      .what = what,
      .html_snippet = snippet,
      .dom_excerpt = digest,
      .hint_selector = opts_->hint_selector,
      .require_substring = opts_->require_substring,
  });
  Json messages = Json::array();
  messages.push_back(detail::chat_message("system", system_prompt));
  messages.push_back(detail::chat_message("user", user_prompt));

  Json options = Json::object();
  options["temperature"] = cfg().temperature;
  options["max_tokens"] = cfg().max_tokens;
  options["top_p"] = cfg().top_p;
  options["presence_penalty"] = cfg().presence_penalty;
  options["frequency_penalty"] = cfg().frequency_penalty;
  const Json reply = backend_->chat(messages, options);
  const Json text = reply_content(reply);
  // Logging comes before parsing, so the raw answer is on record even if `parse_plan` throws.
  log.info("[Orchestrator] Raw plan response:\n" + text_form(text));

  const Plan steps = parse_plan(text);
  _infer_schemas_from_steps(steps);
  return plan_to_steps_dict(steps);
}

// The first non-empty value wins in step order, and both step kinds compete for the selector:
// `op_click_each` with "li" followed by `op_collect_links` with ".row" yields "li".
void Orchestrator::_infer_schemas_from_steps(const Plan& plan) {
  Json list_selector = nullptr;
  Json require_substring = nullptr;
  for (const PlanStep& step : plan.steps) {
    auto param = [&](const char* key) { return detail::get_or(step.params, key, nullptr); };
    if (step.name == "op_collect_links") {
      if (empty_value(list_selector)) list_selector = param("list_selector");
      if (empty_value(require_substring)) require_substring = param("require_substring");
    } else if (step.name == "op_click_each") {
      if (empty_value(list_selector)) list_selector = param("item_selector");
    }
  }
  Json list_schema = Json::object();
  // A plan that names no selector falls back to every link, giving {"item_selector": "a"};
  // `require_substring` is then left out rather than stored as null.
  list_schema["item_selector"] = empty_value(list_selector) ? Json("a") : list_selector;
  if (!empty_value(require_substring)) list_schema["require_substring"] = require_substring;
  // Both schemas are replaced outright, so nothing from an earlier plan is merged in. The detail
  // schema starts with an empty field map whatever the steps contain.
  last_list_schema = std::move(list_schema);
  last_detail_schema = Json{{"fields", Json::object()}};
}

}  // namespace gleanstack::llm
