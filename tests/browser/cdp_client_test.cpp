// The DevTools Protocol client against a small local WebSocket peer and a local discovery
// endpoint.
#include "gleanstack/browser/cdp_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gleanstack/core/interrupt.h"
#include "tests/browser/fake_browser.h"
#include "tests/support/http_server.h"

namespace gleanstack::browser::cdp {
namespace {

using gleanstack::testing::FakeBrowser;

// Answers commands by method name:
//   "Echo"   replies with the params as result, after an event;
//   "Reject" replies with an error;
//   "Later"  is held until two are pending, then both are answered in reverse order;
//   "Big"    replies with a string of params.size bytes;
//   "Never"  is not answered;
//   "Drop"   closes the connection;
//   "Emit"   sends the event "Idle.event" with the params, and no reply;
//   "Text"   replies with params.text as it is, a reply only when it says so.
FakeBrowser::Answer scripted(const Json& command) {
  static thread_local std::vector<Json> held;
  const std::string method = command["method"];
  if (method == "Echo") {
    return {{{{"method", "Some.event"}, {"params", {{"id", command["id"]}}}},
             FakeBrowser::reply(command, command["params"])}};
  }
  if (method == "Reject") return {{FakeBrowser::rejection(command, "Not allowed here")}};
  if (method == "Later") {
    held.push_back(command);
    if (held.size() < 2) return {};
    FakeBrowser::Answer answer;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      answer.messages.push_back(FakeBrowser::reply(*it, (*it)["params"]));
    }
    held.clear();
    return answer;
  }
  if (method == "Big") {
    const std::size_t size = command["params"]["size"];
    return {{FakeBrowser::reply(command, {{"data", std::string(size, 'x')}})}};
  }
  if (method == "Drop") return {{}, true};
  if (method == "Emit") return {{{{"method", "Idle.event"}, {"params", command["params"]}}}};
  if (method == "Text") return {.texts = {command["params"]["text"].get<std::string>()}};
  return {};
}

Options quick() {
  Options options;
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.command_timeout = std::chrono::milliseconds(2000);
  options.http_timeout = std::chrono::milliseconds(2000);
  return options;
}

TEST(CdpClient, CommandsRepliesAndErrors) {
  FakeBrowser peer(scripted);
  Tab tab({"127.0.0.1", peer.port()}, "T1", "/devtools/page/T1", quick());
  EXPECT_FALSE(tab.connected());
  EXPECT_THROW(tab.call_method("Echo"), ConnectionError);

  tab.start();
  EXPECT_TRUE(tab.connected());
  EXPECT_EQ(peer.websocket_paths(), std::vector<std::string>{"/devtools/page/T1"});
  EXPECT_EQ(tab.call_method("Echo", Json{{"a", 1}, {"n", nullptr}}),
            (Json{{"a", 1}, {"n", nullptr}}));
  EXPECT_EQ(tab.call_method("Echo"), Json::object());

  try {
    tab.call_method("Reject");
    FAIL() << "no error";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "Not allowed here");
    EXPECT_EQ(e.code(), -32000);
  }

  // Replies that come out of order still reach their callers, from any thread.
  auto first = std::async(std::launch::async, [&] { return tab.call_method("Later", {{"k", 1}}); });
  auto second = std::async(std::launch::async, [&] {
    return tab.call_method("Later", {{"k", 2}});
  });
  EXPECT_EQ(first.get(), (Json{{"k", 1}}));
  EXPECT_EQ(second.get(), (Json{{"k", 2}}));

