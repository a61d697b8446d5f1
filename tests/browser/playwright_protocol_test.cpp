// The driver connection against a scripted peer that speaks the driver's framing: message
// framing, reply routing, the object table, errors, the driver's stderr and its reaping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>

#include "gleanstack/browser/playwright_client.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "tests/support/cpu_time.h"
#include "tests/support/interrupt_race.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"

namespace gleanstack::browser::playwright {
namespace {

using gleanstack::testing::fixtures_dir;

// True when our child `pid` was waited for (a zombie would still be waitable; the id itself
// may already belong to another process).
bool process_gone(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Puts the scripted peer in the place of the driver's command-line script and keeps the default
// node path. Tests that need another setup start from these options and change single fields.
PlaywrightOptions peer_options() {
  PlaywrightOptions options;
  options.cli_path = (fixtures_dir() / "playwright" / "scripted_peer.js").string();
  options.stop_grace = std::chrono::milliseconds(500);
  return options;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer is a script that needs node. Elsewhere its absence skips the tests, but in CI it
    // fails them, so that the whole group cannot drop out unnoticed.
    if (PlaywrightOptions::default_node_path().empty()) {
      if (gleanstack::testing::in_ci()) FAIL() << "node was not found at configure time";
      GTEST_SKIP() << "node was not found at configure time";
    }
  }

  // Starts a peer and completes the handshake, so the returned connection is ready for calls. The
  // caller owns it, and root_ keeps the guid that the latest initialize() returned.
  std::unique_ptr<Connection> connect(PlaywrightOptions options = peer_options()) {
    auto c = std::make_unique<Connection>(std::move(options));
    root_ = c->initialize();
    return c;
  }

  std::string root_;
};

TEST_F(PeerTest, InitializeBuildsTheRootObjects) {
  auto c = connect();
  EXPECT_EQ(root_, "Playwright");
  EXPECT_EQ(c->object_type("Playwright"), "Playwright");
  EXPECT_EQ(c->object_type("browser-type@chromium"), "BrowserType");
  EXPECT_EQ(c->initializer("browser-type@chromium")["name"], "chromium");
  // The root object has no parent, which parent_of reports as an empty string and not as an error.
  EXPECT_EQ(c->parent_of("Playwright"), "");
}

TEST_F(PeerTest, CallCarriesGuidParamsAndTimeoutMetadata) {
  auto c = connect();
  // The quote, the line break and the non-ASCII letter have to survive encoding on the way out and
  // decoding on the way back.
  const Json r = c->call("page@x", "echo", Json{{"selector", "#a"}, {"text", "é\"\n"}}, 1500.0);
  EXPECT_EQ(r["guid"], "page@x");
  EXPECT_EQ(r["params"], (Json{{"selector", "#a"}, {"text", "é\"\n"}}));
  // The fourth argument of call travels in the metadata, apart from the params. Without it the
  // metadata is an empty object, as the next check shows.
  EXPECT_EQ(r["metadata"], (Json{{"timeout", 1500.0}}));
  EXPECT_EQ(c->call("", "echo")["metadata"], Json::object());
  EXPECT_EQ(c->call("", "nothing"), Json::object());
}

TEST_F(PeerTest, FramingCopesWithSplitBigAndStaleReplies) {
  auto c = connect();
  EXPECT_EQ(c->call("", "split")["text"], "split reply");
  // Larger than any pipe buffer, in both directions.
  const std::string big = c->call("", "big", Json{{"size", 3'000'000}})["text"];
  EXPECT_EQ(big.size(), 3'000'000u);
  const std::string payload(2'500'000, 'p');
  EXPECT_EQ(c->call("", "echo", Json{{"payload", payload}})["params"]["payload"], payload);
  // A reply to an id nobody waits for is dropped.
  EXPECT_EQ(c->call("", "stale")["text"], "for you");
  // A further round trip shows that the dropped reply has not put the stream or the ids out of
  // step.
  EXPECT_EQ(c->call("", "echo", Json{{"n", 1}})["params"]["n"], 1);
  // Lone surrogates are replaced instead of failing the message.
  EXPECT_EQ(c->call("", "surrogate")["text"],
            "a\xEF\xBF\xBD"
            "b");
}

// start_call sends a request and returns its id, and finish_call waits for the reply to that id.
// Replies may therefore be collected in another order than the requests were sent.
TEST_F(PeerTest, SeveralCallsOnTheirWayAtOnce) {
  auto c = connect();
  const std::int64_t first = c->start_call("", "echo", Json{{"n", 1}});
  const std::int64_t second = c->start_call("", "echo", Json{{"n", 2}});
  const std::int64_t dropped = c->start_call("", "echo", Json{{"n", 3}});
  // An id that will not be finished has to be given up, so that its reply is not kept for a caller
  // who never comes.
  c->forget_call(dropped);
  EXPECT_EQ(c->finish_call(second)["params"]["n"], 2);  // the first reply is kept meanwhile
  EXPECT_EQ(c->finish_call(first)["params"]["n"], 1);
  const std::int64_t failing = c->start_call("", "fail");
  const std::int64_t fine = c->start_call("", "echo", Json{{"n", 4}});
  // An error reply belongs to its own id alone: it is thrown here, and the call started after it
  // still finishes normally.
  EXPECT_THROW(c->finish_call(failing), PlaywrightError);
  EXPECT_EQ(c->finish_call(fine)["params"]["n"], 4);
}

// Both sides have megabytes to write at the same time. If the connection wrote its 4 MB without
// reading, the peer's events would fill their pipe, the peer would stop reading, and each side
// would wait for the other.
TEST_F(PeerTest, WritingWhileThePeerFloodsDoesNotDeadlock) {
  auto c = connect();
  int noise = 0;
  c->add_event_handler([&](const std::string&, const std::string& method, const Json&) {
    if (method == "noise") ++noise;
  });
  c->call("", "flood", Json{{"count", 4000}});  // ~4 MB of events follow the reply
  const std::string payload(4'000'000, 'q');
  EXPECT_EQ(c->call("", "echo", Json{{"payload", payload}})["params"]["payload"], payload);
  // Events that arrive during the write are neither lost nor put off: all 4000 have reached the
  // handler by the time the echo returns.
  EXPECT_EQ(noise, 4000);
}

TEST_F(PeerTest, ObjectTableFollowsCreateAdoptNavigateAndDispose) {
  auto c = connect();
  std::vector<std::string> seen;
  c->add_event_handler([&](const std::string& guid, const std::string& method, const Json&) {
    seen.push_back(guid + " " + method);
  });
  c->call("", "objects");
  EXPECT_EQ(c->object_type("page@1"), "Page");
  EXPECT_EQ(c->parent_of("page@1"), "context@1");
  EXPECT_EQ(c->parent_of("frame@main"), "page@1");  // adopted
  EXPECT_EQ(c->page_frames("page@1"), (std::vector<std::string>{"frame@main", "frame@child"}));
  EXPECT_EQ(c->initializer("frame@main")["url"], "http://example.test/");
  EXPECT_EQ(c->initializer("frame@main")["loadStates"], Json::array({"load"}));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "frame@main navigated"), seen.end());

