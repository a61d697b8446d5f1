/*
 * Drives the chat client against a scripted local server and checks both directions of the
 * traffic. A test queues a reply on chat_, calls chat on a model, then looks at the recorded
 * request, the returned value or the error. Messages and options become one JSON body in a fixed
 * order; the answer becomes a text, a map with tool calls, or its own JSON text. Later tests cover
 * failures, the size cap, time-outs, interrupts and connection reuse, and how a backend gets its
 * settings from a config or from the environment.
 */
#include "gleanstack/llm/unified/prose_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "gleanstack/core/interrupt.h"
#include "gleanstack/llm/model_backend.h"
#include "tests/support/chat_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"

namespace gleanstack::llm {
namespace {

using gleanstack::testing::chat_usage;
using gleanstack::testing::ChatServer;

// Error texts and log lines are searched for this exact string, so it must stay distinctive enough
// not to occur in them by chance.
constexpr const char* kKey = "sk-test-secret-0123456789";

// Pairs that start with a string are read as one object by the JSON library; the array call around
// them makes the result a list with a single message.
Json user(const std::string& text) { return Json::array({{{"role", "user"}, {"content", text}}}); }

// Returns the keys in the order the members hold in the parsed body, which is how the order of a
// request is checked.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.items()) out.push_back(key);
  return out;
}

// GoogleTest builds a new fixture object for each test, so queued replies and recorded requests do
// not carry over from one test to the next.
class ProseModelTest : public ::testing::Test {
 protected:
  // The address comes from the running server, so a config has to be made while chat_ is alive.
  ModelServiceConfig config() const {
    return {.base_url = chat_.base_url(), .api_key = kKey, .model = "test-model"};
  }
  ChatServer chat_;
};

TEST_F(ProseModelTest, RequestCarriesMessagesModelAndOptionsInOrder) {
  ProseModel model(config());
  chat_.reply_text("ok");
  const Json messages = Json::array(
      {{{"role", "system"}, {"content", "你是助手"}}, {{"role", "user"}, {"content", "hi"}}});
  const Json options = {{"temperature", 0.0},
                        {"max_tokens", 1200},
                        {"top_p", 1.0},
                        {"presence_penalty", 0.0},
                        {"frequency_penalty", 0.0}};
  EXPECT_EQ(model.chat(messages, options), "ok");

  const auto req = chat_.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // Messages and model come first, then the options in the order the caller gave them.
  EXPECT_EQ(keys(req.json),
            (std::vector<std::string>{"messages", "model", "temperature", "max_tokens", "top_p",
                                      "presence_penalty", "frequency_penalty"}));
  EXPECT_EQ(req.json["messages"], messages);
  EXPECT_EQ(req.json["model"], "test-model");
  EXPECT_EQ(req.json["max_tokens"], 1200);
  // 0.0 has to stay a float on its way out; written as 0 it would be parsed as an integer here.
  EXPECT_TRUE(req.json["temperature"].is_number_float());
  // The parsed body would look the same with escaped characters, so only the raw text can show
  // this.
  EXPECT_NE(req.body.find("你是助手"), std::string::npos);  // non-ASCII text as it is
}

TEST_F(ProseModelTest, ControlOptionsShapeTheRequest) {
  const Json tool = {{"type", "function"},
                     {"function", {{"name", "op_list_shallow"}, {"parameters", Json::object()}}}};
  struct Case {
    const char* name;
    Json options;
    Json members;  // what follows "messages" and "model", in order
  };
  // Control options are translated rather than sent under their own names. Tools and tool_choice
  // move behind the ordinary options, and tool_choice goes only with a non-empty tool list.
  // json_mode and thinking_mode overwrite an existing member where it stands: {thinking: 1,
  // max_tokens: 10, thinking_mode: "deep"} gives {thinking: "deep", max_tokens: 10}.
  const std::vector<Case> cases = {
      {"no options", Json::object(), Json::object()},
      {"null options", nullptr, Json::object()},
      {"empty tools drop tool_choice",
       {{"tools", Json::array()}, {"tool_choice", "auto"}},
       Json::object()},
      {"tool_choice without tools", {{"tool_choice", "auto"}}, Json::object()},
      {"tools then tool_choice after the ordinary options",
       {{"tools", Json::array({tool})}, {"tool_choice", "auto"}, {"temperature", 0.2}},
       {{"temperature", 0.2}, {"tools", Json::array({tool})}, {"tool_choice", "auto"}}},
      {"tools alone", {{"tools", Json::array({tool})}}, {{"tools", Json::array({tool})}}},
      {"json mode", {{"json_mode", true}}, {{"response_format", {{"type", "json_object"}}}}},
      {"json mode off", {{"json_mode", false}}, Json::object()},
      {"json mode replaces response_format in its place",
       {{"response_format", {{"type", "text"}}}, {"top_p", 0.5}, {"json_mode", true}},
       {{"response_format", {{"type", "json_object"}}}, {"top_p", 0.5}}},
      {"thinking mode passed unchanged",
       {{"thinking_mode", {{"type", "enabled"}}}},
       {{"thinking", {{"type", "enabled"}}}}},
      {"thinking mode replaces thinking",
       {{"thinking", 1}, {"max_tokens", 10}, {"thinking_mode", "deep"}},
       {{"thinking", "deep"}, {"max_tokens", 10}}},
      {"unset thinking mode", {{"thinking_mode", ""}}, Json::object()},
  };
  // One model serves the whole table, so an option that stuck from an earlier call would show in a
  // later case.
  ProseModel model(config());
  for (const Case& c : cases) {
    chat_.reply_text("ok");
    EXPECT_EQ(model.chat(user("hi"), c.options), "ok") << c.name;
    Json members = chat_.last_request().json;
    members.erase("messages");
    members.erase("model");
    // Comparing the dumped texts makes the order of members count as well as their values.
    EXPECT_EQ(members.dump(), c.members.dump()) << c.name;
  }
}

TEST_F(ProseModelTest, BadArgumentsSendNothing) {
  ProseModel model(config());
  try {
    // The model belongs to the config, so it is refused as an option, and the error names it.
    model.chat(user("hi"), {{"model", "other"}});
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'model'"), std::string::npos) << e.what();
  }
  // Messages must be a list; even a map is refused.
  for (const Json& messages : {Json(nullptr), Json("hi"), Json::object()}) {
    try {
      model.chat(messages);
      FAIL() << "no error";
    } catch (const TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("'messages'"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(model.chat(user("hi"), Json::array()), TypeError);
  // The checks run before anything is sent, so the server has seen no request at all.
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(ProseModelTest, ReplyShapes) {
  const Json full_call = ChatServer::tool_call("call_1", "op_paginate", {{"max_pages", 2}});
  // A missing type comes back as "function".
  const Json no_type = {{"id", "call_2"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}};
  // An empty type is treated like a missing one, and absent arguments come back as null.
  const Json empty_type = {{"id", "call_3"}, {"type", ""}, {"function", {{"name", "g"}}}};
  // The missing id is present as null in the reply, so a reader can rely on the member being
  // there.
  const Json no_id = {{"type", "function"}, {"function", {{"name", "h"}, {"arguments", "{}"}}}};
  // The function map is built even when the call has none, with null for both name and arguments.
  const Json no_function = {{"id", "call_5"}, {"type", "function"}};
  // The lambda is called on the spot with null content and six calls, the last of them a bare text
  // that is passed through unchanged.
  const Json message_with = [](Json content, Json calls) {
    Json m = {{"role", "assistant"}, {"content", std::move(content)}};
    if (!calls.is_null()) m["tool_calls"] = std::move(calls);
    return ChatServer::answer(std::move(m), nullptr);
  }(nullptr, Json::array({full_call, no_type, empty_type, no_id, no_function, "odd"}));

  const Json null_content = ChatServer::answer({{"role", "assistant"}, {"content", nullptr}});
  // The null usage is missing from the expected text below: members that are null are dropped when
  // an answer is given back as JSON.
  const Json empty_choices = {{"id", "x"}, {"choices", Json::array()}, {"usage", nullptr}};
  const Json plain_choice = {{"choices", Json::array({"just text"})}};

  struct Case {
    const char* name;
    Json answer;
    Json reply;
  };
  // The shape of the reply depends on the message. Tool calls give a map with content and
  // tool_calls, even when the content is null; an empty list of calls is ignored and the text is
  // returned. With neither text nor calls, the whole answer comes back as JSON text, so the caller
  // still gets a string.
  const std::vector<Case> cases = {
      {"text", ChatServer::answer({{"role", "assistant"}, {"content", "你好"}}), "你好"},
      {"empty text", ChatServer::answer({{"role", "assistant"}, {"content", ""}}), ""},
      {"empty tool calls and text",
       ChatServer::answer({{"role", "assistant"}, {"content", "t"}, {"tool_calls", Json::array()}}),
       "t"},
      {"tool calls",
       message_with,
       {{"content", nullptr},
        {"tool_calls", Json::array({full_call,
                                    {{"id", "call_2"},
                                     {"type", "function"},
                                     {"function", {{"name", "f"}, {"arguments", "{}"}}}},
                                    {{"id", "call_3"},
                                     {"type", "function"},
                                     {"function", {{"name", "g"}, {"arguments", nullptr}}}},
                                    {{"id", nullptr},
                                     {"type", "function"},
                                     {"function", {{"name", "h"}, {"arguments", "{}"}}}},
                                    {{"id", "call_5"},
                                     {"type", "function"},
                                     {"function", {{"name", nullptr}, {"arguments", nullptr}}}},
                                    "odd"})}}},
      {"null content, no tool calls", null_content,
       R"({"id":"chatcmpl-test","object":"chat.completion","created":1700000000,)"
       R"("model":"scripted-model","choices":[{"index":0,"message":{"role":"assistant"},)"
       R"("finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,)"
       R"("total_tokens":15}})"},
      // Answers that are no chat completion never come back from the service (the client
      // refuses them); read on their own they give their JSON text.
      {"empty choices", empty_choices, R"({"id":"x","choices":[]})"},
      {"first choice not a map", plain_choice, R"({"choices":["just text"]})"},
  };
  ProseModel model(config());
  for (const Case& c : cases) {
    // Each answer is first read on its own, then sent through the server where possible; both ways
    // must give the same reply.
    EXPECT_EQ(read_prose_reply(c.answer).dump(), c.reply.dump()) << c.name;
    if (c.answer == empty_choices || c.answer == plain_choice) continue;
    chat_.reply_answer(c.answer);
    EXPECT_EQ(model.chat(user("hi")).dump(), c.reply.dump()) << c.name;
  }
  // A text is returned as it is, without added quotes, whereas a list becomes its JSON text.
  EXPECT_EQ(read_prose_reply("plain"), "plain");
  EXPECT_EQ(read_prose_reply(Json::array({1})), "[1]");
}

TEST_F(ProseModelTest, UsageTotals) {
  ProseModel model(config());
  struct Case {
    Json response;
    std::int64_t total;
  };
  // A total that is readable and not zero is used as it stands; otherwise prompt and completion
  // tokens are added. With total 0, 50 and 20 give 70. Numbers may come as text, with spaces
  // around them, and fractions are cut: "7" and 3.9 give 7 + 3 = 10. What cannot be read counts as
  // 0.
  const std::vector<Case> cases = {
      {{{"usage", {{"total_tokens", 120}}}}, 120},
      {{{"usage", {{"total_tokens", 0}, {"prompt_tokens", 50}, {"completion_tokens", 20}}}}, 70},
      {{{"usage", {{"prompt_tokens", "7"}, {"completion_tokens", 3.9}}}}, 10},
      {{{"usage", {{"total_tokens", "many"}, {"prompt_tokens", 5}}}}, 5},
      {{{"usage", {{"total_tokens", " 42 "}}}}, 42},
      {{{"usage", {{"total_tokens", Json::array({1})}, {"prompt_tokens", nullptr}}}}, 0},
      {{{"usage", "lots"}}, 0},
      {{{"usage", nullptr}}, 0},
      {{{"usage", Json::object()}}, 0},
      {{{"id", "no usage"}}, 0},
      {"a reply text", 0},
      {{{"content", nullptr}, {"tool_calls", Json::array()}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(model.get_usage(c.response), c.total) << c.response;
  // This call takes the usage map itself, not the response around it.
  EXPECT_EQ(model._read_usage_total({{"prompt_tokens", 2}, {"completion_tokens", 3}}), 5);

  // The answer of a request made through the client.
  chat_.reply_text("ok", chat_usage(11, 4));
  // chat returns just the reply, which carries no usage, so the full answer is fetched from the
  // client: 11 + 4 = 15.
  const Json answer = model.client().create({{"messages", user("hi")}, {"model", "m"}});
  EXPECT_EQ(model.get_usage(answer), 15);
}

TEST_F(ProseModelTest, ServiceErrorsCarryTheServiceMessageAndNeverTheKey) {
  struct Case {
    const char* name;
    ChatServer::Reply reply;
    long status;
    std::string fragment;
  };
  // The detail comes from error.message, from error itself when that is a text, or else from the
  // body. A status of 200 does not make an answer good: without a message in a first choice it is
  // still raised as a service error that keeps the 200.
  const std::vector<Case> cases = {
      {"401 with an error body",
       {.status = 401, .body = R"({"error": {"message": "Invalid API key", "type": "auth"}})"},
       401,
       "model service error 401: Invalid API key"},
      {"429 with an error text",
       {.status = 429, .body = R"({"error": "slow down"})"},
       429,
       "slow down"},
      {"500 that is not JSON",
       {.status = 500, .body = "<html>Bad gateway</html>", .content_type = "text/html"},
       500,
       "<html>Bad gateway</html>"},
      {"200 that is not JSON",
       {.status = 200, .body = "not json", .content_type = "text/plain"},
       200,
       "not JSON: not json"},
      {"200 without choices",
       {.status = 200, .body = R"({"error": {"message": "quota exceeded"}})"},
       200,
       "no choices: quota exceeded"},
      {"200 that is a JSON text", {.status = 200, .body = R"("hello")"}, 200, "no choices"},
      {"choices that are no list",
       {.status = 200, .body = R"({"choices": "x"})"},
       200,
       R"(not a chat completion (no message in a first choice): {"choices":"x"})"},
      {"a null message",
       {.status = 200, .body = R"({"choices": [{"message": null}]})"},
       200,
       "not a chat completion"},
      {"no choice", {.status = 200, .body = R"({"choices": []})"}, 200, "not a chat completion"},
      {"a choice that is a text",
       {.status = 200, .body = R"({"choices": ["just text"]})"},
       200,
       "not a chat completion"},
      {"the key echoed back",
       {.status = 403,
        .body = std::string(R"({"error": {"message": "key )") + kKey + R"( is revoked"}})"},
       403,
       "key *** is revoked"},
  };
  // Set up before the model, so that lines logged during its construction are searched for the key
  // too.
  gleanstack::testing::LogCapture logs;
  ProseModel model(config());
  for (const Case& c : cases) {
    chat_.push(c.reply);
    try {
      model.chat(user("hi"));
      // Records the failure and goes on with the next case, where FAIL would leave the test.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ModelServiceError& e) {
      const std::string text = e.what();
      EXPECT_EQ(e.status(), c.status) << c.name;
      EXPECT_NE(text.find(c.fragment), std::string::npos) << c.name << ": " << text;
      // The service may repeat the key in its own message, as the last case does, so the text has
      // to be masked and not merely built without the key.
      EXPECT_EQ(text.find(kKey), std::string::npos) << c.name;
    }
  }
  for (const std::string& line : logs.texts()) EXPECT_EQ(line.find(kKey), std::string::npos);

  // An unreachable service.
  chat_.stop();
  // No HTTP status exists in this case, yet callers can catch the same error type as for a bad
  // answer.
  EXPECT_THROW(model.chat(user("hi")), ModelServiceError);
}

TEST_F(ProseModelTest, AnAnswerPastTheSizeCapIsRefused) {
  ProseModel model(config());
  // A well-formed answer whose text alone passes the cap.
  chat_.reply_text(std::string(kMaxChatAnswerBytes, 'x'));
  // The queued text alone has as many bytes as the cap, so the JSON around it pushes the answer
  // over.
  try {
    model.chat(user("hi"));
    ADD_FAILURE() << "no error";
  } catch (const ModelServiceError& e) {
    EXPECT_EQ(std::string(e.what()), "model service answer is larger than " +
                                         std::to_string(kMaxChatAnswerBytes) +
                                         " bytes; reading stopped");
    // The status is still 200, because the service answered normally and it was the client that
    // stopped reading.
    EXPECT_EQ(e.status(), 200);
  }
  // The client works again afterwards, also for an answer just under the cap.
  chat_.reply_text(std::string(kMaxChatAnswerBytes / 2, 'y'));
  // The reference points into the temporary reply, which lives until the end of this expression,
  // so the size must be read right here.
  EXPECT_EQ(model.chat(user("hi")).get_ref<const std::string&>().size(), kMaxChatAnswerBytes / 2);
}

TEST_F(ProseModelTest, TimeOutsAndInterruptsEndAWaitingRequest) {
  // The time-out also bounds the call after it, on a fresh connection: long enough for that on a
  // busy machine. The late answer would come long after it (the server's stop cuts it short).
  ModelServiceConfig quick = config();
  quick.timeout = std::chrono::milliseconds(2000);
  ProseModel model(quick);
  chat_.reply_text("late", chat_usage(1, 1), std::chrono::milliseconds(30000));
  try {
    model.chat(user("hi"));
    FAIL() << "no time-out";
  } catch (const ModelTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos);
  }
  // The client works again afterwards.
  chat_.reply_text("fine");
  // Getting "fine" also shows that the late answer to the abandoned request is not taken for the
  // reply to this one.
  EXPECT_EQ(model.chat(user("hi")), "fine");

  // This model keeps the default time-out of 600 seconds, so it cannot end the wait before the
  // interrupt does.
  ProseModel patient(config());
  chat_.reply_text("late", chat_usage(1, 1), std::chrono::milliseconds(30000));
  // The pause gives the main thread time to get into its request, so the interrupt meets a call
  // that is already waiting.
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_interrupt();
  });
  EXPECT_THROW(patient.chat(user("hi")), Interrupted);
  // The join must come before the clearing, or a slow thread could set the interrupt again
  // afterwards. EXPECT_THROW lets the test go on after a failure; leaving with the thread still
  // joinable would terminate the program.
  interrupter.join();
  // The request was made from another thread and without naming a model, so it is shared state and
  // would reach later tests if left set.
  clear_interrupt();
}

TEST_F(ProseModelTest, OneConnectionServesEveryCall) {
  ProseModel model(config());
  for (int i = 0; i < 3; ++i) chat_.reply_text("ok");
  for (int i = 0; i < 3; ++i) model.chat(user("hi"));
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The port is the client's end of the connection as the server sees it; equal ports mean that
  // the connection was kept open between calls.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
  EXPECT_EQ(requests[1].remote_port, requests[2].remote_port);
}

TEST_F(ProseModelTest, DebugTraceShowsCallButNotKey) {
  gleanstack::testing::LogCapture logs;
  ProseModel model(config());
  chat_.reply_text("ok");
  model.chat(user("hi"), {{"tools", Json::array()}, {"json_mode", true}, {"top_p", 1.0}});
  // The trace shows the options as the caller gave them: the empty tools and json_mode appear
  // here, although the request itself leaves out the first and translates the second. Since the
  // whole list is compared, an added line or a key in the text would fail the test.
  EXPECT_EQ(logs.texts("debug"), (std::vector<std::string>{
                                     "[txt_llm] model=test-model, base=" + chat_.base_url(),
                                     "messages:\n [{'role': 'user', 'content': 'hi'}]",
                                     "kwargs:\n {'tools': [], 'json_mode': True, 'top_p': 1.0}",
                                 }));
}

using gleanstack::testing::ScopedEnv;

TEST_F(ProseModelTest, BackendFromSettingsAndEnvironment) {
  {
    // The inner block limits these variables to the cases that read the environment; the later
    // ones pass a config.
    ScopedEnv base("OPENAI_BASE_URL", chat_.base_url());
    ScopedEnv key("OPENAI_API_KEY", kKey);
    ScopedEnv name("OPENAI_MODEL", "env-model");
    auto backend = build_backend(ModelSettings{});
    chat_.reply_text("from env");
    EXPECT_EQ(backend->chat(user("hi")), "from env");
    EXPECT_EQ(chat_.last_request().json["model"], "env-model");

    // Key and address are given here in that order, and just the model name is taken from the
    // environment.
    ProseModel direct(kKey, chat_.base_url());
    EXPECT_EQ(direct.model(), "env-model");
    EXPECT_EQ(direct.api_base(), chat_.base_url());
    EXPECT_EQ(direct.api_key(), kKey);
  }

  // A given config wins; extra_model_name replaces its model.
  auto named = build_backend(ModelSettings{.extra_model_name = "override"}, config());
  chat_.reply_text("ok");
  named->chat(user("hi"));
  EXPECT_EQ(chat_.last_request().json["model"], "override");
  auto blank = build_backend(ModelSettings{.extra_model_name = ""}, config());
  // An empty extra_model_name counts as not given, so the model of the config stays in use.
  chat_.reply_text("ok");
  blank->chat(user("hi"));
  EXPECT_EQ(chat_.last_request().json["model"], "test-model");

  // An unsupported family is refused while building, even though the config is complete.
  EXPECT_THROW(build_backend(ModelSettings{.model_family = "vision"}, config()), ValueError);
}

TEST_F(ProseModelTest, MissingServiceSettingsFailTheFirstRequest) {
  // Both variables are emptied so that the environment cannot fill the gaps left in the configs
  // below.
  ScopedEnv base("OPENAI_BASE_URL", "");
  ScopedEnv name("OPENAI_MODEL", "");
  auto backend = build_backend(ModelSettings{});  // building succeeds
  struct Case {
    ModelServiceConfig config;
    std::string variable;
  };
  // Each config lacks one setting, and the error must name the variable that would supply it.
  const std::vector<Case> cases = {
      {{.base_url = "", .api_key = kKey, .model = "m"}, "OPENAI_BASE_URL"},
      {{.base_url = chat_.base_url(), .api_key = kKey, .model = ""}, "OPENAI_MODEL"},
  };
  for (const Case& c : cases) {
    ProseModel model(c.config);
    try {
      model.chat(user("hi"));
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.variable), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
    }
  }
  // The backend built from the empty environment fails at its first call, in the same way as the
  // models above.
  EXPECT_THROW(backend->chat(user("hi")), ValueError);
  EXPECT_TRUE(chat_.requests().empty());
}

TEST(ModelServiceConfigTest, TextFormMasksTheKey) {
  const ModelServiceConfig config{.base_url = "http://127.0.0.1:1/v1",
                                  .api_key = kKey,
                                  .model = "m",
                                  .timeout = std::chrono::milliseconds(1500)};
  // The time-out is held in milliseconds but shown in seconds, so 1500 becomes 1.5.
  EXPECT_EQ(config.text_form(),
            "ModelServiceConfig(base_url='http://127.0.0.1:1/v1', api_key='***', model='m', "
            "timeout=1.5)");
  // An empty key is shown as empty and not as "***", so the text still tells whether a key was
  // set.
  EXPECT_EQ(ModelServiceConfig{}.text_form(),
            "ModelServiceConfig(base_url='', api_key='', model='', timeout=600.0)");
}

TEST(ModelSettingsTest, DefaultsAndPositionalOrder) {
  const ModelSettings defaults;
  // Values are matched to members by position, so inserting or reordering members of ModelSettings
  // changes what this line means. It also pins the defaults, such as 1024 for max_tokens.
  const ModelSettings positional{"text", 0.0, 1024, 1.0, 0.0, 0.0, std::nullopt, "planner"};
  EXPECT_EQ(defaults, positional);
  // The family and temperature repeat the defaults; 1200 in place of 1024 is what makes the two
  // unequal. Members not named here keep their defaults.
  const ModelSettings parser{.model_family = "text", .temperature = 0.0, .max_tokens = 1200};
  EXPECT_NE(parser, defaults);
  EXPECT_EQ(parser.top_p, 1.0);
  EXPECT_EQ(parser.purpose, "planner");
}

}  // namespace
}  // namespace gleanstack::llm
