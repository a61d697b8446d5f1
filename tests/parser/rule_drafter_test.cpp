// The model-based rule generator against the scripted chat service.
#include "gleanstack/parser/rule_drafter.h"

#include <gtest/gtest.h>

#include "gleanstack/core/text.h"
#include "tests/support/chat_server.h"

namespace gleanstack::parser {
namespace {

using gleanstack::testing::ChatServer;

// A full second copy of the system prompt, compared with the constant and with what is sent. A
// change to the prompt has to be made in both places, which keeps accidental edits from passing
// unnoticed.
const std::string kSystem =
    "你是一名“网页解析规则生成器”。给定“需求描述（要抽取的字段）”和“网页HTML片段/"
    "结构化页面摘要”，\n"
    "请输出一份严格JSON，描述如何通过 CSS/XPath/正则 抽取这些字段，供解析器执行。\n"
    "要求：\n"
    "1) 仅输出JSON，不要任何解释/注释/Markdown围栏。\n"
    "2) JSON结构：\n"
    "{\n"
    "  \"fields\": {\n"
    "    \"<字段名>\": {\n"
    "      \"css\": \"<选择器>\" | null,\n"
    "      \"xpath\": \"<表达式>\" | null,\n"
    "      \"attr\": \"text\" | \"href\" | \"src\" | \"<任意属性名>\",\n"
    "      \"multi\": false | true\n"
    "    },\n"
    "    ...\n"
    "  },\n"
    "  \"fallback\": [\n"
    "    {\"regex\": {\"pattern\":\"...\", \"flags\":\"im\", \"group\":1, "
    "\"field\":\"<字段名>\"}}\n"
    "  ]\n"
    "}\n"
    "3) 如字段有多张图片可用 multi=true 返回列表；否则返回单值。\n"
    "4) 尽量选择稳定、语义明确的选择器；当无法稳定定位时，可给出 XPath。\n";

// Builds the user message the generator is expected to send. Values go in as given, so callers
// pass the placeholders for an absent digest, hint or URL part themselves.
std::string user_prompt(const std::string& what, const std::string& excerpt,
                        const std::string& html, const std::string& hint,
                        const std::string& require) {
  return "需求：\n" + what + "\n\n页面摘要（结构化简版）：\n" + excerpt +
         "\n\nHTML 片段（截断）：\n" + html + "\n\n可选提示：\n- 列表项选择器：" + hint +
         "\n- URL 需要包含：" + require + "\n\n请只输出上面规定的 JSON 结构。";
}

// What generate() returns when the reply holds no usable table. The key order counts, because the
// replies test also compares the dumped text.
const Json kEmptyTable = Json::parse(R"({"fields": {}, "fallback": []})");

// Each test has its own scripted chat server, and the generators made here point at its address.
class RuleDrafterTest : public ::testing::Test {
 protected:
  llm::ModelServiceConfig service() const {
    return {.base_url = chat_.base_url(), .api_key = "k", .model = "m"};
  }
  // Without settings the generator uses its own defaults, which the first test pins at 1200
  // tokens.
  LlmRuleGenerator generator(std::optional<config::ModelSettings> cfg = std::nullopt) const {
    return LlmRuleGenerator(cfg, service());
  }