  // The shared pointer has an empty deleter because c still owns the connection. The page is
  // declared after c, so it is destroyed first and never refers to a connection that is gone.
  Page page(std::shared_ptr<Connection>(c.get(), [](Connection*) {}), "page@1");
  EXPECT_EQ(page.url(), "http://example.test/");
  EXPECT_EQ(page.frame("child").guid(), "frame@child");
  // An unknown frame name gives an empty handle that tests false, not an exception.
  EXPECT_FALSE(page.frame("nope"));
  EXPECT_EQ(page.frames()[1].parent_frame().guid(), "frame@main");
  EXPECT_EQ(page.context().guid(), "context@1");
  EXPECT_EQ(page.context().browser().guid(), "browser@1");

  c->call("", "detach");
  EXPECT_EQ(c->page_frames("page@1"), (std::vector<std::string>{"frame@main"}));
  // A detached frame has to leave both the page's frame list and the object table.
  EXPECT_FALSE(c->has_object("frame@child"));

  // Disposing the browser drops everything under it.
  const std::size_t before = c->object_count();
  c->call("", "dispose", Json{{"guid", "browser@1"}});
  for (const char* guid : {"browser@1", "context@1", "page@1", "frame@main", "request@1"}) {
    EXPECT_FALSE(c->has_object(guid)) << guid;
  }
  // The five guids checked above are exactly what goes. The child frame was detached earlier and
  // is no longer in the count taken before.
  EXPECT_EQ(c->object_count(), before - 5);
  // The two lookups treat a vanished page differently: its frame list is empty, while asking for
  // its type throws.
  EXPECT_TRUE(c->page_frames("page@1").empty());
  EXPECT_THROW(c->object_type("page@1"), PlaywrightError);
}