  std::vector<std::future<Json>> many;
  for (int i = 0; i < 16; ++i) {
    many.push_back(std::async(std::launch::async, [&tab, i] {
      return tab.call_method("Echo", Json{{"i", i}});
    }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(many[i].get(), (Json{{"i", i}}));

  // Large messages (whole pages, screenshots) pass.
  const Json big = tab.call_method("Big", {{"size", 30 << 20}}, std::chrono::seconds(60));
  EXPECT_EQ(big["data"].get_ref<const std::string&>().size(), std::size_t{30} << 20);

  tab.stop();
  EXPECT_FALSE(tab.connected());
  EXPECT_THROW(tab.call_method("Echo"), ConnectionError);
}

TEST(CdpClient, LargeRepliesReuseTheConnectionsMemory) {
  FakeBrowser peer(scripted);
  Tab tab({"127.0.0.1", peer.port()}, "T1", "/p", quick());
  tab.start();
  const auto data = [](const RawReply& reply) {
    return parse_json_lenient(reply.result())["data"].get<std::string>();
  };
  const void* memory = nullptr;
  {
    const RawReply first = tab.call_method_raw("Big", {{"size", 1 << 20}});
    memory = first.text.data();
  }
  {
    // The next large reply lands in the memory the first gave back, while a reply still held
    // keeps its own.
    const RawReply second = tab.call_method_raw("Big", {{"size", (1 << 20) - 10}});
    EXPECT_EQ(second.text.data(), memory);
    const RawReply third = tab.call_method_raw("Big", {{"size", 1 << 19}});
    EXPECT_NE(third.text.data(), memory);
    EXPECT_EQ(data(second), std::string((1 << 20) - 10, 'x'));
    EXPECT_EQ(data(third), std::string(1 << 19, 'x'));
  }
  // Small replies are copied out and leave the memory to the large ones.
  EXPECT_EQ(tab.call_method("Echo", {{"a", 1}}), (Json{{"a", 1}}));

  // Many threads taking large replies at once each get their own, whole.
  std::vector<std::future<std::size_t>> many;
  for (int i = 0; i < 8; ++i) {
    many.push_back(std::async(std::launch::async, [&tab, &data, i] {
      std::size_t whole = 0;
      for (int round = 0; round < 4; ++round) {
        const std::size_t size =
            (std::size_t{1} << 18) + static_cast<std::size_t>(i * 1000 + round);
        const RawReply reply = tab.call_method_raw("Big", {{"size", size}});
        if (data(reply) == std::string(size, 'x')) ++whole;
      }
      return whole;
    }));
  }
  for (auto& each : many) EXPECT_EQ(each.get(), 4u);
}

TEST(CdpClient, TimeoutsInterruptsAndBrokenConnections) {
  FakeBrowser peer(scripted);
  Tab tab({"127.0.0.1", peer.port()}, "T1", "/p", quick());
  tab.start();
  EXPECT_THROW(tab.call_method("Never", {}, std::chrono::milliseconds(200)), TimeoutError);
  // The connection stays usable after a time-out.
  EXPECT_EQ(tab.call_method("Echo", {{"x", 1}}), (Json{{"x", 1}}));

  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_interrupt();
  });
  EXPECT_THROW(tab.call_method("Never"), Interrupted);
  interrupter.join();
  clear_interrupt();

  // A call waiting when the peer goes away fails with the connection, not by its time-out.
  auto waiting = std::async(std::launch::async,
                            [&] { return tab.call_method("Never", {}, std::chrono::seconds(60)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THROW(tab.call_method("Drop"), ConnectionError);
  EXPECT_THROW(waiting.get(), ConnectionError);
  EXPECT_FALSE(tab.connected());
  EXPECT_THROW(tab.call_method("Echo"), ConnectionError);

  // It can be opened again.
  tab.start();
  EXPECT_EQ(tab.call_method("Echo", {{"y", 2}}), (Json{{"y", 2}}));
}

TEST(CdpClient, EventsReachTheirHandlersDuringCallsAndBetweenThem) {
  FakeBrowser peer(scripted);
  Tab tab({"127.0.0.1", peer.port()}, "T1", "/p", quick());
  std::mutex mutex;
  std::vector<Json> seen;
  const auto record = [&](const Json& params) {
    std::lock_guard lock(mutex);
    seen.push_back(params);
  };
  tab.on_event("Some.event", record);
  tab.on_event("Idle.event", record);
  tab.on_event("Idle.event", [](const Json&) { throw RuntimeError("a failing handler"); });
  tab.start();

  // The event comes ahead of the reply, so it is handled by the time the call returns.
  tab.call_method("Echo", {{"a", 1}});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<Json>{Json{{"id", 1}}}));
  }

  // With no call waiting, events are still read and handled; a failing handler harms nothing.
  tab.send_method("Emit", {{"b", 2}});
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (seen.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<Json>{Json{{"id", 1}}, Json{{"b", 2}}}));
  }
  EXPECT_EQ(tab.call_method("Echo", {{"c", 3}}), (Json{{"c", 3}}));
}

