/*
 * Asks the chat model for extraction rules for a page and returns them as JSON. generate() puts
 * the goal, a cut of the raw HTML, an optional digest of the DOM state and the hints into the
 * prompt, makes one call, then unfences and decodes the answer. Input of the wrong kind and errors
 * of the call reach the caller, while an answer that is not a usable rule map gives an empty rule
 * set.
 */
#include "gleanstack/parser/rule_drafter.h"

#include <utility>
#include <vector>

#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/llm/model_backend.h"

namespace gleanstack::parser {

namespace rule_drafter {

const std::string_view SYSTEM_ZH =
    R"PROMPT(你是一名“网页解析规则生成器”。给定“需求描述（要抽取的字段）”和“网页HTML片段/结构化页面摘要”，
请输出一份严格JSON，描述如何通过 CSS/XPath/正则 抽取这些字段，供解析器执行。
要求：
1) 仅输出JSON，不要任何解释/注释/Markdown围栏。
2) JSON结构：
{
  "fields": {
    "<字段名>": {
      "css": "<选择器>" | null,
      "xpath": "<表达式>" | null,
      "attr": "text" | "href" | "src" | "<任意属性名>",
      "multi": false | true
    },
    ...
  },
  "fallback": [
    {"regex": {"pattern":"...", "flags":"im", "group":1, "field":"<字段名>"}}
  ]
}
3) 如字段有多张图片可用 multi=true 返回列表；否则返回单值。
4) 尽量选择稳定、语义明确的选择器；当无法稳定定位时，可给出 XPath。
)PROMPT";

// generate() fills these fields by name. The two hints and the digest always get some text, a
// placeholder when they are missing, so no heading stands empty.
const std::string_view USER_TMPL_ZH = R"PROMPT(需求：
{what}

页面摘要（结构化简版）：
{dom_excerpt}

HTML 片段（截断）：
{html_snippet}

可选提示：
- 列表项选择器：{hint_selector}
- URL 需要包含：{require_substring}

请只输出上面规定的 JSON 结构。)PROMPT";

std::string _strip_fence(std::string_view s) {
  // The captured block may still end in a line feed, which generate() strips. Without a complete
  // pair of fences the text passes unchanged.
  static const Regex fence(R"(```(?:json)?\s*([\s\S]+?)```)");
  const auto m = fence.search(s);
  if (!m) return std::string(s);
  return m->str(1);
}

