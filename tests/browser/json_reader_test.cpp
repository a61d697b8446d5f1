// The drivers' fast JSON reader: decoding as the lenient decoder would, its bounds, and
// reading single members out of protocol messages.
#include "gleanstack/browser/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gleanstack::browser {
namespace {

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonReader, DecodesAsTheLenientDecoderWithinItsBounds) {
  const std::vector<std::string> texts = {
      R"({"a":{"b":{"c":[{"d":1,"e":{"f":2}},{"g":3}]},"h":4},"i":[[],{}],"j":"x"})",
      R"({"dup":{"k":1},"other":2,"dup":{"k":3}})",  // the last value, at the first place
      R"([1e-400, -0.0, 1.5e300, 12345678901234567890])",
      nested(kMaxJsonDepth, "1"),
      "{\"bad\":\"a\xff"
      "b\"}",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(decode_json(text), parse_json_lenient(text)) << text.substr(0, 80);
  }
  for (const std::string& bad : std::vector<std::string>{nested(kMaxJsonDepth + 1, "1"), "[1e400]",
                                                         "{\"n\":-1e400}", "[1,]", "{\"a\":1} x"}) {
    EXPECT_THROW(decode_json(bad), JsonDecodeError) << bad.substr(0, 80);
  }
}

TEST(JsonReader, ReadsMembersWithoutDecodingTheRest) {
  const std::string reply = R"({"id":7,"result":{"result":{"type":"string","value":"<p \"q\">"},)"
                            R"("exceptionDetails":{"text":"x"}},"tail":[1,2]})";
  EXPECT_EQ(json_member(reply, {"result", "result", "value"}), R"("<p \"q\">")");
  EXPECT_EQ(json_member(reply, {"tail"}), "[1,2]");
  EXPECT_EQ(json_member(reply, {"missing"}), std::nullopt);
  EXPECT_EQ(json_member(reply, {"id", "x"}), std::nullopt);  // not a map on the way

  const auto found = json_members(*json_member(reply, {"result"}), {"exceptionDetails", "result"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], R"({"text":"x"})");
  EXPECT_EQ(found[1], R"({"type":"string","value":"<p \"q\">"})");
  EXPECT_EQ(json_members("[1]", {"a"}), std::vector<std::optional<std::string_view>>{std::nullopt});

  // Malformed text on the way, and nesting beyond the bound, are errors.
  EXPECT_THROW(json_member(R"({"a":[1,}, "b":2})", {"b"}), JsonDecodeError);
  EXPECT_THROW(json_members(R"({"a":)", {"b"}), JsonDecodeError);
  EXPECT_THROW(json_member("{\"a\":" + nested(kMaxJsonDepth, "1") + ",\"b\":1}", {"b"}),
               JsonDecodeError);

  const MessageHead reply_head = read_message_head(reply);
  EXPECT_EQ(reply_head.id, 7);
  EXPECT_EQ(reply_head.method, std::nullopt);
  const MessageHead event = read_message_head(R"({"method":"Page.loadEventFired","params":{)");
  EXPECT_EQ(event.id, std::nullopt);
  EXPECT_EQ(event.method, "Page.loadEventFired");
  EXPECT_THROW(read_message_head("not json"), JsonDecodeError);
  EXPECT_THROW(read_message_head("[1]"), JsonDecodeError);
}

TEST(JsonReader, ReadsEscapedTextsWhereverTheirEscapesFall) {
  // Escaped quotes and backslashes at every place around a 16-byte boundary, runs of
  // backslashes among them, and a multi-byte text: the member after each text is still found,
  // and the text decodes as the lenient decoder reads it.
  for (const std::string& escape :
       {std::string("\\\""), std::string("\\\\"), std::string("\\\\\\\""), std::string("台\\n")}) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = std::string(at, 'a') + escape + std::string(at % 7, 'b');
      const std::string document = "{\"t\":\"" + text + "\",\"n\":[1]}";
      EXPECT_EQ(json_member(document, {"t"}), "\"" + text + "\"") << document;
      EXPECT_EQ(json_member(document, {"n"}), "[1]") << document;
      EXPECT_EQ(decode_json(document), parse_json_lenient(document)) << document;
    }
  }
  // A backslash as the last byte leaves the text open.
  EXPECT_THROW(json_member("{\"t\":\"" + std::string(15, 'a') + "\\", {"n"}), JsonDecodeError);
  EXPECT_THROW(json_member("{\"t\":\"" + std::string(30, 'a'), {"n"}), JsonDecodeError);
}

TEST(JsonReader, DecodesAMemberTextIntoMemoryAtHand) {
  const std::string reply =
      R"({"result":{"type":"string","value":"{\"a\":[1,\"\u00e9\"]}"},"more":1})";
  std::string out(1000, 'x');
  const char* memory = out.data();
  ASSERT_TRUE(decode_json_string_member(reply, {"result", "value"}, out));
  EXPECT_EQ(out, "{\"a\":[1,\"\xc3\xa9\"]}");
  EXPECT_EQ(out.data(), memory);  // no new memory for a text that fits

  // Missing, not a text, or a text only the lenient decoder reads: false.
  EXPECT_FALSE(decode_json_string_member(reply, {"result", "missing"}, out));
  EXPECT_FALSE(decode_json_string_member(reply, {"more"}, out));
  EXPECT_FALSE(decode_json_string_member("[1]", {"result"}, out));
  EXPECT_FALSE(decode_json_string_member("{\"v\":\"a\xff\"}", {"v"}, out));
  EXPECT_FALSE(decode_json_string_member(R"({"v":"\udc00"})", {"v"}, out));
  EXPECT_THROW(decode_json_string_member(R"({"a":[1,}, "v":"x"})", {"v"}, out), JsonDecodeError);
}

}  // namespace
}  // namespace gleanstack::browser
