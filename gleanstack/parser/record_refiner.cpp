/*
 * Narrows structured records to the fields a goal needs. parse() first renames selector-like keys,
 * then collects the field names, lets _filter_fields_by_llm choose among them, copies the chosen
 * fields of each record, and de-duplicates where it can. The order matters, as each step works on
 * the names the one before produced. The choice degrades softly: a failed call or a useless answer
 * keeps all candidate fields, so parse() still returns data.
 */
#include "gleanstack/parser/record_refiner.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "gleanstack/config/model_settings.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/llm/model_backend.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/parser/field_mapper.h"

namespace gleanstack::parser {
namespace {

constexpr const char* kTag = "[StructuredDataParser] ";

void info(const std::string& text) { logging::get_logger().info(kTag + text); }
void warning(const std::string& text) { logging::get_logger().warning(kTag + text); }

// Names as a list in the log: ['a', 'b'].
template <typename Names>
std::string name_list(const Names& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  return text_form(list);
}

// Candidates and sample go in as JSON so that the model sees the names exactly as spelled; its
// answer is later matched against them character by character.
std::string field_prompt(const std::string& what, const Json& candidates, const Json& sample) {
  return "你是一个数据字段筛选专家。用户从列表页采集了一批结构化数据，现在需要根据他的需求筛选出最"
         "相关的字段。\n"
         "\n"
         "**用户需求**：\n" +
         what +
         "\n"
         "\n"
         "**可用字段列表**：\n" +
         json_text(candidates, false, 2) +
         "\n"
         "\n"
         "**数据样本**（前3条）：\n" +
         json_text(sample, false, 2) +
         "\n"
         "\n"
         "**任务**：\n"
         "请分析用户需求和数据样本，从可用字段列表中筛选出最相关的字段。\n"
         "\n"
         "**输出要求**：\n"
         "1. 只输出一个 JSON 数组，包含筛选后的字段名\n"
         "2. 保留与用户需求直接相关的字段\n"
         "3. 如果用户需求提到\"全部\"或\"所有\"，则保留所有字段\n"
         "4. 格式：[\"field1\", \"field2\", ...]\n"
         "5. 不要添加任何解释，直接输出 JSON 数组\n"
         "\n"
         "**示例**：\n"
         "用户需求：商品名称、价格、店铺\n"
         "输出：[\"title\", \"price\", \"shop\"]\n"
         "\n"
         "用户需求：视频标题、作者、点赞数\n"
         "输出：[\"title\", \"author\", \"likes\"]\n"
         "\n"
         "现在请输出筛选后的字段列表（只输出 JSON 数组）：";
}

// The text of a reply: a chat-completion answer's first message content (null reads as the
// empty text), any other reply as its text form.
std::string reply_text(const Json& reply) {
  const std::optional<Json> message = llm::reply_message(reply);
  if (message && message->contains("content")) {
    const Json& content = (*message)["content"];
    // The empty text leads _filter_fields_by_llm to keep all candidates, with a warning.
    if (content.is_null()) return {};
    return require_text(content, "content");
  }
  return reply.is_string() ? reply.get<std::string>() : text_form(reply);
}

}  // namespace

// Not the same set as kDetectionMetadataFields: "platform" is here and "href" is not, so "href" is
// offered to the model.
const std::set<std::string, std::less<>> StructuredDataParser::metadata_fields = {
    "url", "html", "dom", "screenshot", "index", "platform"};

// No backend is built here, only the service is stored. It is built for each field choice, inside
// the try there, so a bad configuration costs the selection and not the parser.
StructuredDataParser::StructuredDataParser(std::shared_ptr<ParseOptions> options,
                                           std::optional<llm::ModelServiceConfig> service)
    : options_(options ? std::move(options) : std::make_shared<ParseOptions>()),
      service_(std::move(service)) {}

Json StructuredDataParser::parse(const Json& pages, const std::optional<std::string>& what,
                                 const Schema* /*schema*/, const Json& /*extra*/) {
  // A copy, which the adapter's result may replace below; the caller's list is left alone.
  Json pages_list = require_list(pages, "pages");
  if (pages_list.empty()) {
    warning("输入数据为空");
    return Json::array();
  }
  if (!what || what->empty()) {
    warning("未提供 what 描述，返回原始数据");
    return pages_list;
  }
  info("开始解析结构化数据...");
  // Runs before the names are collected, so that the names offered to the model are those the
  // records carry afterwards.
  if (_needs_field_adaptation(pages_list)) {
    info("检测到 list_only 字段，应用适配器...");
    pages_list = ListFieldAdapter::adapt(pages_list);
  }
  const std::set<std::string> all_fields = _collect_all_fields(pages_list);
  info("数据包含字段：" + name_list(all_fields));

  const std::vector<std::string> selected = _filter_fields_by_llm(pages_list, all_fields, *what);
  // Reached only when there was no candidate at all, since every failure of the model gives the
  // full candidate list. Records made up of metadata fields alone thus come back whole, "html"
  // included.
  if (selected.empty()) {
    warning("未筛选出任何字段，返回原始数据");
    return pages_list;
  }

  Json filtered = Json::array();
  for (const Json& record : pages_list) {
    Json projected = Json::object();
    // An element that is not a map projects to nothing and is dropped below, like a record holding
    // none of the chosen fields. With "title" and "price" chosen, {"title": "A", "url": "u"}
    // becomes {"title": "A"}.
    if (record.is_object()) {
      for (const std::string& name : selected) {
        const auto it = record.find(name);
        if (it != record.end()) projected[name] = *it;
      }
    }
    if (!projected.empty()) filtered.push_back(std::move(projected));
  }
  info("字段筛选完成：保留 " + std::to_string(selected.size()) + " 个字段，" +
       std::to_string(filtered.size()) + " 条数据");

  const std::string& key = options_->dedupe_on;
  // The key must have survived the projection. Without it each record would read as null there,
  // and _deduplicate would drop them all.
  if (!key.empty() && std::find(selected.begin(), selected.end(), key) != selected.end()) {
    filtered = _deduplicate(filtered, key);
  }
  return filtered;
}

std::vector<std::string> StructuredDataParser::_filter_fields_by_llm(
    const Json& pages, const std::set<std::string>& all_fields, const std::string& what) const {
  require_list(pages, "pages");
  std::vector<std::string> candidates;  // sorted by code point, as the set is
  for (const std::string& name : all_fields) {
    if (!metadata_fields.contains(name)) candidates.push_back(name);
  }
  if (candidates.empty()) {
    warning("没有候选字段可筛选");
    return {};
  }
  Json sample = Json::array();
  // Three records at most, reduced to the candidates, so that fields like "html" and "dom" stay
  // out of the prompt.
  for (std::size_t i = 0; i < pages.size() && i < 3; ++i) {
    Json entry = Json::object();
    const Json& record = pages[i];
    // Outside the try below, so a non-map among the first three elements raises to the caller of
    // parse(); one further on is merely dropped there.
    if (!record.is_object()) raise_kind_error("pages[" + std::to_string(i) + "]", "dict", record);
    for (const std::string& name : candidates) {
      const auto it = record.find(name);
      if (it != record.end()) entry[name] = *it;
    }
    sample.push_back(std::move(entry));
  }
  Json candidate_list = Json::array();
  for (const std::string& name : candidates) candidate_list.push_back(name);
  const std::string prompt = field_prompt(what, candidate_list, sample);

  // Building the backend, the call and the decoding are all covered: a std::exception from any of
  // them ends in the catch, which keeps every candidate.
  try {
    const config::ModelSettings cfg{.model_family = "text", .temperature = 0.0, .max_tokens = 3000};
    const std::unique_ptr<llm::ChatModel> backend = llm::build_backend(cfg, service_);
    info("调用 LLM 筛选字段...");
    const Json messages = Json::array({{{"role", "user"}, {"content", prompt}}});
    const Json reply = backend->chat(messages, {{"temperature", cfg.temperature},
                                                {"max_tokens", cfg.max_tokens},
                                                {"top_p", cfg.top_p},
                                                {"presence_penalty", cfg.presence_penalty},
                                                {"frequency_penalty", cfg.frequency_penalty}});
    std::string text = reply_text(reply);
    logging::get_logger().debug(std::string(kTag) +
                                "LLM 原始响应: " + (text.empty() ? "(空)" : cut_chars(text, 200)));
    text = strip(text);
    if (text.empty()) {
      warning("LLM 返回空响应。原始响应对象: " + text_form(reply));
      return candidates;
    }
    // The longer prefix is tested first; otherwise "json" would stay in front of the list. The
    // text was stripped before, so the fences sit at its very ends. "```json\n["title"]\n```"
    // loses 7 characters in front and 3 behind, and the strip below leaves ["title"].
    if (starts_with(text, "```json")) {
      text.erase(0, 7);
    } else if (starts_with(text, "```")) {
      text.erase(0, 3);
    }
    if (ends_with(text, "```")) text.erase(text.size() - 3);
    text = strip(text);
    // Happens when the reply was nothing but fences.
    if (text.empty()) {
      warning("清理后响应为空");
      return candidates;
    }
    const Json decoded = parse_json_lenient(text);
    if (!decoded.is_array()) {
      warning("LLM 返回格式错误，使用所有候选字段。返回值：" + text);
      return candidates;
    }
    std::vector<std::string> valid;
    for (const Json& entry : decoded) {
      if (!entry.is_string()) continue;
      const std::string& name = entry.get_ref<const std::string&>();
      // Exact matches only, so invented names and metadata fields fall away. The model's order is
      // kept, not that of the candidates.
      if (std::find(candidates.begin(), candidates.end(), name) != candidates.end()) {
        valid.push_back(name);
      }
    }
    // Covers an empty list as well as one with no usable name, so an answer of [] does not empty
    // the result.
    if (valid.empty()) {
      warning("LLM 未返回有效字段，使用所有候选字段");
      return candidates;
    }
    info("LLM 筛选结果：" + name_list(valid));
    return valid;
  } catch (const std::exception& e) {
    warning(std::string("LLM 字段筛选失败: ") + e.what() + "，保留所有候选字段");
    return candidates;
  }
}

Json StructuredDataParser::_deduplicate(const Json& items, const std::string& dedupe_key) const {
  require_list(items, "items");
  std::unordered_set<std::string> seen;
  Json kept = Json::array();
  for (const Json& item : items) {
    if (!item.is_object()) raise_kind_error("record", "dict", item);
    const Json value = value_or(item, dedupe_key, nullptr);
    // A record without a usable key value is dropped, not kept as unique: the values "a", "", "a",
    // "b" leave the first "a" and "b".
    if (!truthy(value)) continue;
    // The parser:: prefix is needed because the parameter dedupe_key hides the function of that
    // name.
    if (!seen.insert(parser::dedupe_key(value)).second) continue;
    kept.push_back(item);
  }
  if (kept.size() < items.size()) {
    info("去重完成：" + std::to_string(items.size()) + " -> " + std::to_string(kept.size()) +
         " 条");
  }
  return kept;
}

}  // namespace gleanstack::parser