namespace {

// Thrown inside the digest when the state cannot be read; the digest is then empty.
struct Unreadable {};

std::string digest(const Json& dom_state, std::int64_t max_nodes) {
  std::vector<std::string> lines;
  // Written even when there are no nodes, so a digest that succeeds is never empty.
  lines.push_back("[DOM摘要] title=" + text_form(value_or(dom_state, "title", "")) +
                  " url=" + text_form(value_or(dom_state, "url", "")));
  const Json nodes = value_or(dom_state, "nodes", Json::array());
  if (!nodes.is_array()) {
    // An empty map or text walks as no nodes; anything else cannot be walked as nodes.
    const bool empty = (nodes.is_object() && nodes.empty()) ||
                       (nodes.is_string() && nodes.get_ref<const std::string&>().empty());
    if (!empty) throw Unreadable{};
  } else {
    std::int64_t written = 0;
    for (const Json& node : nodes) {
      // The limit counts lines written, not nodes visited: nodes without text are skipped and do
      // not use it up.
      if (written >= max_nodes) break;
      // One malformed node discards the whole digest, including the lines already built.
      if (!node.is_object()) throw Unreadable{};
      const Json text = value_or(node, "text", nullptr);
      if (truthy(text) && !text.is_string()) throw Unreadable{};
      const std::string stripped = truthy(text) ? strip(text.get<std::string>()) : std::string();
      if (stripped.empty()) continue;
      Json head = value_or(node, "selector", nullptr);
      // The selector names the node if there is one, otherwise the tag, otherwise nothing: {"tag":
      // "a", "text": " Buy "} gives "a: Buy", and without the tag ": Buy".
      if (!truthy(head)) head = value_or(node, "tag", nullptr);
      lines.push_back((truthy(head) ? text_form(head) : std::string()) + ": " + stripped);
      ++written;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

Json empty_rules() { return Json{{"fields", Json::object()}, {"fallback", Json::array()}}; }

}  // namespace

std::string _dom_excerpt_from_state(const Json& dom_state, std::int64_t max_nodes) {
  // A state that is not a map is an error of the caller and raises; bad contents inside a map are
  // caught below and give the empty text, which generate() replaces with its placeholder.
  require_map(dom_state, "dom_state");
  if (dom_state.empty()) return {};
  try {
    return digest(dom_state, max_nodes);
  } catch (const Unreadable&) {
    return {};
  }
}

}  // namespace rule_drafter

namespace {

config::ModelSettings default_settings() {
  return config::ModelSettings{.model_family = "text", .temperature = 0.0, .max_tokens = 1200};
}

}  // namespace

// cfg_ must be declared before backend_ in the class, because build_backend reads it here.
LlmRuleGenerator::LlmRuleGenerator(std::optional<config::ModelSettings> cfg,
                                   std::optional<llm::ModelServiceConfig> service)
    : cfg_(cfg ? std::move(*cfg) : default_settings()),
      backend_(llm::build_backend(cfg_, std::move(service))) {}

Json LlmRuleGenerator::generate(std::string_view html, std::string_view what,
                                const RuleHints& hints) const {
  const Json& dom = hints.dom_for_planning;
  // Null means that no DOM state was given. Any other kind but a map is refused before the prompt
  // is built and a call is spent.
  if (!dom.is_null() && !dom.is_object()) raise_kind_error("dom_for_planning", "dict", dom);

  const std::string snippet = cut_chars(html, 20000);
  const std::string excerpt = truthy(dom) ? rule_drafter::_dom_excerpt_from_state(dom) : "";
  const std::string prompt = format_named(
      rule_drafter::USER_TMPL_ZH,
      {{"what", what},
       {"dom_excerpt", excerpt.empty() ? "(未提供紧凑DOM，仅HTML截断)" : excerpt},
       {"html_snippet", snippet},
       {"hint_selector", hints.hint_selector.empty() ? "无" : hints.hint_selector},
       {"require_substring", hints.require_substring.empty() ? "无" : hints.require_substring}});
  const Json messages = Json::array({{{"role", "system"}, {"content", rule_drafter::SYSTEM_ZH}},
                                     {{"role", "user"}, {"content", prompt}}});
  const Json options = {{"temperature", cfg_.temperature},
                        {"max_tokens", cfg_.max_tokens},
                        {"top_p", cfg_.top_p},
                        {"presence_penalty", cfg_.presence_penalty},
                        {"frequency_penalty", cfg_.frequency_penalty}};
  const Json reply = backend_->chat(messages, options);

  // A chat-completion answer gives its first message's content, which must be a text; any
  // other reply is read as its text form.
  std::string text;
  const Json* message = llm::first_choice_message(reply);
  if (message != nullptr && message->contains("content")) {
    text = require_text((*message)["content"], "s");
  } else {
    text = reply.is_string() ? reply.get<std::string>() : text_form(reply);
  }
  // Fence first, then whitespace, as the fenced text can carry a trailing line feed.
  text = strip(rule_drafter::_strip_fence(text));

  const std::optional<Json> decoded = try_parse_json(text);
  // Only the presence of "fields" is checked, not its shape. {"fields": {}} goes back as it is,
  // without "fallback", so a caller cannot count on that key; {"fallback": []} is replaced by the
  // empty rules.
  if (decoded && decoded->is_object() && decoded->contains("fields")) return *decoded;
  return rule_drafter::empty_rules();
}

}  // namespace gleanstack::parser