  ChatServer chat_;
};

// Checks the whole request for default settings, then what changes with hints, a page digest and
// the caller's own settings.
TEST_F(RuleDrafterTest, PromptsAndSamplingValues) {
  const auto gen = generator();
  EXPECT_EQ(gen.cfg().max_tokens, 1200);
  EXPECT_EQ(rule_drafter::SYSTEM_ZH, kSystem);

  chat_.reply_text(R"({"fields": {}})");
  // The braces in the HTML must arrive untouched: page text may contain them and must not be taken
  // for a slot of the prompt template.
  gen.generate("<ul><li>{a}</li></ul>", "标题和价格");
  const Json request = chat_.last_request().json;
  ASSERT_EQ(request["messages"].size(), 2u);
  EXPECT_EQ(request["messages"][0], Json({{"role", "system"}, {"content", kSystem}}));
  EXPECT_EQ(request["messages"][1],
            Json({{"role", "user"},
                  {"content", user_prompt("标题和价格", "(未提供紧凑DOM，仅HTML截断)",
                                          "<ul><li>{a}</li></ul>", "无", "无")}}));
  EXPECT_EQ(request["max_tokens"], 1200);
  EXPECT_EQ(request["temperature"], 0.0);
  EXPECT_EQ(request["top_p"], 1.0);
  EXPECT_EQ(request["presence_penalty"], 0.0);
  EXPECT_EQ(request["frequency_penalty"], 0.0);
  // The JSON shape is asked for in the prompt text alone, so neither of these request keys may
  // appear.
  EXPECT_FALSE(request.contains("tools"));
  EXPECT_FALSE(request.contains("response_format"));

  // Hints, an empty goal, a light DOM, and settings of the caller's own.
  const auto custom = generator(config::ModelSettings{.temperature = 0.5, .max_tokens = 77});
  chat_.reply_text(R"({"fields": {}})");
  custom.generate(
      "", "",
      {.hint_selector = "li.item",
       .require_substring = "/item/",
       .dom_for_planning = {
           {"title", "T"}, {"url", "http://x/"}, {"nodes", {{{"tag", "h1"}, {"text", " Hi "}}}}}});
  const Json second = chat_.last_request().json;
  // Empty goal and HTML stay blank here, while a missing hint or URL part reads "无" in the first
  // request. The node text " Hi " is trimmed.
  EXPECT_EQ(second["messages"][1]["content"],
            user_prompt("", "[DOM摘要] title=T url=http://x/\nh1: Hi", "", "li.item", "/item/"));
  EXPECT_EQ(second["max_tokens"], 77);
  EXPECT_EQ(second["temperature"], 0.5);

  // An empty map is no DOM; 20001 characters of HTML lose the last one.
  chat_.reply_text(R"({"fields": {}})");
  // Each of these characters takes three bytes in UTF-8, so the text is 60,000 bytes long. It is
  // sent whole except for the final X, which shows that the limit of 20000 counts characters and
  // that no character is split.
  std::string html;
  for (int i = 0; i < 20000; ++i) html += "页";
  gen.generate(html + "X", "w", {.dom_for_planning = Json::object()});
  EXPECT_EQ(chat_.last_request().json["messages"][1]["content"],
            user_prompt("w", "(未提供紧凑DOM，仅HTML截断)", html, "无", "无"));
}

// Covers how a reply is unwrapped and accepted. What is required is an object with a "fields" key;
// the values under it are not checked.
TEST_F(RuleDrafterTest, RepliesBecomeTablesOrTheEmptyTable) {
  struct Case {
    const char* name;
    std::string reply;
    Json expected;
  };
  const Json fields = Json::parse(R"({"fields": {"title": {"css": "h1", "attr": "text"}}})");
  // An accepted object is returned as it came: extra keys stay, a missing "fallback" is not added
  // and a null "fields" is kept. An array, an object without "fields", or text that does not
  // decode gives the empty table instead of an error.
  const std::vector<Case> cases = {
      {"prose around a json fence",
       "Here:\n```json\n{\"fields\": {\"title\": {\"css\": \"h1\", \"attr\": "
       "\"text\"}}}\n```\nDone.",
       fields},
      {"two fences: the first counts",
       "```json\n{\"fields\": {\"a\": 1}}\n```\n```\n{\"fields\": {\"b\": 2}}\n```",
       Json::parse(R"({"fields": {"a": 1}})")},
      {"untagged fence", "```\n{\"fields\": {\"a\": 1}}```",
       Json::parse(R"({"fields": {"a": 1}})")},
      {"capital JSON tag", "```JSON\n{\"fields\": {\"a\": 1}}\n```", kEmptyTable},
      {"bare object kept whole", R"({"fields": {"t": {"xpath": "//h1"}}, "extra": [1]})",
       Json::parse(R"({"fields": {"t": {"xpath": "//h1"}}, "extra": [1]})")},
      {"null fields kept", R"({"fields": null, "fallback": []})",
       Json::parse(R"({"fields": null, "fallback": []})")},
      {"an array", R"([{"css": "h1"}])", kEmptyTable},
      {"no fields key", R"({"rules": {}})", kEmptyTable},
      {"not json", "I cannot help with that.", kEmptyTable},
      {"empty", "", kEmptyTable},
  };
  const auto gen = generator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat_.reply_text(c.reply);
    const Json table = gen.generate("<h1>x</h1>", "title");
    EXPECT_EQ(table, c.expected);
    // Object equality may ignore the order of keys, depending on the JSON type, so the dumped text
    // is compared as well.
    EXPECT_EQ(table.dump(), c.expected.dump());  // key order as decoded
  }
  // A message without content reaches the generator as the answer's JSON text: no table.
  chat_.reply_answer(ChatServer::answer({{"role", "assistant"}, {"content", nullptr}}));
  EXPECT_EQ(gen.generate("<h1>x</h1>", "title"), kEmptyTable);
}

// The digest has one header line, then one "label: text" line for each node that has text.
TEST_F(RuleDrafterTest, DomDigest) {
  Json nodes = Json::array();
  for (int i = 0; i < 900; ++i) {
    // The first 100 nodes have text, more than the default limit of 80, so the limit and not a
    // lack of text ends the digest.
    nodes.push_back({{"idx", i}, {"tag", "li"}, {"text", i < 100 ? "n" + std::to_string(i) : ""}});
  }
  const Json light = {{"title", "T"}, {"url", "u"}, {"nodes", nodes}};
  const std::string digest = rule_drafter::_dom_excerpt_from_state(light);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = digest.find('\n', start);
    // On the last line end is npos; the subtraction then gives a huge length, which substr cuts to
    // what remains. The line is stored before the break, so it is not lost.
    lines.push_back(digest.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // One header and 80 nodes, n0 to n79.
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines.front(), "[DOM摘要] title=T url=u");
  EXPECT_EQ(lines[1], "li: n0");
  EXPECT_EQ(lines.back(), "li: n79");

  struct Case {
    const char* name;
    Json state;
    std::int64_t max_nodes;
    std::string expected;
  };
  // A non-empty selector is preferred as the label, then the tag; with neither the label is blank,
  // giving ": bare". Nodes with blank or null text are skipped. A malformed node discards the
  // whole digest, including the good node before it. An empty map gives no header, but a map with
  // just unknown keys does.
  const std::vector<Case> cases = {
      {"empty map", Json::object(), 80, ""},
      {"no known keys", {{"other", 1}}, 80, "[DOM摘要] title= url="},
      {"selector, tag, neither", Json::parse(R"({"title": "T", "url": "http://x/", "nodes": [
           {"tag": "body", "text": "  "}, {"tag": "h1", "text": "  Hi  "},
           {"selector": "#a", "tag": "a", "text": "Link"}, {"selector": "", "tag": "p", "text": "P"},
           {"text": "bare"}, {"tag": "i", "text": null}]})"),
       80, "[DOM摘要] title=T url=http://x/\nh1: Hi\n#a: Link\np: P\n: bare"},
      {"max_nodes 0", light, 0, "[DOM摘要] title=T url=u"},
      {"max_nodes 2", light, 2, "[DOM摘要] title=T url=u\nli: n0\nli: n1"},
      {"a null node", Json::parse(R"({"title": "T", "nodes": [{"tag": "a", "text": "x"}, null]})"),
       80, ""},
      {"null nodes", Json::parse(R"({"title": "T", "nodes": null})"), 80, ""},
      {"text not a text", Json::parse(R"({"nodes": [{"tag": "a", "text": 5}]})"), 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_drafter::_dom_excerpt_from_state(c.state, c.max_nodes), c.expected);
  }
  // A state that is null itself raises TypeError, unlike null nodes inside a map, which give an
  // empty digest.
  EXPECT_THROW(rule_drafter::_dom_excerpt_from_state(nullptr), TypeError);

