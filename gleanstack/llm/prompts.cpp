/*
 * Builds the Chinese system and user prompts of the planner by plain string concatenation, without
 * shared state. The system prompt lists the exposed operations with their parameters and fixes the
 * answer form, which is the one parse_plan reads. The user prompt puts the goal first and then
 * adds a section for each part that is not empty.
 */
#include "gleanstack/llm/prompts.h"

namespace gleanstack::llm {
namespace {

// One line per parameter: "    - name (type, 可选): comment".
std::string parameter_lines(const Json& schema) {
  std::string out;
  for (const actions::ParamInfo& p : actions::parse_params_schema(schema)) {
    // An optional parameter "url" of type "string" without a comment becomes "    - url (string,
    // 可选)"; an empty type is shown as "any".
    out += "    - " + p.name + " (" + (p.type.empty() ? std::string("any") : p.type);
    if (p.optional) out += ", 可选";
    out += ")";
    if (!p.comment.empty()) out += ": " + p.comment;
    out += "\n";
  }
  return out;
}

}  // namespace

std::string render_system_prompt_dynamic_zh(const std::vector<actions::ActionSpec>& specs,
                                            const std::string& extra_system_note) {
  std::string out =
      "你是网页采集规划器。请根据用户目标、页面 HTML 片段和 DOM 摘要，从下列可用操作中选择并"
      "编排一个按顺序执行的步骤计划。\n"
      "\n"
      "【可用操作】\n";
  for (const actions::ActionSpec& spec : specs) {
    // A hidden operation must not appear at all, since the output rules below allow the model any
    // name listed here.
    if (!spec.expose_to_llm) continue;
    out += "- " + spec.name + "：" + spec.description + "\n";
    const std::string params = parameter_lines(spec.params_schema);
    if (params.empty()) {
      out += "  参数：无\n";
    } else {
      out += "  参数：\n" + params;
    }
  }
  out +=
      "\n"
      "【输出要求】\n"
      "- 只输出一个 JSON 对象，不要输出任何解释文字；\n"
      "- 格式：{\"steps\": [{\"name\": \"操作名\", \"params\": {参数}}]}；\n"
      "- 每个步骤的 name 必须是上面列出的操作名之一，params 只使用该操作的参数；\n"
      "- 步骤按执行顺序排列。\n";
  if (!extra_system_note.empty()) {
    out += "\n【额外约束】\n" + extra_system_note + "\n";
  }
  return out;
}

std::string render_planner_user_prompt_zh(const PlannerUserPrompt& prompt) {
  std::string out = "【采集目标】\n" + prompt.what + "\n";
  if (!prompt.hint_selector.empty()) {
    out += "\n【条目选择器提示】\n" + prompt.hint_selector + "\n";
  }
  if (!prompt.require_substring.empty()) {
    out += "\n【链接需包含】\n" + prompt.require_substring + "\n";
  }
  if (!prompt.html_snippet.empty()) {
    out += "\n【页面 HTML 片段】\n" + prompt.html_snippet + "\n";
  }
  // Unlike the other parts, the digest goes in without a heading, so any title has to be part of
  // the text itself.
  if (!prompt.dom_excerpt.empty()) {
    out += "\n" + prompt.dom_excerpt + "\n";
  }
  out += "\n请输出步骤计划 JSON：{\"steps\": [...]}。";
  return out;
}

}  // namespace gleanstack::llm
