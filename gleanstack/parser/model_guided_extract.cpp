/*
 * Turns each page into one chat request and the replies into a single list of records. parse()
 * fills the user prompt from the goal, the schema lines, the page's url and its cleaned HTML,
 * sends it with the system prompt, then unfences and decodes the answer. When the answer does not
 * decode as a whole, _fallback_json_array tries the bracketed part. Each map goes through the
 * schema and the optional hook, and de-duplication runs last, over the records of all pages
 * together.
 */
#include "gleanstack/parser/model_guided_extract.h"

#include <unordered_set>
#include <utility>

#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/llm/model_backend.h"
#include "gleanstack/utils/html.h"

namespace gleanstack::parser {

namespace model_guided_extract {

const std::string_view SYSTEM_ZH = R"PROMPT(你是一个结构化抽取器。给定“需求描述”和“网页 HTML 摘要”，
请返回符合字段 Schema 的 JSON 数组，每个元素是一条记录。严格要求：
1) 仅输出 JSON（不含任何解释、注释、Markdown 围栏）。
2) 字段名必须与 Schema 一致，缺失字段可置空字符串或空列表。
3) URL 字段请返回绝对地址；图片字段返回图片直链（若可用）。
)PROMPT";

// The names in single braces are the keys parse() gives to format_named, so renaming one means
// changing both places.
const std::string_view USER_TEMPLATE_ZH = R"PROMPT(需求：
{what}

字段 Schema（字段名: 类型）：
{schema_spec}

页面来源：{url}
HTML 摘要（截断）：
{html_snippet}

请仅输出 JSON 数组，例如：
[{{"sku":"...", "title":"...", "img":"..."}}]
)PROMPT";

std::string _schema_to_text(const Schema& schema) {
  std::string out;
  for (const auto& [name, spec] : schema.fields()) {
    // The separator goes before every line but the first, so the text has no trailing line feed,
    // and a schema without fields gives the empty text.
    if (!out.empty()) out.push_back('\n');
    out += "- " + name + ": " + spec.ftype + "（" + (spec.required ? "必填" : "可选") + "）";
  }
  return out;
}

std::string _strip_code_fence(std::string_view s) {
  // Compiled once, on the first call. The lazy +? stops at the first closing fence; a greedy one
  // would run through to the last fence and join separate blocks. [\s\S] is used because the match
  // must cross line feeds. For "```json\n[1]\n```" group 1 is "[1]\n": the leading line feed goes,
  // the trailing one stays for the caller to strip. An unclosed fence does not match.
  static const Regex fence(R"(```(?:json)?\s*([\s\S]+?)```)");
  const auto m = fence.search(s);
  if (!m) return std::string(s);
  return m->str(1);
}

}  // namespace model_guided_extract

namespace {

config::ModelSettings default_settings() {
  return config::ModelSettings{.model_family = "text", .temperature = 0.0, .max_tokens = 1200};
}

// A page's "html" or "url": the empty text when the page or the value is unset.
std::string page_value(const Json& page, const char* key) {
  // Tested before the kind check, so a null page counts as one without url or html instead of
  // raising.
  if (!truthy(page)) return {};
  if (!page.is_object()) raise_kind_error("page", "dict", page);
  const Json value = value_or(page, key, nullptr);
  if (!truthy(value)) return {};
  if (value.is_string()) return value.get<std::string>();
  // Only "html" has to be a text; a "url" of another kind is written out with text_form.
  if (std::string_view(key) == "html") raise_kind_error("html", "str", value);
  return text_form(value);
}

// The text of a reply: a chat-completion answer's first message content, which must be a text;
// any other reply as its text form.
std::string reply_text(const Json& reply) {
  const std::optional<Json> message = llm::reply_message(reply);
  if (message && message->contains("content")) {
    return require_text((*message)["content"], "content");
  }
  return reply.is_string() ? reply.get<std::string>() : text_form(reply);
}

}  // namespace

// Members are initialised in the order the class declares them, so cfg_ is ready when
// build_backend reads it. Moving backend_ above cfg_ in the class would break this.
ModelGuidedExtractParser::ModelGuidedExtractParser(std::optional<config::ModelSettings> llm_cfg,
                                                   std::shared_ptr<ParseOptions> options,
                                                   std::optional<llm::ModelServiceConfig> service)
    : cfg_(llm_cfg ? std::move(*llm_cfg) : default_settings()),
      backend_(llm::build_backend(cfg_, std::move(service))),
      options_(options ? std::move(options) : std::make_shared<ParseOptions>()) {}

