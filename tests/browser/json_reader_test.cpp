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

}  // namespace
}  // namespace gleanstack::browser
