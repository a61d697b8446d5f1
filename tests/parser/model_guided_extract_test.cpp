// The model-assisted parser against the scripted chat service.
#include "gleanstack/parser/model_guided_extract.h"

#include <gtest/gtest.h>

#include "tests/support/chat_server.h"

namespace gleanstack::parser {
namespace {

using gleanstack::testing::ChatServer;

// Kept as a second full copy, so a change to the parser's own prompt, even to its final newline,
// fails PromptsPerPage both at the constant and at the message sent.
const std::string kSystem =
    "你是一个结构化抽取器。给定“需求描述”和“网页 HTML 摘要”，\n"
    "请返回符合字段 Schema 的 JSON 数组，每个元素是一条记录。严格要求：\n"
    "1) 仅输出 JSON（不含任何解释、注释、Markdown 围栏）。\n"
    "2) 字段名必须与 Schema 一致，缺失字段可置空字符串或空列表。\n"
    "3) URL 字段请返回绝对地址；图片字段返回图片直链（若可用）。\n";

// Expects the schema already rendered as lines and the HTML already cleaned and cut. An empty
// argument leaves its heading in place, which is how pages without HTML or URL are expected to
// look.
std::string user_prompt(const std::string& what, const std::string& schema, const std::string& url,
                        const std::string& html) {
  return "需求：\n" + what + "\n\n字段 Schema（字段名: 类型）：\n" + schema + "\n\n页面来源：" +
         url + "\nHTML 摘要（截断）：\n" + html +
         "\n\n请仅输出 JSON 数组，例如：\n[{\"sku\":\"...\", \"title\":\"...\", "
         "\"img\":\"...\"}]\n";
}

Json page(const std::string& html, const std::string& url = "http://shop.test/list") {
  return {{"html", html}, {"url", url}};
}

class ModelGuidedExtractTest : public ::testing::Test {
 protected:
  // The parser holds the same options object as the test, so a test can change `options` between
  // calls without building another parser. With no `cfg` the default sampling settings apply.
  ModelGuidedExtractParser parser(std::shared_ptr<ParseOptions> options = nullptr,
                                  std::optional<config::ModelSettings> cfg = std::nullopt) {
    return ModelGuidedExtractParser(
        cfg, std::move(options),
        llm::ModelServiceConfig{.base_url = chat_.base_url(), .api_key = "k", .model = "m"});
  }
  // `i` counts requests over the whole test, not per parse call. Message 0 is the system prompt
  // and message 1 the user's; `at` throws if fewer requests came in.
  Json user_content(std::size_t i) { return chat_.requests().at(i).json["messages"][1]["content"]; }

  ChatServer chat_;
};

TEST_F(ModelGuidedExtractTest, PromptsPerPage) {
  auto p = parser();
  EXPECT_EQ(p.cfg().max_tokens, 1200);
  EXPECT_EQ(model_guided_extract::SYSTEM_ZH, kSystem);
  const Schema schema({{"title", {.ftype = "str", .required = true}},
                       {"price", {.ftype = "float", .required = false}}});
  // Replies are queued before the call, one for each page, because parse sends one request per
  // page.
  chat_.reply_text("[]");
  chat_.reply_text("[]");
  chat_.reply_text("[]");
  // The first page mixes the case of its script tags, spreads the script over lines and has
  // braces, as the goal does, so a template-style substitution would show. The second page is null
  // and the third has a null URL.
  const Json pages =
      Json::array({page("<HTML><Script type=x>\nvar a = 1;\n</SCRIPT><p>  价格 {9} </p>"),
                   nullptr,
                   {{"html", ""}, {"url", nullptr}}});
  EXPECT_EQ(p.parse(pages, "商品 {title}", &schema), Json::array());

  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 3u);  // empty pages are sent too
  const Json& first = requests[0].json;
  EXPECT_EQ(first["messages"][0], Json({{"role", "system"}, {"content", kSystem}}));
  EXPECT_EQ(first["messages"][1]["role"], "user");
  // The script block becomes one space and runs of whitespace shrink to one, so `<HTML>`, script,
  // `<p>  价格` gives `<HTML> <p> 价格`. Tag case and braces are kept.
  EXPECT_EQ(user_content(0),
            user_prompt("商品 {title}", "- title: str（必填）\n- price: float（可选）",
                        "http://shop.test/list", "<HTML> <p> 价格 {9} </p>"));
  EXPECT_EQ(user_content(1),
            user_prompt("商品 {title}", "- title: str（必填）\n- price: float（可选）", "", ""));
  EXPECT_EQ(first["max_tokens"], 1200);
  EXPECT_EQ(first["temperature"], 0.0);
  EXPECT_EQ(first["top_p"], 1.0);
  // The output format is asked for in the prompt alone, so replies may come with fences or prose,
  // which ReplyDecoding covers.
  EXPECT_FALSE(first.contains("tools"));
  EXPECT_FALSE(first.contains("response_format"));

