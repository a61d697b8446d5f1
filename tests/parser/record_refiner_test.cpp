// The structured-data parser against the scripted chat service.
#include "gleanstack/parser/record_refiner.h"

#include <gtest/gtest.h>

#include "tests/support/chat_server.h"
#include "tests/support/log_capture.h"

namespace gleanstack::parser {
namespace {

using gleanstack::testing::ChatServer;
using gleanstack::testing::LogCapture;
using gleanstack::testing::LogLine;

// Prefix of the parser's own log lines; parser_lines() filters on it and cuts it off.
constexpr const char* kTag = "[StructuredDataParser] ";

std::string tagged(const std::string& text) { return kTag + text; }

// The parser's own lines, "level text".
std::vector<std::string> parser_lines(const LogCapture& log) {
  // Lines from other code that logs during the same capture are dropped, so tests can compare the
  // whole list exactly without depending on the chat client's output.
  std::vector<std::string> out;
  for (const LogLine& line : log.lines()) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    if (line.text.rfind(kTag, 0) == 0)
      out.push_back(line.level + " " + line.text.substr(std::string_view(kTag).size()));
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so requests and scripted replies do not carry
// over from one test to the next.
class RecordRefinerTest : public ::testing::Test {
 protected:
  // An empty dedupe_on leaves de-duplication off. The service address comes from chat_, so every
  // model call made by this parser lands on the scripted server.
  StructuredDataParser parser(std::string dedupe_on = "") {
    auto options = std::make_shared<ParseOptions>();
    options->dedupe_on = std::move(dedupe_on);
    return StructuredDataParser(
        options,
        llm::ModelServiceConfig{.base_url = chat_.base_url(), .api_key = "k", .model = "m"});
  }

  ChatServer chat_;
};

// Covers the paths that finish before a model is needed: no records, no goal, or no field left to
// choose from.
TEST_F(RecordRefinerTest, EarlyReturnsAskNoModel) {
  const Json css_records = Json::parse(R"([{".title": "杯子", "img[src]": "a.jpg", "index": 0}])");
  const Json metadata_only = Json::parse(R"([{"url": "u", "html": "<p>", "index": 1}])");
  struct Case {
    const char* name;
    Json pages;
    std::optional<std::string> what;
    Json result;
    std::vector<std::string> lines;
  };
  // The order of the checks shows in the logs: with neither records nor goal, the empty input is
  // what gets reported. In the last case the adapter has already removed the blank title and the
  // index, so the "original data" named in the log is the adapted, empty list and not the caller's
  // input.
  const std::vector<Case> cases = {
      {"empty input", Json::array(), "标题", Json::array(), {"warning 输入数据为空"}},
      {"empty input, no goal",
       Json::array(),
       std::nullopt,
       Json::array(),
       {"warning 输入数据为空"}},
      {"no goal: untouched",
       css_records,
       std::nullopt,
       css_records,
       {"warning 未提供 what 描述，返回原始数据"}},
      {"empty goal: untouched",
       css_records,
       "",
       css_records,
       {"warning 未提供 what 描述，返回原始数据"}},
      {"metadata only: whole",
       metadata_only,
       "标题",
       metadata_only,
       {"info 开始解析结构化数据...", "info 数据包含字段：['html', 'index', 'url']",
        "warning 没有候选字段可筛选", "warning 未筛选出任何字段，返回原始数据"}},
      {"adapter leaves nothing",
       Json::parse(R"([{".title": "", "index": 3}])"),
       "标题",
       Json::array(),
       {"info 开始解析结构化数据...", "info 检测到 list_only 字段，应用适配器...",
        "info 数据包含字段：[]", "warning 没有候选字段可筛选",
        "warning 未筛选出任何字段，返回原始数据"}},
  };
  auto p = parser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(p.parse(c.pages, c.what), c.result);
    EXPECT_EQ(parser_lines(log), c.lines);
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(chat_.requests().empty());
  EXPECT_THROW(p.parse(Json::object(), "x"), TypeError);
}

// Follows one call from end to end: the prompt sent, the sampling values, the projection of the
// records and the log lines in order.
TEST_F(RecordRefinerTest, PromptAndProjection) {
  // Each record has a purpose: the first mixes wanted fields with metadata, the second lacks a
  // price, the third is metadata alone, and the fourth has a field that appears in no sampled
  // record.
  const Json records = Json::parse(R"([
    {"price": "9.9", "title": "杯子", "url": "u1", "shop": "A", "platform": "jd"},
    {"title": "碗", "html": "<p>", "index": 2},
    {"url": "u3"},
    {"zeta": [1, {"k": "v"}]}])");
  // "url" is metadata and so no candidate, and 7 is not a name; both are dropped from the
  // selection, leaving title and price.
  chat_.reply_text(R"(["title", "price", "url", 7])");
  LogCapture log;
  // Records three and four hold neither chosen field and vanish instead of becoming empty objects,
  // so four records give two. The line break in the goal must reach the prompt unchanged.
  EXPECT_EQ(parser().parse(records, "名称\n和价格"),
            Json::parse(R"([{"title": "杯子", "price": "9.9"}, {"title": "碗"}])"));

  const Json request = chat_.last_request().json;
  ASSERT_EQ(request["messages"].size(), 1u);
  EXPECT_EQ(request["messages"][0]["role"], "user");
  // The candidates are sorted and leave out url, html, index and platform. The sample is the first
  // three records with the same metadata removed, which turns the third into {}. "zeta" is still
  // offered although its record is the fourth, because candidates are collected from all records.
  const std::string expected_prompt =
      "你是一个数据字段筛选专家。用户从列表页采集了一批结构化数据，现在需要根据他的需求筛选出最相关"
      "的字段。\n"
      "\n"
      "**用户需求**：\n"
      "名称\n和价格\n"
      "\n"
      "**可用字段列表**：\n"
      "[\n  \"price\",\n  \"shop\",\n  \"title\",\n  \"zeta\"\n]\n"
      "\n"
      "**数据样本**（前3条）：\n"
      "[\n  {\n    \"price\": \"9.9\",\n    \"shop\": \"A\",\n    \"title\": \"杯子\"\n  },\n"
      "  {\n    \"title\": \"碗\"\n  },\n  {}\n]\n"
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
  EXPECT_EQ(request["messages"][0]["content"], expected_prompt);
  EXPECT_EQ(request["max_tokens"], 3000);
  EXPECT_EQ(request["temperature"], 0.0);
  EXPECT_EQ(request["top_p"], 1.0);
  EXPECT_EQ(request["presence_penalty"], 0.0);
  EXPECT_EQ(request["frequency_penalty"], 0.0);

  // The first field list includes metadata, while the model's result shows just the names that
  // survived the filter. The last line counts the two records left after projection.
  EXPECT_EQ(parser_lines(log),
            (std::vector<std::string>{
                "info 开始解析结构化数据...",
                "info 数据包含字段：['html', 'index', 'platform', 'price', 'shop', 'title', 'url', "
                "'zeta']",
                "info 调用 LLM 筛选字段...",
                "debug LLM 原始响应: [\"title\", \"price\", \"url\", 7]",
                "info LLM 筛选结果：['title', 'price']",
                "info 字段筛选完成：保留 2 个字段，2 条数据",
            }));
}

// A reply that cannot be used must not lose data: the parser falls back to all candidate fields
// and logs why.
TEST_F(RecordRefinerTest, UnusableRepliesKeepEveryCandidate) {
  const Json records = Json::parse(R"([{"title": "a", "price": 1, "url": "u"}])");
  // The fallback still removes "url", since it keeps every candidate and not every field.
  const Json all = Json::parse(R"([{"price": 1, "title": "a"}])");
  const Json title = Json::parse(R"([{"title": "a"}])");
  struct Case {
    const char* name;
    std::string reply;  // empty with `error` set: the service fails
    int error;
    Json result;
    std::string line;  // the telling line, "level text"; a prefix for the failure line
  };
  // The fence tag is matched in lower case, so a "JSON" tag stays in the text and decoding fails.
  // The repeated name is counted twice in the log, which says 2 fields, though the record ends up
  // with one.
  const std::vector<Case> cases = {
      {"json fence", "```json\n[\"title\"]\n```", 0, title, "info LLM 筛选结果：['title']"},
      {"capital JSON fence", "```JSON\n[\"title\"]\n```", 0, all, "warning LLM 字段筛选失败: "},
      {"a map", R"({"fields": ["title"]})", 0, all,
       "warning LLM 返回格式错误，使用所有候选字段。返回值：{\"fields\": [\"title\"]}"},
      {"no candidate named", R"(["nope", 3])", 0, all,
       "warning LLM 未返回有效字段，使用所有候选字段"},
      {"blank", "  \n", 0, all, "warning LLM 返回空响应。原始响应对象:   \n"},
      {"empty", "", 0, all, "warning LLM 返回空响应。原始响应对象: "},
      {"empty fence", "```\n```", 0, all, "warning 清理后响应为空"},
      {"not json", "title, price", 0, all, "warning LLM 字段筛选失败: "},
      {"a repeat", R"(["title", "title"])", 0, title, "info 字段筛选完成：保留 2 个字段，1 条数据"},
      {"service error", "", 500, all, "warning LLM 字段筛选失败: "},
  };
  // One parser serves all the cases, so a failed reply must leave nothing behind that changes the
  // next call.
  auto p = parser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error != 0) {
      chat_.reply_error(c.error, "down");
    } else {
      chat_.reply_text(c.reply);
    }
    LogCapture log;
    EXPECT_EQ(p.parse(records, "标题"), c.result);
    const auto lines = parser_lines(log);
    // An expected line matches exactly or, if it ends in ": ", as the start of a line that closes
    // with the note about keeping all candidates. The error detail in between is left open because
    // its wording comes from the decoder or the service. The "empty" case also ends in ": " but
    // matches exactly.
    const bool found = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line == c.line || (c.line.ends_with(": ") && line.starts_with(c.line) &&
                                line.ends_with("，保留所有候选字段"));
    });
    EXPECT_TRUE(found) << ::testing::PrintToString(lines);
  }
  // The empty reply's preview reads "(空)".
  chat_.reply_text("");
  LogCapture log;
  p.parse(records, "标题");
  EXPECT_TRUE(log.contains(tagged("LLM 原始响应: (空)")));
}