TEST_F(PeerTest, ErrorRepliesCarryTheDriversMessage) {
  auto c = connect();
  try {
    c->call("", "fail");
    FAIL() << "no error";
  } catch (const PlaywrightTimeoutError&) {
    FAIL() << "not a time-out";
  } catch (const PlaywrightError& e) {
    EXPECT_EQ(e.name(), "Error");
    EXPECT_EQ(e.message(), "Something broke");
    // what() joins the message and the call log under a heading, whereas message() is the bare
    // text. The two steps shown here are the two entries of call_log().
    EXPECT_EQ(std::string(e.what()), "Something broke\nCall log:\n  - step one\n  - step two");
    EXPECT_EQ(e.call_log().size(), 2u);
  }
  try {
    c->call("", "timeout");
    FAIL() << "no error";
  } catch (const PlaywrightTimeoutError& e) {
    // With no call log to show, what() is the message alone, without the heading.
    EXPECT_EQ(std::string(e.what()), "Timeout 5ms exceeded.");
  }
  // Closing something already gone is not an error; other calls report it.
  auto shared = std::shared_ptr<Connection>(c.get(), [](Connection*) {});
  EXPECT_NO_THROW(BrowserContext(shared, "context@gone").close());
  EXPECT_NO_THROW(Browser(shared, "browser@gone").close());
  EXPECT_THROW(c->call("", "closed"), PlaywrightError);
  // The connection stays usable after errors.
  EXPECT_EQ(c->call("", "echo", Json{{"n", 2}})["params"]["n"], 2);
}

TEST_F(PeerTest, StderrLinesReachTheCallbackOrTheDebugLog) {
  // The callback runs on the connection's reader thread, hence the lock. Once close() has joined
  // that thread, the vector can be read without it.
  std::mutex mutex;
  std::vector<std::string> lines;
  PlaywrightOptions options = peer_options();
  options.on_stderr_line = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  };
  auto c = connect(options);
  c->call("", "stderr");
  c->close();  // joins the reader, so every line is in
  EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second line"}));

  // Without a callback the same lines go to the log at debug level, with a prefix. The capture is
  // in place before the peer starts and stays until close() has joined the reader.
  gleanstack::testing::LogCapture log;
  auto d = connect();
  d->call("", "stderr");
  d->close();
  EXPECT_TRUE(log.contains("[playwright] first line"));
  const auto debug = log.texts("debug");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "[playwright] second line"), debug.end());
}

TEST_F(PeerTest, APeerThatExitsFailsTheCallWithItsStatusAndIsReaped) {
  auto c = connect();
  const pid_t pid = c->driver_pid();
  ASSERT_GT(pid, 0);
  try {
    c->call("", "exit");
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    const std::string what = e.what();
    // The error has to explain why the peer went away, so it carries both the exit status and the
    // peer's own words.
    EXPECT_NE(what.find("exited with code 3"), std::string::npos) << what;
    EXPECT_NE(what.find("peer is leaving"), std::string::npos) << what;
  }
  // Nothing has called close() yet: the failing call itself reaps the process and marks the
  // connection closed.
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(c->closed());
  EXPECT_THROW(c->call("", "echo"), PlaywrightError);
}