  // No schema and no goal: an empty schema line and the default goal; sampling values are
  // read at each call.
  p.cfg().max_tokens = 99;
  chat_.reply_text("[]");
  p.parse(Json::array({page("<p>x</p>", "u")}), "");
  // Index 3, since the three pages of the first call took 0 to 2.
  EXPECT_EQ(user_content(3), user_prompt("从页面中抽取关键信息", "", "u", "<p>x</p>"));
  EXPECT_EQ(chat_.last_request().json["max_tokens"], 99);

  // The cleaned HTML is cut to 50000 characters.
  chat_.reply_text("[]");
  std::string long_html;
  for (int i = 0; i < 50010; ++i) long_html += "字";
  p.parse(Json::array({page(long_html, "u")}));
  // The limit counts characters, not bytes: each 字 takes three bytes in UTF-8, so 50000 of them
  // are 150000 bytes, and the last ten are dropped.
  EXPECT_EQ(user_content(4),
            user_prompt("从页面中抽取关键信息", "", "u", long_html.substr(0, 150000)));

  // With no pages the model is not called: the count stays at 3 + 1 + 1 = 5.
  EXPECT_EQ(p.parse(Json::array()), Json::array());
  EXPECT_EQ(chat_.requests().size(), 5u);
}

// Each reply goes through in turn: a fence is stripped, the rest is parsed as JSON, and only if
// that fails is the text from the first "[" to the last "]" tried. Maps are kept as records, and
// an unusable reply gives an empty array, not an error.
TEST_F(ModelGuidedExtractTest, ReplyDecoding) {
  struct Case {
    const char* name;
    std::string reply;
    Json records;
  };
  // The quoted list parses as a JSON string, so the bracket search never runs on it. The
  // capital-tagged fence is not stripped, and its list is found by that search instead.
  const std::vector<Case> cases = {
      {"json fence with two maps", "```json\n[{\"sku\": \"1\"}, {\"sku\": \"2\"}]\n```",
       Json::parse(R"([{"sku": "1"}, {"sku": "2"}])")},
      {"prose around an array", "Sure! [{\"sku\": \"1\"}] hope it helps",
       Json::parse(R"([{"sku": "1"}])")},
      {"one map", R"({"sku": "1"})", Json::parse(R"([{"sku": "1"}])")},
      {"rows of other kinds skipped", R"([1, "x", {"sku": "1"}, null])",
       Json::parse(R"([{"sku": "1"}])")},
      {"a JSON text: no fallback", R"("[{\"a\": 1}]")", Json::array()},
      {"a number", "42", Json::array()},
      {"null", "null", Json::array()},
      {"two fences: the first counts",
       "```json\n[{\"a\": 1}]\n```\ntext\n```json\n[{\"b\": 2}]\n```",
       Json::parse(R"([{"a": 1}])")},
      {"capital tag: fallback", "```JSON\n[{\"a\": 1}]\n```", Json::parse(R"([{"a": 1}])")},
      {"closing before opening bracket", "] nothing [", Json::array()},
      {"fallback that is not a list", "see [1, 2 and 3]", Json::array()},
      {"empty", "", Json::array()},
  };
  auto p = parser();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat_.reply_text(c.reply);
    EXPECT_EQ(p.parse(Json::array({page("<p>")})), c.records);
  }
  // The slice runs to the last "]", giving `[{"a": 1}] y ]`, which is not JSON. Without the stray
  // bracket the same list is read.
  EXPECT_EQ(p._fallback_json_array("x [{\"a\": 1}] y ] z"), Json::array());
  EXPECT_EQ(p._fallback_json_array("x [{\"a\": 1}] y"), Json::parse(R"([{"a": 1}])"));
  // A fence is found in the middle of a text too; what surrounds it and the spaces after the tag
  // are dropped.
  EXPECT_EQ(model_guided_extract::_strip_code_fence("a```json  [1]```b"), "[1]");
  EXPECT_EQ(model_guided_extract::_strip_code_fence("plain"), "plain");
}

TEST_F(ModelGuidedExtractTest, SchemaHookAndDeduplication) {
  auto options = std::make_shared<ParseOptions>();
  options->dedupe_on = "sku";
  options->post_hook = [](const Json& record) {
    // Looking up a missing key in a const Json is undefined, so each record reaching this hook
    // needs a title. When the hook throws, the record is kept as it was, without `hooked`.
    if (record["title"] == "bad") throw RuntimeError("hook failed");
    Json out = record;
    out["hooked"] = true;
    return out;
  };
  auto p = parser(options);
  const Schema schema({{"sku", {}}, {"title", {}}});
  chat_.reply_text(R"([{"sku": "1", "title": "a"}, {"title": "bad"}, {"title": "c"}])");
  chat_.reply_text(R"([{"sku": "1", "title": "again"}, {"sku": 2, "title": "d"}])");
  // Missing fields are filled with null first. "c" then has the same null sku as "bad" and is
  // dropped, and "again" repeats sku "1" from the first page, so the comparison spans pages and
  // the first record wins.
  EXPECT_EQ(p.parse(Json::array({page("<p>1</p>"), page("<p>2</p>")}), "w", &schema),
            Json::parse(R"([
              {"sku": "1", "title": "a", "hooked": true},
              {"title": "bad", "sku": null},
              {"sku": 2, "title": "d", "hooked": true}])"));

  // Records without the field share one value; an empty dedupe_on keeps everything.
  options->post_hook = nullptr;
  chat_.reply_text(R"([{"t": 1}, {"t": 2}, {"t": 3}])");
  // `dedupe_on` is still "sku", which none of these records has, so only the first stays.
  EXPECT_EQ(p.parse(Json::array({page("<p>")})), Json::parse(R"([{"t": 1}])"));
  options->dedupe_on = "";
  chat_.reply_text(R"([{"t": 1}, {"t": 2}])");
  EXPECT_EQ(p.parse(Json::array({page("<p>")})).size(), 2u);

  // A list value cannot be compared as a key.
  options->dedupe_on = "t";
  // One record is enough to throw: the key is checked even with nothing to compare it to.
  chat_.reply_text(R"([{"t": [1]}])");
  EXPECT_THROW(p.parse(Json::array({page("<p>")})), TypeError);
}

// A service answer whose message has neither text nor tool calls reaches the parser as that
// answer's JSON text: it is the answer, not rows the model wrote.
TEST_F(ModelGuidedExtractTest, AnEmptyAnswerIsNeverReadAsRows) {
  auto p = parser();
  chat_.reply_answer(testing::ChatServer::answer(Json{{"role", "assistant"}, {"content", nullptr}}));
  // Other replies without usable rows give an empty array; this one has to throw, so that a caller
  // can tell it from a page without records.
  EXPECT_THROW(p.parse(Json::array({page("<p>")})), TypeError);
}

TEST_F(ModelGuidedExtractTest, Failures) {
  auto p = parser();
  // A model error on the third page loses the records of the first two.
  chat_.reply_text(R"([{"a": 1}])");
  chat_.reply_text(R"([{"a": 2}])");
  chat_.reply_error(500, "boom");
  EXPECT_THROW(p.parse(Json::array({page("1"), page("2"), page("3")})), llm::ModelServiceError);

  // Wrong input types are refused before the model is contacted, so the count below is still the
  // three requests of the first call.
  EXPECT_THROW(p.parse(Json::array({{{"html", 5}}})), TypeError);
  EXPECT_THROW(p.parse(Json::object()), TypeError);
  EXPECT_EQ(chat_.requests().size(), 3u);
  // The model family is checked in the constructor, before any page is parsed.
  EXPECT_THROW(ModelGuidedExtractParser(config::ModelSettings{.model_family = "image"}),
               ValueError);
}

}  // namespace
}  // namespace gleanstack::parser