// Selector-like keys are renamed before the model is asked, so the scripted reply has to use the
// adapted names; the raw keys would not be candidates.
TEST_F(RecordRefinerTest, AdaptationThenSelection) {
  chat_.reply_text(R"(["标题", "价格"])");
  LogCapture log;
  // The adapter maps ".title" to 标题 and "div.price" to 价格. The image link is a candidate but was
  // not chosen, so it is absent from the result.
  EXPECT_EQ(parser().parse(Json::parse(R"([
              {".title": "杯子", "img[src]": "http://x/a.jpg", "div.price": "9", "index": 0},
              {".title": "碗", "img[src]": "", "index": 1}])"),
                           "标题和价格"),
            Json::parse(R"([{"标题": "杯子", "价格": "9"}, {"标题": "碗"}])"));
  EXPECT_TRUE(log.contains(tagged("检测到 list_only 字段，应用适配器...")));
  // "index" is missing from this list, which shows that the adapter drops it before the fields are
  // collected.
  EXPECT_TRUE(log.contains(tagged("数据包含字段：['价格', '图片链接', '标题']")));
  const std::string prompt = chat_.last_request().json["messages"][0]["content"];
  EXPECT_NE(prompt.find("[\n  \"价格\",\n  \"图片链接\",\n  \"标题\"\n]"), std::string::npos);
}