TEST_F(PeerTest, CloseAndDestructionReapThePeer) {
  auto c = connect();
  // The pid has to be read while the connection is open, since driver_pid() returns -1 after
  // close().
  const pid_t pid = c->driver_pid();
  c->close();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(c->driver_pid(), -1);
  EXPECT_THROW(c->call("", "echo"), PlaywrightError);
  c->close();  // again: nothing happens

  // Declared outside the block, so that the pid outlives the connection and the destructor alone
  // is responsible for the reaping.
  pid_t second;
  {
    auto d = connect();
    second = d->driver_pid();
  }
  EXPECT_TRUE(process_gone(second));
}

TEST_F(PeerTest, APeerThatIgnoresTheEndOfInputIsKilled) {
  auto c = connect();
  c->call("", "stubborn");
  const pid_t pid = c->driver_pid();
  const auto t0 = std::chrono::steady_clock::now();
  c->close();
  EXPECT_TRUE(process_gone(pid));
  // close() has to stop waiting for a peer that stays on after its input has ended. The limit is
  // far above the 500 ms stop_grace, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(PeerTest, AnInterruptEndsTheWaitAndTheLateReplyIsDropped) {
  auto c = connect();
  // An interrupt left over from earlier would end the call before the thread below has done
  // anything.
  clear_interrupt();
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    request_interrupt();
  });
  bool interrupted = false;
  try {
    c->call("", "hang");
  } catch (const Interrupted&) {
    interrupted = true;
  }
  interrupter.join();
  EXPECT_TRUE(interrupted);
  // The interrupted call must leave the connection usable, and a late reply to its id must not be
  // handed to this one.
  EXPECT_EQ(c->call("", "echo", Json{{"n", 3}})["params"]["n"], 3);
}

TEST_F(PeerTest, AStaleInterruptWakeUpNeitherSpinsTheWaitNorHidesALaterInterrupt) {
  using gleanstack::testing::thread_cpu_time;
  auto c = connect();
  clear_interrupt();
  // Here a wake-up is left behind with no interrupt pending. The call has to look at the flag as
  // well as the signal, and so returns its reply.
  gleanstack::testing::leave_stale_interrupt_wakeup();
  EXPECT_EQ(c->call("", "echo", Json{{"n", 1}})["params"]["n"], 1);

  // A second stale wake-up is left before the real interrupt, which follows 300 ms later. The wait
  // has to get past the first and still notice the other.
  gleanstack::testing::leave_stale_interrupt_wakeup();
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request_interrupt();
  });
  const auto cpu_before = thread_cpu_time();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(c->call("", "hang"), Interrupted);
  const auto wall = std::chrono::steady_clock::now() - start;
  const auto cpu = thread_cpu_time() - cpu_before;
  interrupter.join();
  clear_interrupt();
  // A sleeping wait uses hardly any processor time. For a wait of about 300 ms the limit is about
  // 75 ms, while a loop woken again and again by the stale signal would use nearly the whole time.
  EXPECT_LT(cpu, wall / 4) << "the wait spun";
  EXPECT_EQ(c->call("", "echo", Json{{"n", 2}})["params"]["n"], 2);
}

TEST_F(PeerTest, StartFailuresAreClearAndLeaveNoProcess) {
  PlaywrightOptions missing_cli = peer_options();
  missing_cli.cli_path = "/nonexistent/cli.js";
  try {
    // The constructor itself reports the missing script, before initialize() is called, and the
    // error names the path.
    Connection c(missing_cli);
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/cli.js"), std::string::npos);
  }
  PlaywrightOptions missing_node = peer_options();
  missing_node.node_path = "/nonexistent/node";
  try {
    Connection c(missing_node);
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/node"), std::string::npos);
  }
  PlaywrightOptions relative = peer_options();
  relative.node_path = "node";
  // A relative node path is refused, even where a search of PATH could find a program of that
  // name.
  EXPECT_THROW(Connection c(relative), PlaywrightError);

  // A program that is not a driver: start fails with its exit status and is reaped.
  PlaywrightOptions not_a_driver = peer_options();
  not_a_driver.cli_path = (fixtures_dir() / "playwright" / "not_a_driver.js").string();
  try {
    // This process does start, so the failure only shows while the start is waiting for the
    // driver's answer. That is why the test goes through Playwright::start.
    auto pw = Playwright::start(not_a_driver);
    FAIL() << "no error";
  } catch (const PlaywrightError& e) {
    EXPECT_NE(std::string(e.what()).find("exited with code 2"), std::string::npos) << e.what();
  }
}

