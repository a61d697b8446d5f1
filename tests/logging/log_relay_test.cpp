/*
 * Checks that records from named loggers, GLib, libxml2, libpq and curl reach the package's spdlog
 * backend with the right level, text and origin. InterceptHandler::install puts one bridge on the
 * root logger; a named record travels up to the root and through that bridge into the backend,
 * where Capture has added a recording sink. The loggers and the backend outlive a single test, so
 * each test calls install to set the state it needs, and Capture puts the backend back when it
 * goes out of scope.
 */
#include "gleanstack/logging/log_relay.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <libxml/parser.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "gleanstack/core/errors.h"
#include "gleanstack/logging/manager.h"
#include "tests/support/http_server.h"

namespace gleanstack::logging {
namespace {

// The relay functions fit the channels they are attached to.
static_assert(std::is_same_v<decltype(&pq_notice_relay), PQnoticeProcessor>);
// curl_easy_setopt takes the callback as a variadic argument, so a wrong signature could pass
// there and fail only at run time. This makes it a build error.
static_assert(std::is_same_v<decltype(&curl_debug_relay), curl_debug_callback>);

// Owns copies of its strings, since the payload of an spdlog message is a view that need not
// outlive the sink call.
struct Line {
  spdlog::level::level_enum level;
  std::string text;
  std::string file;
  int line;
  std::string function;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ already held. Locking it again here would deadlock, while
  // lines() is called from outside and must take the lock itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A record without an origin has null source pointers, which become empty strings here.
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                      msg.source.filename != nullptr ? msg.source.filename : "", msg.source.line,
                      msg.source.funcname != nullptr ? msg.source.funcname : ""});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Captures what reaches the package logger, at every level, while it lives.
class Capture {
 public:
  Capture() : sink_(std::make_shared<RecordingSink>()) {
    auto backend = package_backend();
    previous_ = backend->level();
    // With the backend open to every level, a line missing from a capture was dropped earlier, by
    // the root logger's level for instance.
    backend->set_level(spdlog::level::trace);
    backend->sinks().push_back(sink_);
  }
  ~Capture() {
    auto backend = package_backend();
    auto& sinks = backend->sinks();
    // Removes only this object's sink, matched by pointer, so other sinks stay attached. The level
    // goes back to what the constructor found, so nested captures must end in reverse order.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    backend->set_level(previous_);
  }
  std::vector<Line> lines() const { return sink_->lines(); }
  // For tests in which a library may write further lines besides the one looked for.
  std::vector<Line> with_text(const std::string& part) const {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::shared_ptr<RecordingSink> sink_;
  spdlog::level::level_enum previous_;
};

// Stands in for a handler that a host attached itself; its count tells whether a record still
// reached it.
class Counting : public Handler {
 public:
  void emit(const LogRecord&) override { ++count; }
  int count = 0;
};

TEST(LogRelay, LevelMapping) {
  InterceptHandler::install("DEBUG");
  add_level_name(25, "NOTICE");
  struct Case {
    int level;
    spdlog::level::level_enum expected;
  };
  // 25 has a registered name but no spdlog counterpart, and 15 has no name at all. Both are
  // expected at info.
  const Case cases[] = {
      {kDebug, spdlog::level::debug},
      {kInfo, spdlog::level::info},
      {kWarning, spdlog::level::warn},
      {kError, spdlog::level::err},
      {kCritical, spdlog::level::critical},
      {25, spdlog::level::info},
      {15, spdlog::level::info},
  };
  NamedLogger& logger = get_named_logger("some.library");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A new capture for each case keeps the count at exactly one line.
    Capture capture;
    logger.log(c.level, "level test");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.expected);
    EXPECT_EQ(lines[0].text, "level test");
  }
  EXPECT_EQ(level_name(15), "Level 15");
}

TEST(LogRelay, InstallSetsTheRootAndLeavesOneBridge) {
  InterceptHandler::install();
  // The second call replaces the first bridge instead of adding another, which would write each
  // record twice. It also shows that level names are accepted in lower case.
  InterceptHandler::install("debug");
  EXPECT_EQ(root_logger().level(), kDebug);
  auto handlers = root_logger().handlers();
  ASSERT_EQ(handlers.size(), 1u);
  EXPECT_NE(dynamic_cast<InterceptHandler*>(handlers[0].get()), nullptr);

  // Below the root's level nothing is written.
  InterceptHandler::install("WARNING");
  Capture capture;
  get_named_logger("quiet").info("not shown");
  get_named_logger("quiet").warning("shown");
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].text, "shown");
}

// Pins the order of work inside install: the root's handlers are replaced before the level name is
// looked up, and library loggers are reset only after that. A bad name therefore leaves the bridge
// on the root, while the curl logger keeps its own handler.
TEST(LogRelay, UnknownLevelFailsAfterReplacingTheRootHandlers) {
  auto own = std::make_shared<Counting>();
  get_named_logger("curl").set_handlers({own});
  root_logger().set_handlers({std::make_shared<Counting>()});
  try {
    InterceptHandler::install("loud");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    // The name appears in capitals because it is converted before the lookup.
    EXPECT_STREQ(e.what(), "Unknown level: 'LOUD'");
  }
  ASSERT_EQ(root_logger().handlers().size(), 1u);
  EXPECT_NE(dynamic_cast<InterceptHandler*>(root_logger().handlers()[0].get()), nullptr);
  EXPECT_EQ(get_named_logger("curl").handlers().size(), 1u);
}