  // A digest that cannot be built sends the placeholder.
  chat_.reply_text(R"({"fields": {}})");
  generator().generate("<p>", "w", {.dom_for_planning = Json::parse(R"({"nodes": [null]})")});
  EXPECT_EQ(chat_.last_request().json["messages"][1]["content"],
            user_prompt("w", "(未提供紧凑DOM，仅HTML截断)", "<p>", "无", "无"));
}

// The content of the first fenced block is returned, and text without a fence comes back
// unchanged.
TEST_F(RuleDrafterTest, FenceStripping) {
  // The lower-case tag and the line break after it are removed, but the line break before the
  // closing fence stays.
  EXPECT_EQ(rule_drafter::_strip_fence("```json\n{}\n```"), "{}\n");
  EXPECT_EQ(rule_drafter::_strip_fence("a ```x``` b ```y```"), "x");
  // An upper-case tag is treated as content, which is why such replies fail to decode in the tests
  // above.
  EXPECT_EQ(rule_drafter::_strip_fence("```JSON {}```"), "JSON {}");
  EXPECT_EQ(rule_drafter::_strip_fence("no fence"), "no fence");
  // Two fences with nothing between them do not count as a block, so the text is left as it is.
  EXPECT_EQ(rule_drafter::_strip_fence("``````"), "``````");
}

TEST_F(RuleDrafterTest, Errors) {
  const auto gen = generator();
  // A digest source that is not a map is a caller's mistake and raises TypeError before a request
  // is sent. An empty array is refused too, although an empty map is accepted as no DOM.
  EXPECT_THROW(gen.generate("<p>", "w", {.dom_for_planning = "div"}), TypeError);
  EXPECT_THROW(gen.generate("<p>", "w", {.dom_for_planning = Json::array()}), TypeError);
  EXPECT_TRUE(chat_.requests().empty());

  chat_.reply_error(503, "overloaded");
  // A failed service call reaches the caller as an exception; the empty table stands for replies
  // that arrived but could not be used.
  EXPECT_THROW(gen.generate("<p>", "w"), llm::ModelServiceError);

  // The model family is checked in the constructor, so an unsuitable one fails before generate()
  // can be called.
  EXPECT_THROW(LlmRuleGenerator(config::ModelSettings{.model_family = "vision"}, service()),
               ValueError);
}

}  // namespace
}  // namespace gleanstack::parser
