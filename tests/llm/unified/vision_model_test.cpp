/*
 * Runs a VisionModel against two local test servers, one that answers chat calls with scripted
 * replies and records the requests, and one that serves images. The checks cover both ends of a
 * call: the JSON that leaves, with web images turned into data URLs, and the text or error that
 * comes back. A reply is scripted before the call that consumes it, and the recorded request is
 * read afterwards. Input that must be refused is recognised by the request list staying empty.
 */
#include "gleanstack/llm/unified/vision_model.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "gleanstack/core/values.h"
#include "tests/support/chat_server.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

namespace gleanstack::llm {
namespace {

using gleanstack::testing::ChatServer;

// A 2 x 1 RGB PNG.
std::string tiny_png() {
  gsize size = 0;
  guchar* data = g_base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAAD0lEQVR4nGP438AgoGAAAAkhAeBzM8QoAAAAAElF"
      "TkSuQmCC",
      &size);
  // The length is passed explicitly because a PNG contains zero bytes, which would end a C string
  // early. The GLib buffer belongs to the caller, so it is freed once the copy exists.
  std::string out(reinterpret_cast<const char*>(data), size);
  g_free(data);
  return out;
}

// Googletest builds a new fixture for each test, so scripted replies and recorded requests do not
// carry over from one test to the next.
class VisionModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    images_.server().Get("/ok.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(tiny_png(), "image/png");
    });
    // The download itself succeeds and only the content is no image, so this route exercises the
    // check of the bytes rather than a failed fetch.
    images_.server().Get("/broken.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>gone</html>", "text/html");
    });
    images_.start();
  }
  ModelServiceConfig config() const {
    // The key is a distinctive string so that the first test can search the captured log lines for
    // it.
    return {.base_url = chat_.base_url(), .api_key = "sk-vision-key", .model = "vision-model"};
  }

  ChatServer chat_;
  gleanstack::testing::TestServer images_;
};