TEST(LogRelay, LibraryLoggersWriteOnceThroughTheBridge) {
  auto own = std::make_shared<Counting>();
  NamedLogger& libxml = get_named_logger("libxml2");
  libxml.add_handler(own);
  // With propagation off and a handler of its own, this logger would bypass the root. install must
  // undo both, otherwise the record would miss the bridge or be written twice.
  libxml.set_propagate(false);
  InterceptHandler::install();
  EXPECT_TRUE(libxml.handlers().empty());
  EXPECT_TRUE(libxml.propagate());
  Capture capture;
  libxml.warning("from a library");
  EXPECT_EQ(own->count, 0);
  EXPECT_EQ(capture.with_text("from a library").size(), 1u);
}

TEST(LogRelay, ExceptionIsAttached) {
  InterceptHandler::install();
  Capture capture;
  get_named_logger("host").log(kError, "request failed",
                               std::make_exception_ptr(ValueError("bad value")));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // message comes first and the exception text follows on the next line.
  EXPECT_EQ(lines[0].text.rfind("request failed\n", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("ValueError: bad value"), std::string::npos) << lines[0].text;
}

int g_host_line = 0;

void host_function() {
  // Holds the number of the line directly below, so the logging call must stay immediately after
  // this statement; anything inserted between them breaks the origin test.
  g_host_line = __LINE__ + 1;
  get_named_logger("host.module").warning("from the host");
}

TEST(LogRelay, OriginIsTheCaller) {
  InterceptHandler::install();
  Capture capture;
  host_function();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].file, __FILE__);
  EXPECT_EQ(lines[0].line, g_host_line);
  EXPECT_NE(lines[0].function.find("host_function"), std::string::npos) << lines[0].function;
}

TEST(LogRelay, GlibAndLibxml2Channels) {
  InterceptHandler::install();
  Capture capture;
  // Sent straight through GLib's own API, so it arrives only if install has hooked GLib's logging.
  // GLib's MESSAGE level has no direct counterpart and is expected at info.
  g_log("VIPS", G_LOG_LEVEL_WARNING, "vips says %s", "hello");
  g_log("VIPS", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("VIPS", G_LOG_LEVEL_INFO, "hidden below INFO");
  const auto vips = capture.with_text("vips says hello");
  ASSERT_EQ(vips.size(), 1u);
  EXPECT_EQ(vips[0].level, spdlog::level::warn);
  EXPECT_EQ(vips[0].line, 0);  // no origin in our code
  ASSERT_EQ(capture.with_text("a message").size(), 1u);
  EXPECT_EQ(capture.with_text("a message")[0].level, spdlog::level::info);
  EXPECT_TRUE(capture.with_text("hidden below INFO").empty());

  const std::string broken = "<root><a></b></root>";
  xmlDocPtr doc =
      xmlReadMemory(broken.data(), static_cast<int>(broken.size()), "broken.xml", nullptr, 0);
  // The parser may return no document for malformed input. Only the error it reports matters here.
  if (doc != nullptr) xmlFreeDoc(doc);
  const auto xml = capture.with_text("mismatch");
  ASSERT_FALSE(xml.empty());
  EXPECT_EQ(xml[0].level, spdlog::level::err);
  EXPECT_EQ(xml[0].text.back(), 'b');  // no trailing line break
}

TEST(LogRelay, LibpqNotices) {
  InterceptHandler::install("DEBUG");
  Capture capture;
  // The level is taken from the severity word at the start of the text: WARNING gives warn and
  // NOTICE gives info. The prefix stays in the text and the final line break is removed.
  pq_notice_relay(nullptr, "WARNING:  disk nearly full\n");
  pq_notice_relay(nullptr, "NOTICE:  relation \"t\" already exists, skipping\n");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "WARNING:  disk nearly full");
  EXPECT_EQ(lines[1].level, spdlog::level::info);
}

TEST(LogRelay, CurlForwardsTextOnly) {
  testing::TestServer server;
  server.server().Get("/secret", [](const httplib::Request&, httplib::Response& res) {
    // The request cookie, the response cookie and the body all contain "secret-value", so one
    // search at the end covers headers and data in both directions.
    res.set_header("Set-Cookie", "session=server-secret-value");
    res.set_content("body-secret-value", "text/plain");
  });
  server.start();
  InterceptHandler::install("DEBUG");
  Capture capture;
  {
    // The inner block closes the handle while the capture is still active, so lines curl writes
    // during cleanup are checked too.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_NE(curl, nullptr);
    const std::string url = server.url("/secret");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_COOKIE, "token=client-secret-value");
    curl_easy_setopt(curl.get(), CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_DEBUGFUNCTION, &curl_debug_relay);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning the full byte count tells curl the body was consumed; any other count would abort
    // the transfer.
    curl_easy_setopt(
        curl.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  }
  const auto lines = capture.lines();
  // Without this check the loop below would pass even if nothing had been relayed.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, spdlog::level::debug);
    EXPECT_EQ(l.text.find("secret-value"), std::string::npos) << l.text;
  }
}

}  // namespace
}  // namespace gleanstack::logging