TEST(PlaywrightValues, MessagesDecodeAsTheLenientDecoderWould) {
  // The integers include the ends of the signed and unsigned 64-bit ranges, where a decoder that
  // went through double would lose digits.
  const std::vector<std::string> texts = {
      R"({"id":1,"result":{"value":"plain"}})",
      R"({"a":[1,-2,3.5,1e3,-0.0,18446744073709551615,9223372036854775807,-9223372036854775808],"b":[true,false,null],"c":{}})",
      R"( { "k" : [ ] , "s" : "esc \" \\ \/ \b \f \n \r \t \u00e9 \u4e2d \ud83d\ude00" } )",
      "{\"utf8\":\"é 中文 😀 — a longer run of plain text that fills several blocks\"}",
      R"({"dup":1,"dup":2})",
      R"({"lone":"a\ud800b","low":"\udc00"})",  // lone surrogates: U+FFFD
      "{\"bad\":\"a\xff\xfe"
      "b\"}",                                  // invalid UTF-8: U+FFFD
      "{\"over\":\"\xc0\xaf \xed\xa0\x80\"}",  // overlong, encoded surrogate
  };
  for (const auto& text : texts) EXPECT_EQ(decode_message(text), parse_json_lenient(text)) << text;
  // Comparing two decoders would miss a mistake they share, so one replacement is also checked
  // against its literal UTF-8 bytes, EF BF BD.
  EXPECT_EQ(decode_message(R"({"lone":"a\ud800b"})")["lone"],
            "a\xEF\xBF\xBD"
            "b");
  // Leniency covers broken characters, not broken grammar: a trailing comma, text after the value
  // and a leading zero are still errors.
  for (const char* bad : {"{", "{\"a\":}", "[1,]", "\"unterminated", "{\"a\":1} x", "01"}) {
    EXPECT_THROW(decode_message(bad), JsonDecodeError) << bad;
  }
}

TEST(PlaywrightValues, SnakeCaseOptionsBecomeProtocolFields) {
  // An underscore is dropped and the letter after it capitalised, so a name without underscores
  // passes through unchanged.
  EXPECT_EQ(camel_case("executable_path"), "executablePath");
  EXPECT_EQ(camel_case("headless"), "headless");
  EXPECT_EQ(camel_case("userAgent"), "userAgent");
  EXPECT_EQ(camel_case("some_new_key"), "someNewKey");

  const ProtocolOptions p =
      protocol_options(Json{{"headless", true},
                            {"executable_path", "/usr/bin/chromium"},
                            {"user_agent", "UA"},
                            {"viewport", Json{{"width", 800}, {"height", 600}}},
                            {"ignore_https_errors", true},
                            {"extra_http_headers", Json{{"X-A", "1"}}},
                            {"env", Json{{"A", 1}}},
                            {"handle_sigint", false},
                            {"ignore_default_args", true},
                            {"accept_downloads", false},
                            {"base_url", "http://h/"},
                            {"slow_mo", 5},
                            {"locale", nullptr},
                            {"timeout", 1234}});
  // Some fields depart from the plain camel-case rule. HTTPS, HTTP, SIGINT and URL stay in
  // capitals, and maps become lists of name and value pairs whose values are text, so the number 1
  // turns into "1". A null locale is left out, and the timeout is returned apart from the params.
  const Json expected{{"headless", true},
                      {"executablePath", "/usr/bin/chromium"},
                      {"userAgent", "UA"},
                      {"viewport", Json{{"width", 800}, {"height", 600}}},
                      {"ignoreHTTPSErrors", true},
                      {"extraHTTPHeaders", Json::array({Json{{"name", "X-A"}, {"value", "1"}}})},
                      {"env", Json::array({Json{{"name", "A"}, {"value", "1"}}})},
                      {"handleSIGINT", false},
                      {"ignoreAllDefaultArgs", true},
                      {"acceptDownloads", "deny"},
                      {"baseURL", "http://h/"},
                      {"slowMo", 5}};
  EXPECT_EQ(p.params, expected);
  ASSERT_TRUE(p.timeout_ms);
  EXPECT_EQ(*p.timeout_ms, 1234.0);

  // A null viewport is not dropped as a null locale is: it asks for no default viewport and needs
  // a field of its own.
  EXPECT_EQ(protocol_options(Json{{"viewport", nullptr}}).params,
            (Json{{"noDefaultViewport", true}}));
  // The type of the value picks the field: true became ignoreAllDefaultArgs above, while a list
  // keeps the name ignoreDefaultArgs.
  EXPECT_EQ(protocol_options(Json{{"ignore_default_args", Json::array({"--x"})}}).params,
            (Json{{"ignoreDefaultArgs", Json::array({"--x"})}}));
  // Null options count as no options, but a value of another kind, such as a text, is a TypeError.
  EXPECT_EQ(protocol_options(nullptr).params, Json::object());
  EXPECT_THROW(protocol_options(Json("text"), "launch_options"), TypeError);
}

