// The model-assisted parser: the chat model reads each page's cleaned HTML and answers a JSON
// array of records, which the schema normalises.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gleanstack/config/model_settings.h"
#include "gleanstack/core/json.h"
#include "gleanstack/llm/chat_base.h"
#include "gleanstack/parser/base.h"
#include "gleanstack/parser/schema.h"

namespace gleanstack::parser {

namespace model_guided_extract {

// The system prompt.
extern const std::string_view SYSTEM_ZH;
// The user prompt, with the fields {what}, {schema_spec}, {url} and {html_snippet}.
extern const std::string_view USER_TEMPLATE_ZH;

// One line per schema field, "- name: type（必填）" or "- name: type（可选）", joined by line
// feeds.
std::string _schema_to_text(const Schema& schema);

// The inside of the first ```-fenced block of `s` (an optional lower-case json tag dropped), or
// `s` unchanged when it holds none.
std::string _strip_code_fence(std::string_view s);

}  // namespace model_guided_extract

// 让 LLM 输出结构化对象（数组）；随后用 Schema 规范化与校验。
// 适用：字段语义难以用规则稳定定位、或需轻清洗/理解类抽取。
class ModelGuidedExtractParser : public Parser {
 public:
  // Without `llm_cfg`: family "text", temperature 0.0, max_tokens 1200, other values at their
  // defaults. The backend is built here, for `service` or, without one, for the service the
  // environment names; its errors leave the constructor. `options` is shared: changes the
  // caller makes to it between calls take effect.
  explicit ModelGuidedExtractParser(std::optional<config::ModelSettings> llm_cfg = std::nullopt,
                                    std::shared_ptr<ParseOptions> options = nullptr,
                                    std::optional<llm::ModelServiceConfig> service = std::nullopt);

  // One model call per page (pages: maps with "html" and "url", or null), in order. Every map
  // of the answer goes through the schema's normalize (an empty schema when none or one
  // without fields is given), then options().post_hook (whose errors are dropped); the records
  // of all pages are de-duplicated on options().dedupe_on. Errors of the model call leave, and
  // so does a chat-completion answer whose content is not a text. `extra` is ignored.
  Json parse(const Json& pages, const std::optional<std::string>& what = std::nullopt,
             const Schema* schema = nullptr, const Json& extra = Json::object()) override;

  // The elements of the text between the first "[" and the last "]" when that decodes to a
  // list, else an empty list.
  Json _fallback_json_array(std::string_view text) const;

  // The sampling values are read at every model call; changes take effect at the next one.
  config::ModelSettings& cfg() { return cfg_; }
  const config::ModelSettings& cfg() const { return cfg_; }
  llm::ChatModel& backend() const { return *backend_; }
  const std::shared_ptr<ParseOptions>& options() const { return options_; }

 private:
  config::ModelSettings cfg_;
  std::unique_ptr<llm::ChatModel> backend_;
  std::shared_ptr<ParseOptions> options_;
};

}  // namespace gleanstack::parser