TEST_F(VisionModelTest, WebImagesTravelInlineAndBadOnesAreDropped) {
  const Json text_part = {{"type", "text"}, {"text", "这是什么？"}};
  const Json data_part = {{"type", "image_url"},
                          {"image_url", {{"url", "data:image/jpeg;base64,AAAA"}}}};
  const Json web_part = {{"type", "image_url"},
                         {"image_url", {{"url", images_.url("/ok.png")}, {"detail", "low"}}}};
  const Json bad_part = {{"type", "image_url"},
                         {"image_url", {{"url", images_.url("/broken.png")}}}};
  // The last message holds nothing but the bad image. Dropping the image must leave that message
  // in place with an empty content list, so the message count stays 3.
  const Json messages = Json::array({
      {{"role", "system"}, {"content", "describe images"}},
      {{"role", "user"}, {"content", Json::array({text_part, data_part, web_part})}},
      {{"role", "user"}, {"content", Json::array({bad_part})}},
  });
  // Copied before the call, so a rewrite of the caller's messages in place would show up in the
  // comparison.
  const Json before = messages;

  // Capturing starts before the model is constructed, so lines written by the constructor and by
  // the call both count towards the three debug lines expected below.
  gleanstack::testing::LogCapture logs;
  VisionModel model(config());
  chat_.reply_text("a small picture");
  EXPECT_EQ(model.chat(messages, {{"max_tokens", 50}}), "a small picture");
  EXPECT_EQ(messages, before);

  const Json sent = chat_.last_request().json;
  ASSERT_EQ(sent["messages"].size(), 3u);
  EXPECT_EQ(sent["messages"][0], messages[0]);
  const Json& parts = sent["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], text_part);
  EXPECT_EQ(parts[1], data_part);
  EXPECT_EQ(parts[2].size(), 2u);
  EXPECT_EQ(parts[2]["image_url"].size(), 1u);  // "detail" is not carried over
  const std::string url = parts[2]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
  gsize size = 0;
  // The prefix "data:image/png;base64," is 22 characters long, so the base64 payload starts at
  // index 22.
  guchar* png = g_base64_decode(url.substr(22).c_str(), &size);
  // The PNG colour type is at offset 25: 8 signature bytes, 4 of chunk length, 4 of chunk type, 4
  // of width, 4 of height and 1 of bit depth come first. Reading it needs at least 26 bytes.
  ASSERT_GE(size, 26u);
  EXPECT_EQ(png[25], 2);  // RGB
  g_free(png);
  EXPECT_EQ(sent["messages"][2]["content"], Json::array());
  EXPECT_EQ(sent["max_tokens"], 50);

  const std::vector<std::string> debug = logs.texts("debug");
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_EQ(debug[0], "[muti_llm] model=vision-model, base=" + chat_.base_url());
  // The log shows the messages as sent, after the images were replaced, not as the caller passed
  // them.
  EXPECT_EQ(debug[1], "messages:\n " + text_form(sent["messages"]));
  EXPECT_EQ(debug[2], "kwargs:\n {'max_tokens': 50}");
  EXPECT_EQ(logs.texts("warning"), (std::vector<std::string>{"[image-sanitize] 跳过不可识别图片: " +
                                                             images_.url("/broken.png")}));
  for (const auto& line : logs.texts()) EXPECT_EQ(line.find("sk-vision-key"), std::string::npos);
}

TEST_F(VisionModelTest, MalformedMessagesSendNothing) {
  VisionModel model(config());
  // Here image_url is a bare string instead of an object with a url member, which is a TypeError
  // even though the address itself would load.
  const Json text_image_url = {{"type", "image_url"}, {"image_url", images_.url("/ok.png")}};
  EXPECT_THROW(
      model.chat(Json::array({{{"role", "user"}, {"content", Json::array({text_image_url})}}})),
      TypeError);
  EXPECT_THROW(model.chat(nullptr), TypeError);
  // The model name comes from the configuration, so giving it again among the extra arguments is
  // refused.
  EXPECT_THROW(model.chat(Json::array(), {{"model", "x"}}), TypeError);
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(VisionModelTest, RepliesAreAlwaysText) {
  // The content is null here, and the expected text below has no content member, so a null member
  // is left out when the whole answer becomes the reply.
  const Json tool_answer = ChatServer::answer(
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", Json::array({ChatServer::tool_call("c1", "f", Json::object())})}},
      nullptr);
  struct Case {
    const char* name;
    Json answer;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"text", ChatServer::answer({{"role", "assistant"}, {"content", "hello"}}), "hello"},
      {"empty text", ChatServer::answer({{"role", "assistant"}, {"content", ""}}), ""},
      {"tool calls give the whole answer", tool_answer,
       R"({"id":"chatcmpl-test","object":"chat.completion","created":1700000000,)"
       R"("model":"scripted-model","choices":[{"index":0,"message":{"role":"assistant",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},)"
       R"("finish_reason":"stop"}]})"},
  };
  VisionModel model(config());
  for (const Case& c : cases) {
    chat_.reply_answer(c.answer);
    EXPECT_EQ(model.chat(Json::array({{{"role", "user"}, {"content", "hi"}}}),
                         {{"tools", Json::array()}, {"tool_choice", "auto"}, {"json_mode", true}}),
              c.reply)
        << c.name;
    // With messages removed, the dump must match exactly. It shows that the empty tools list and
    // tool_choice are not sent, and that json_mode becomes response_format.
    Json members = chat_.last_request().json;
    members.erase("messages");
    EXPECT_EQ(members.dump(),
              R"({"model":"vision-model","response_format":{"type":"json_object"}})");
  }
  EXPECT_EQ(model.get_usage(ChatServer::answer({{"content", "x"}})), 15);

  // An answer that is no chat completion is a service error, never a reply.
  chat_.reply_answer({{"choices", Json::array()}, {"usage", nullptr}});
  EXPECT_THROW(model.chat(Json::array({{{"role", "user"}, {"content", "hi"}}})), ModelServiceError);
}

}  // namespace
}  // namespace gleanstack::llm