TEST(PlaywrightValues, SerializedValuesBecomePlainData) {
  // Objects and arrays carry an id, and a ref elsewhere points back to one. Here the outer object
  // is 1 and the array under "a" is 2.
  const Json v = parse_serialized_value(Json::parse(R"({"o":[
      {"k":"n","v":{"n":1}}, {"k":"f","v":{"n":2.5}}, {"k":"s","v":{"s":"x"}},
      {"k":"b","v":{"b":true}}, {"k":"u","v":{"v":"undefined"}}, {"k":"z","v":{"v":"null"}},
      {"k":"nan","v":{"v":"NaN"}}, {"k":"inf","v":{"v":"-Infinity"}},
      {"k":"d","v":{"d":"1970-01-01T00:00:00.000Z"}}, {"k":"url","v":{"u":"http://a/"}},
      {"k":"big","v":{"bi":"10"}}, {"k":"huge","v":{"bi":"123456789012345678901234567890"}},
      {"k":"ta","v":{"ta":{"b":"AQID","k":"ui8"}}},
      {"k":"a","v":{"a":[{"n":1},{"ref":1}],"id":2}}, {"k":"again","v":{"ref":2}}],"id":1})"));
  EXPECT_EQ(v["n"], 1);
  // The library compares 1 and 1.0 as equal, so the integer type needs a check of its own.
  EXPECT_TRUE(v["n"].is_number_integer());
  EXPECT_EQ(v["f"], 2.5);
  EXPECT_EQ(v["s"], "x");
  EXPECT_EQ(v["b"], true);
  // Plain data has no undefined, so undefined and null both end up as null.
  EXPECT_TRUE(v["u"].is_null());
  EXPECT_TRUE(v["z"].is_null());
  EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
  EXPECT_EQ(v["inf"].get<double>(), -INFINITY);
  EXPECT_EQ(v["d"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(v["url"], "http://a/");
  // A big integer becomes a number when it fits; the 30-digit one below stays a text, so no digit
  // is lost.
  EXPECT_EQ(v["big"], 10);
  EXPECT_EQ(v["huge"], "123456789012345678901234567890");
  // The element kind decides how the bytes are grouped: with ui8 each byte gives one number.
  EXPECT_EQ(v["ta"], Json::array({1, 2, 3}));
  // A cycle back to an object still being built has no plain form; a finished one is copied.
  EXPECT_EQ(v["a"], Json::array({1, nullptr}));
  // "again" refers to array 2, which is finished by then, so its content is copied. The null
  // inside comes from that array's own ref to object 1, which was still open.
  EXPECT_EQ(v["again"], Json::array({1, nullptr}));
  // Eight characters with two padding signs hold 4 bytes, and the expected text is given that
  // length explicitly.
  EXPECT_EQ(base64_decode("iVBORw=="), std::string("\x89PNG", 4));
}

}  // namespace
}  // namespace gleanstack::browser::playwright