Json ModelGuidedExtractParser::parse(const Json& pages, const std::optional<std::string>& what,
                                     const Schema* schema, const Json& /*extra*/) {
  require_list(pages, "pages");
  const Schema empty;
  // A reference, not a copy: `empty` is declared in this scope so that it lives as long as
  // in_force is used.
  const Schema& in_force = (schema != nullptr && *schema) ? *schema : empty;
  const std::string goal = what && !what->empty() ? *what : "从页面中抽取关键信息";
  const std::string schema_spec = model_guided_extract::_schema_to_text(in_force);

  Json results = Json::array();
  for (const Json& page : pages) {
    const std::string url = page_value(page, "url");
    const std::string html = page_value(page, "html");
    const std::string snippet = utils::_clean_html_for_llm(html, 50000);
    const std::string prompt = format_named(
        model_guided_extract::USER_TEMPLATE_ZH,
        {{"what", goal}, {"schema_spec", schema_spec}, {"url", url}, {"html_snippet", snippet}});
    const Json messages =
        Json::array({{{"role", "system"}, {"content", model_guided_extract::SYSTEM_ZH}},
                     {{"role", "user"}, {"content", prompt}}});
    const Json options = {{"temperature", cfg_.temperature},
                          {"max_tokens", cfg_.max_tokens},
                          {"top_p", cfg_.top_p},
                          {"presence_penalty", cfg_.presence_penalty},
                          {"frequency_penalty", cfg_.frequency_penalty}};
    // The fence goes first and the whitespace after it, since the fenced text can still end in a
    // line feed.
    const std::string text = strip(
        model_guided_extract::_strip_code_fence(reply_text(backend_->chat(messages, options))));

    // A single map becomes one row and a list gives its elements. Other valid JSON, such as 7,
    // leaves no rows, and the fallback is not tried for it. The fallback is for text that does not
    // decode, such as 'Result: [{"a": 1}]'.
    Json rows = Json::array();
    if (const std::optional<Json> decoded = try_parse_json(text)) {
      if (decoded->is_object()) {
        rows.push_back(*decoded);
      } else if (decoded->is_array()) {
        rows = *decoded;
      }
    } else {
      rows = _fallback_json_array(text);
    }

    for (const Json& row : rows) {
      // Elements that are not maps are passed over: [{"a": "x"}, 3] gives one record.
      if (!row.is_object()) continue;
      Json record = in_force.normalize(row);
      if (options_->post_hook) {
        try {
          record = options_->post_hook(record);
        } catch (const std::exception&) {
          // A failing hook leaves the record as normalised.
        }
      }
      results.push_back(std::move(record));
    }
  }

  const std::string key = options_->dedupe_on;
  // An empty name turns de-duplication off, and the records go back in page order.
  if (key.empty()) return results;
  std::unordered_set<std::string> seen;
  Json kept = Json::array();
  for (Json& record : results) {
    // normalize is not the last step before this: the hook may have returned something other than
    // a map, which raises here, though only when de-duplication is on.
    if (!record.is_object()) raise_kind_error("record", "dict", record);
    const auto it = record.find(key);
    // A record without the key is compared as null, so of all records lacking it only the first is
    // kept.
    if (!seen.insert(dedupe_key(it == record.end() ? Json(nullptr) : *it)).second) continue;
    kept.push_back(std::move(record));
  }
  return kept;
}

Json ModelGuidedExtractParser::_fallback_json_array(std::string_view text) const {
  const std::size_t start = text.find('[');
  const std::size_t end = text.rfind(']');
  // The order test matters: for "] [" the length computed below would wrap around. In "ok [1,2]
  // done" start is 3 and end is 7, so 5 characters are decoded. With "[1] and [2]" the span covers
  // both lists, does not decode, and gives the empty list.
  if (start == std::string_view::npos || end == std::string_view::npos || end <= start) {
    return Json::array();
  }
  const std::optional<Json> decoded = try_parse_json(text.substr(start, end - start + 1));
  if (decoded && decoded->is_array()) return *decoded;
  return Json::array();
}

}  // namespace gleanstack::parser