TEST(CdpClient, UnreadableRepliesFailTheirCallersAtOnce) {
  FakeBrowser peer(scripted);
  Tab tab({"127.0.0.1", peer.port()}, "T1", "/p", quick());
  tab.start();
  // Each would otherwise leave its caller waiting for the whole minute.
  const auto id = [&] { return std::to_string(peer.commands().size() + 1); };
  for (const std::string& tail : std::vector<std::string>{
           R"("result":{"n":1e400}})", R"("result":{"a":)",
           R"("result":[[)" + std::string(1000, '[') + "]]]}", R"("error":{"message":)"}) {
    const std::string text = "{\"id\":" + id() + "," + tail;
    EXPECT_THROW(tab.call_method("Text", {{"text", text}}, std::chrono::seconds(60)),
                 ConnectionError)
        << text;
  }
  // A message that is no protocol message at all fails whoever waits.
  EXPECT_THROW(tab.call_method("Text", {{"text", "not json"}}, std::chrono::seconds(60)),
               ConnectionError);
  EXPECT_THROW(tab.call_method_raw("Text", {{"text", "[1]"}}, std::chrono::seconds(60)),
               ConnectionError);

  // The connection stays usable, and a reply that is read but not decoded is kept whole.
  EXPECT_EQ(tab.call_method("Echo", {{"x", 1}}), (Json{{"x", 1}}));
  const std::string kept = "{\"id\":" + id() + R"(,"result":{"v":"\u00e9"},"extra":[1]})";
  const RawReply raw = tab.call_method_raw("Text", {{"text", kept}});
  EXPECT_EQ(raw.text, kept);
  EXPECT_EQ(raw.result(), R"({"v":"\u00e9"})");
}

TEST(CdpClient, NoPeerMeansAConnectionError) {
  int port = 0;
  {
    FakeBrowser gone(scripted);
    port = gone.port();
  }
  Tab tab({"127.0.0.1", port}, "T1", "/p", quick());
  EXPECT_THROW(tab.start(), ConnectionError);
  EXPECT_FALSE(tab.connected());
}

TEST(CdpClient, EndpointAddresses) {
  const Endpoint e = Endpoint::parse("http://127.0.0.1:9222");
  EXPECT_EQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, 9222);
  EXPECT_EQ(Endpoint::parse("http://localhost").port, 80);
  for (const char* bad : {"ws://127.0.0.1:9222", "127.0.0.1:9222", "http://", "https://h:1"}) {
    EXPECT_THROW(Endpoint::parse(bad), ValueError) << bad;
  }
}

// A discovery endpoint that advertises a WebSocket on another host and port.
class FakeDiscovery {
 public:
  explicit FakeDiscovery(std::string advertised) : advertised_(std::move(advertised)) {
    server_.server().Put("/json/new", [this](const httplib::Request& req, httplib::Response& res) {
      new_query_ = req.target;
      res.set_content(
          Json{{"id", "T/1"}, {"type", "page"}, {"webSocketDebuggerUrl", advertised_}}.dump(),
          "application/json");
    });
    server_.server().Get(R"(/json/close/(.*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           closed_ = req.target;
                           res.set_content("Target is closing", "text/plain");
                         });
    server_.server().Get("/json/version", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    server_.start();
  }
  std::string endpoint() const { return server_.url("/").substr(0, server_.url("/").size() - 1); }

  gleanstack::testing::TestServer server_;
  std::string advertised_;
  std::string new_query_;
  std::string closed_;
};

TEST(CdpClient, WebSocketGoesOnlyToTheDiscoveryEndpoint) {
  FakeBrowser elsewhere(scripted);
  FakeDiscovery discovery("ws://127.0.0.1:" + std::to_string(elsewhere.port()) +
                          "/devtools/page/T1?x=1");
  Browser browser(discovery.endpoint(), quick());
  auto tab = browser.new_tab();
  EXPECT_EQ(discovery.new_query_, "/json/new?about:blank");
  EXPECT_EQ(tab->id(), "T/1");
  EXPECT_EQ(tab->websocket_path(), "/devtools/page/T1?x=1");

  // The discovery server speaks no WebSocket, and the advertised peer is never contacted.
  EXPECT_THROW(tab->start(), ConnectionError);
  EXPECT_TRUE(elsewhere.websocket_paths().empty());
  EXPECT_TRUE(elsewhere.http_requests().empty());

  browser.close_tab(*tab);
  EXPECT_EQ(discovery.closed_, "/json/close/T%2F1");

  try {
    browser.version();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "DevTools endpoint answered 500 to GET /json/version: broken");
  }
}

TEST(CdpClient, UnusableDiscoveryAnswers) {
  for (const char* advertised : {"", "ws://127.0.0.1:1"}) {
    FakeDiscovery discovery(advertised);
    Browser browser(discovery.endpoint(), quick());
    EXPECT_THROW(browser.new_tab(), RuntimeError) << advertised;
  }
  Browser nobody("http://127.0.0.1:9", quick());
  EXPECT_THROW(nobody.new_tab(), OSError);
}

}  // namespace
}  // namespace gleanstack::browser::cdp