TEST_F(RecordRefinerTest, DeduplicationOnAChosenField) {
  // Of the seven records, the second repeats the string "1", the third has no sku and the fourth
  // has a blank one. The number 1.0 differs from the string "1" and is kept, but the integer 1
  // equals 1.0 and goes. With "2" that leaves three.
  const Json records = Json::parse(R"([
    {"sku": "1", "t": "a"}, {"sku": "1", "t": "b"}, {"t": "c"}, {"sku": "", "t": "d"},
    {"sku": 1.0, "t": "e"}, {"sku": 1, "t": "f"}, {"sku": "2", "t": "g", "url": "u"}])");
  {
    chat_.reply_text(R"(["sku", "t"])");
    LogCapture log;
    EXPECT_EQ(parser("sku").parse(records, "w"), Json::parse(R"([
                {"sku": "1", "t": "a"}, {"sku": 1.0, "t": "e"}, {"sku": "2", "t": "g"}])"));
    EXPECT_EQ(parser_lines(log).back(), "info 去重完成：7 -> 3 条");
    // Selection reports seven because it runs first and every record has a sku or a t; duplicates
    // are removed afterwards.
    EXPECT_TRUE(log.contains(tagged("字段筛选完成：保留 2 个字段，7 条数据")));
  }
  // A field the model did not choose, or a metadata field, never de-duplicates.
  for (const char* key : {"t", "url"}) {
    SCOPED_TRACE(key);
    chat_.reply_text(R"(["sku"])");
    // Projection on sku drops the record that has just "t", so seven become six. The repeated "1"
    // is still there, which proves that no de-duplication took place.
    EXPECT_EQ(parser(key).parse(records, "w").size(), 6u);
  }
  auto p = parser("k");
  LogCapture log;
  EXPECT_EQ(p._deduplicate(Json::parse(R"([{"k": 1}, {"k": 2}])"), "k").size(), 2u);
  // Nothing was removed, so no summary line is logged.
  EXPECT_TRUE(parser_lines(log).empty());
  EXPECT_THROW(p._deduplicate(Json::parse(R"([{"k": [1]}])"), "k"), TypeError);
  // Empty containers count as blank values and their records are dropped, whereas the non-empty
  // list above cannot serve as a key and raises TypeError.
  EXPECT_EQ(p._deduplicate(Json::parse(R"([{"k": []}, {"k": {}}])"), "k"), Json::array());
}

// The class must give the same answers as the free functions of record detection, so the inputs
// here repeat cases tested there.
TEST_F(RecordRefinerTest, DetectionThroughTheClass) {
  EXPECT_TRUE(StructuredDataParser::is_structured_data(Json::parse(R"([{"title": "a"}])")));
  auto p = parser();
  EXPECT_TRUE(p._needs_field_adaptation(Json::parse(R"([{"]x": 1}])")));
  EXPECT_EQ(p._collect_all_fields(Json::parse(R"([{"a": 1, "b": 2}, "x", {"b": 3, "c": 4}])")),
            (std::set<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace gleanstack::parser
