/*
 * Checks the document opener against a driver that records its calls instead of running a browser.
 * A test sets up the driver's failures and running state, calls open, close or snapshot, and
 * compares the recorded call list, the captured log lines and, for pauses, the time between calls.
 * The table of profiles covers the path of a cookie jar: cookies set before or after the first
 * navigation, storage writes, then a second navigation so the page sees both. The later tests
 * cover restarts, failures and waits.
 */
#include "gleanstack/crawler/document_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "gleanstack/core/errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::crawler {
namespace {

using testing::LogCapture;
using testing::RecordingDriver;
using testing::RunningAnswer;

// kPresets: a driver that takes cookie lists before the first navigation (the DevTools
// driver); kNamedLikeDevtools: a driver that only calls itself by the DevTools driver's name.
enum class Kind { kOther, kPresets, kNamedLikeDevtools };

std::shared_ptr<RecordingDriver> make_driver(Kind kind) {
  auto d = std::make_shared<RecordingDriver>();
  if (kind == Kind::kPresets) d->caps.cookies_before_navigation = true;
  if (kind == Kind::kNamedLikeDevtools) d->name = "DevtoolsDriver";
  return d;
}

const char* const kUrl = "http://shop.example/list";
const std::string kStarting = "[DocumentOpener] 浏览器未启动，正在启动...";
const std::string kStarted = "[DocumentOpener] 浏览器启动成功。";
const std::string kSkip = "[DocumentOpener] 浏览器已启动，跳过启动步骤。";

const std::string kBlank = "goto(about:blank, load)";
// Options left at their defaults wait for networkidle, which is why the tests that set no wait_for
// expect it here.
const std::string kGoto = std::string("goto(") + kUrl + ", networkidle)";
const std::string kSnap = "get_tree_capture(html=1, dom=1, screenshot=0)";

LoginProfile jar(Json cookies, Json storage = Json::object()) {
  return LoginProfile{
      .kind = "cookie_jar", .cookies = std::move(cookies), .storage = std::move(storage)};
}

const Json kCookieList = Json::array({Json{{"name", "sid"}, {"value", "1"}, {"url", kUrl}}});
// The keys are not in alphabetical order: theme is written before it's, so the expected calls also
// show that insertion order is kept.
const Json kStorage = {{"localStorage", {{"theme", "dark"}, {"it's", "x"}}},
                       {"sessionStorage", {{"s", "v"}}}};
const std::string kLocal1 = "eval_js(localStorage.setItem('theme', 'dark'))";
// A key with an apostrophe is put in double quotes instead of being escaped; storage_literal has
// the same rule.
const std::string kLocal2 = "eval_js(localStorage.setItem(\"it's\", 'x'))";
const std::string kSession = "eval_js(sessionStorage.setItem('s', 'v'))";

struct OpenCase {
  std::string name;
  Kind kind;
  std::optional<LoginProfile> profile;
  // Operation name to number of failures: 1 fails the first call and lets the next succeed, -1
  // fails each call.
  std::map<std::string, int> failing;
  std::vector<std::string> calls;  // after start(None) and the empty page
};

// Without this, gtest would print the raw bytes of the struct when a case fails.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenOrder : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenOrder, CallsTheDriverInOrder) {
  const OpenCase& c = GetParam();
  auto driver = make_driver(c.kind);
  driver->failing = c.failing;
  DocumentOpener opener(driver);
  auto options = std::make_shared<CrawlOptions>();
  options->profile = c.profile;
  LogCapture logs;

  const TreeCapture snap = opener.open(kUrl, options);

  // Starting the browser and loading the blank page come first whatever the profile, so the cases
  // list just what follows.
  std::vector<std::string> expected = {"start(None)", kBlank};
  expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(driver->calls, expected);
  EXPECT_EQ(snap.value("url", ""), kUrl);
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{kStarting, kStarted}));
  EXPECT_TRUE(opener.is_browser_started());
}

// Namespace constants are initialised from top to bottom, so this has to stay below kCookieList,
// whose value it reads.
const std::string kSetList = "set_cookies(" + json_compact(kCookieList) + ")";
const std::string kSetMap = R"(set_cookies({"sid":"1","lang":"中文"}))";

// A second navigation follows when cookies were set after the first one or when there was storage
// to write, even if that write failed. With set_cookies failing once, the early attempt at the
// list fails, the page is opened, the same list is set again and the page reloaded; failing each
// time with no storage, the reload is left out. A list that was accepted early ends injection, so
// its storage is not written. The first failed storage write drops the remaining ones. Kinds are
// compared exactly, so Cookie_Jar injects nothing.
INSTANTIATE_TEST_SUITE_P(
    Profiles, OpenOrder,
    ::testing::Values(
        OpenCase{"NoProfile", Kind::kOther, std::nullopt, {}, {kGoto, kSnap}},
        OpenCase{"PresettingNoProfile", Kind::kPresets, std::nullopt, {}, {kGoto, kSnap}},
        OpenCase{"PresettingListBeforeNavigationStorageIgnored",
                 Kind::kPresets,
                 jar(kCookieList, kStorage),
                 {},
                 {kSetList, kGoto, kSnap}},
        OpenCase{"PresettingMapAfterNavigation",
                 Kind::kPresets,
                 jar({{"sid", "1"}, {"lang", "中文"}}),
                 {},
                 {kGoto, kSetMap, kGoto, kSnap}},
        OpenCase{"PresettingPresetFailsRetriedAfterNavigation",
                 Kind::kPresets,
                 jar(kCookieList),
                 {{"set_cookies", 1}},
                 {kSetList, kGoto, kSetList, kGoto, kSnap}},
        OpenCase{"PresettingCookiesAlwaysFailNoStorage",
                 Kind::kPresets,
                 jar(kCookieList),
                 {{"set_cookies", -1}},
                 {kSetList, kGoto, kSetList, kSnap}},
        OpenCase{"DriverOnlyNamedLikeDevtoolsSetsAfterNavigation",
                 Kind::kNamedLikeDevtools,
                 jar(kCookieList),
                 {},
                 {kGoto, kSetList, kGoto, kSnap}},
        OpenCase{"OtherListAndStorageAfterNavigation",
                 Kind::kOther,
                 jar(kCookieList, kStorage),
                 {},
                 {kGoto, kSetList, kLocal1, kLocal2, kSession, kGoto, kSnap}},
        OpenCase{
            "OtherEmptyCookiesEmptyStorage", Kind::kOther, jar(Json::array()), {}, {kGoto, kSnap}},
        OpenCase{"OtherCookiesFailStoragePresent",
                 Kind::kOther,
                 jar(kCookieList, kStorage),
                 {{"set_cookies", -1}},
                 {kGoto, kSetList, kLocal1, kLocal2, kSession, kGoto, kSnap}},
        OpenCase{"OtherStorageOnly",
                 Kind::kOther,
                 jar(Json::array(), {{"sessionStorage", {{"s", "v"}}}}),
                 {},
                 {kGoto, kSession, kGoto, kSnap}},
        OpenCase{"OtherStorageWriteFailsSkipsTheRest",
                 Kind::kOther,
                 jar(Json::array(), kStorage),
                 {{"eval_js", 1}},
                 {kGoto, kLocal1, kGoto, kSnap}},
        OpenCase{"OtherNullStorageMapsCountAsEmpty",
                 Kind::kOther,
                 jar(Json::array(), {{"localStorage", nullptr}}),
                 {},
                 {kGoto, kSnap}},
        OpenCase{"ChromeProfileInjectsNothing",
                 Kind::kOther,
                 LoginProfile{.kind = "chrome_profile",
                              .cookies = kCookieList,
                              .storage = kStorage,
                              .user_data_dir = "/u",
                              .profile_dir = "Default"},
                 {},
                 {kGoto, kSnap}},
        OpenCase{"OtherKindInjectsNothing",
                 Kind::kPresets,
                 LoginProfile{.kind = "Cookie_Jar", .cookies = kCookieList},
                 {},
                 {kGoto, kSnap}}),
    [](const auto& info) { return info.param.name; });

TEST(DocumentOpener, SecondNavigationFailureIsSwallowed) {
  auto driver = std::make_shared<RecordingDriver>();
  driver->fail_nth["goto"] = 3;  // after the empty page and the first navigation
  DocumentOpener opener(driver);
  auto options = std::make_shared<CrawlOptions>();
  options->profile = jar(kCookieList);
  const TreeCapture snap = opener.open(kUrl, options);
  // The failed reload is still in the list and the snapshot follows it: the page is captured as it
  // stands.
  EXPECT_EQ(driver->calls,
            (std::vector<std::string>{"start(None)", kBlank, kGoto, kSetList, kGoto, kSnap}));
  EXPECT_EQ(snap.value("title", ""), "t");
}

TEST(DocumentOpener, FirstNavigationFailurePassesOnWithoutSnapshot) {
  auto driver = std::make_shared<RecordingDriver>();
  driver->fail_nth["goto"] = 2;
  DocumentOpener opener(driver);
  auto options = std::make_shared<CrawlOptions>();
  options->profile = jar(kCookieList, kStorage);
  // Unlike a failed reload, a failed first navigation leaves nothing to capture, so the error
  // reaches the caller before cookies or storage are touched.
  EXPECT_THROW(opener.open(kUrl, options), RuntimeError);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"start(None)", kBlank, kGoto}));
}

TEST(DocumentOpener, NullOptionsAreDefaultOptions) {
  auto a = std::make_shared<RecordingDriver>();
  auto b = std::make_shared<RecordingDriver>();
  DocumentOpener(a).open(kUrl, nullptr);
  DocumentOpener(b).open(kUrl, std::make_shared<CrawlOptions>());
  EXPECT_EQ(a->calls, b->calls);
}

TEST(DocumentOpener, OptionsChooseWaitStateAndSnapshotFlags) {
  auto driver = std::make_shared<RecordingDriver>();
  auto options = std::make_shared<CrawlOptions>();
  options->wait_for = "domcontentloaded";
  options->need_html = false;
  options->need_dom = false;
  options->need_screenshot = true;
  DocumentOpener opener(driver);
  opener.open(kUrl, options);
  EXPECT_EQ(driver->calls,
            (std::vector<std::string>{"start(None)", kBlank,
                                      std::string("goto(") + kUrl + ", domcontentloaded)",
                                      "get_tree_capture(html=0, dom=0, screenshot=1)"}));
  // snapshot uses the flags of the options it is given and does not navigate, so one call is
  // recorded.
  driver->calls.clear();
  opener.snapshot(*options);
  EXPECT_EQ(driver->calls,
            (std::vector<std::string>{"get_tree_capture(html=0, dom=0, screenshot=1)"}));
}

TEST(DocumentOpener, StorageThatIsNoMapPassesOn) {
  auto driver = std::make_shared<RecordingDriver>();
  auto options = std::make_shared<CrawlOptions>();
  // A list in place of the storage map is noticed after the cookies are set. It raises
  // AttributeError, which is not swallowed the way a failed write is, so neither the reload nor
  // the snapshot happens.
  options->profile = jar(kCookieList, Json::array({1}));
  DocumentOpener opener(driver);
  EXPECT_THROW(opener.open(kUrl, options), AttributeError);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"start(None)", kBlank, kGoto, kSetList}));
}

TEST(DocumentOpener, EveryOpenRestartsARunningDriver) {
  auto driver = std::make_shared<RecordingDriver>();
  DocumentOpener opener(driver);
  opener.open(kUrl, nullptr);
  driver->calls.clear();
  driver->failing["close"] = 1;  // a failing close changes nothing
  LogCapture logs;
  opener.open(kUrl, nullptr);
  EXPECT_EQ(driver->calls,
            (std::vector<std::string>{"close()", "start(None)", kBlank, kGoto, kSnap}));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{kStarting, kStarted}));
}

TEST(DocumentOpener, DriverWithoutRunningStateIsJudgedByTheOpenersFlag) {
  auto driver = std::make_shared<RecordingDriver>();
  // With no answer from the driver the opener falls back on its own flag, set by a successful
  // start and cleared by close. So the first open has no close() in front and the second one does.
  driver->running_answer = RunningAnswer::kDoesNotTell;
  DocumentOpener opener(driver);
  EXPECT_FALSE(opener.is_browser_started());
  opener.open(kUrl, nullptr);
  EXPECT_EQ(driver->calls.front(), "start(None)");
  EXPECT_TRUE(opener.is_browser_started());
  driver->calls.clear();
  opener.open(kUrl, nullptr);
  EXPECT_EQ(driver->calls,
            (std::vector<std::string>{"close()", "start(None)", kBlank, kGoto, kSnap}));
  opener.close();
  EXPECT_FALSE(opener.is_browser_started());
}

TEST(DocumentOpener, DriverStillRunningAfterCloseIsNotStartedAgain) {
  auto driver = std::make_shared<RecordingDriver>();
  // The driver claims to run even after close(). The opener tries to close it, still sees it
  // running, and goes straight to the page with no start and no blank page; its own flag stays
  // unset, so its close() does nothing later.
  driver->running_answer = RunningAnswer::kAlwaysTrue;
  DocumentOpener opener(driver);
  LogCapture logs;
  opener.open(kUrl, nullptr);
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"close()", kGoto, kSnap}));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{kSkip}));
  driver->calls.clear();
  opener.close();  // the opener never started it
  EXPECT_TRUE(driver->calls.empty());
}

TEST(DocumentOpener, RunningStateErrorCountsAsNotStarted) {
  auto driver = std::make_shared<RecordingDriver>();
  // Asking for the running state throws here; that is taken as not running, so the start goes
  // ahead.
  driver->running_answer = RunningAnswer::kThrows;
  DocumentOpener opener(driver);
  EXPECT_FALSE(opener.is_browser_started());
  opener.ensure_browser_started();
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"start(None)", kBlank}));
}

TEST(DocumentOpener, StartFailureIsLoggedAndPassedOn) {
  // Starting covers two steps, start itself and loading the blank page. A failure in either gives
  // the same log line and leaves the opener's flag unset.
  for (const std::string op : {"start", "goto"}) {
    auto driver = std::make_shared<RecordingDriver>();
    driver->failing[op] = -1;
    DocumentOpener opener(driver);
    LogCapture logs;
    EXPECT_THROW(opener.open(kUrl, nullptr), RuntimeError) << op;
    ASSERT_EQ(logs.lines().size(), 2u) << op;
    EXPECT_EQ(logs.lines()[1].level, "error");
    EXPECT_EQ(logs.lines()[1].text, "[DocumentOpener] 浏览器启动失败: " + op + " failed");
    driver->calls.clear();
    opener.close();  // never counted as opened
    EXPECT_TRUE(driver->calls.empty()) << op;
  }
}

TEST(DocumentOpener, CloseOnlyClosesWhatTheOpenerStarted) {
  auto driver = std::make_shared<RecordingDriver>();
  DocumentOpener opener(driver);
  opener.close();
  EXPECT_TRUE(driver->calls.empty());

  opener.open(kUrl, nullptr);
  driver->calls.clear();
  driver->failing["close"] = 1;
  // An explicit close passes the driver's error on, while the close inside open swallows it. The
  // flag is cleared either way, so the second call does not reach the driver.
  EXPECT_THROW(opener.close(), RuntimeError);
  opener.close();  // the flag was cleared by the failed close
  EXPECT_EQ(driver->calls, (std::vector<std::string>{"close()"}));
}

TEST(DocumentOpener, KeepsItsDriverAndMakesACookieVault) {
  auto driver = std::make_shared<RecordingDriver>();
  DocumentOpener opener(driver);
  EXPECT_EQ(opener.browser(), driver);
  EXPECT_NE(opener.cookie_vault(), nullptr);
  auto vault = std::make_shared<browser::CookieVault>();
  EXPECT_EQ(DocumentOpener(driver, vault).cookie_vault(), vault);
  EXPECT_THROW(DocumentOpener(nullptr), ValueError);
}

// Milliseconds between the call at `from` and the next call. The sleep helper may end a
// wait up to a millisecond early, hence the small allowance in the checks below.
long long gap_ms(const RecordingDriver& d, std::size_t from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d.times.at(from + 1) -
                                                               d.times.at(from))
      .count();
}

TEST(DocumentOpener, PausesAfterEachNavigation) {
  auto driver = std::make_shared<RecordingDriver>();
  auto options = std::make_shared<CrawlOptions>();
  options->pause_after_open_ms = 150;
  options->human_verification_wait_ms = 100;
  options->wait_human_verification = true;  // an explicit wait wins over the flag
  options->profile = jar({{"sid", "1"}});
  DocumentOpener opener(driver);
  opener.open(kUrl, options);
  ASSERT_EQ(driver->calls.size(), 6u);  // start, blank, goto, set_cookies, goto, snapshot
  // Both pauses add up: 150 + 100 = 250 ms, less the allowance. The upper bound of 2500 ms shows
  // that the default of 3 seconds, which the flag alone would bring, was not used. Entry 2 is the
  // first navigation and entry 4 the reload, so each is followed by the full pause.
  EXPECT_GE(gap_ms(*driver, 2), 245);
  EXPECT_LT(gap_ms(*driver, 2), 2500);
  EXPECT_GE(gap_ms(*driver, 4), 245);
}

TEST(DocumentOpener, HumanVerificationFlagWaitsTheOpenersDefault) {
  EXPECT_EQ(DocumentOpenerOptions().human_verification_wait, std::chrono::seconds(3));
  auto driver = std::make_shared<RecordingDriver>();
  auto options = std::make_shared<CrawlOptions>();
  options->wait_human_verification = true;
  DocumentOpener opener(driver, nullptr,
                        {.human_verification_wait = std::chrono::milliseconds(300)});
  opener.open(kUrl, options);
  // Entry 2 is the page navigation; the gap to the snapshot is the 300 ms set on the opener.
  EXPECT_GE(gap_ms(*driver, 2), 295);
}

TEST(DocumentOpener, NegativeHumanVerificationWaitMeansNone) {
  auto driver = std::make_shared<RecordingDriver>();
  auto options = std::make_shared<CrawlOptions>();
  options->human_verification_wait_ms = -5;
  options->wait_human_verification = true;
  DocumentOpener opener(driver);
  opener.open(kUrl, options);
  // An explicit -5 still overrides the flag, so neither it nor the 3 second default delays the
  // snapshot.
  EXPECT_LT(gap_ms(*driver, 2), 2000);
}

TEST(StorageLiteral, QuotesAndEscapesLikeTheDynamicLanguage) {
  // Strings follow Python's repr: single quotes unless the text has an apostrophe and no double
  // quote, and backslash escapes for unprintable characters. An unprintable character above U+FFFF
  // becomes two escapes, as JavaScript reads them: U+F0000 less 0x10000 is 0xE0000, whose upper
  // ten bits give d800 + 380 = db80 and whose lower ten bits give dc00 + 0 = dc00. Printable
  // characters such as 中文 or the emoji stay as they are.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"dark", "'dark'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"t\tn\nr\r", "'t\\tn\\nr\\r'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
      {"中文 ok", "'中文 ok'"},
      {"\xc2\x85\xc2\xa0", "'\\x85\\xa0'"},  // NEL, no-break space
      {"\xe2\x80\x8b\xe2\x80\xa8\xee\x80\x80", "'\\u200b\\u2028\\ue000'"},
      {"\xf3\xb0\x80\x80", "'\\udb80\\udc00'"},    // U+F0000, private use
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // printable emoji stays
      {5, "5"},
      {-2.5, "-2.5"},
      {true, "True"},
      {false, "False"},
      {nullptr, "None"},
      {Json::array({"a", 1}), "['a', 1]"},
      {Json{{"k", "v"}}, "{'k': 'v'}"},
  };
  for (const auto& [value, literal] : cases) {
    EXPECT_EQ(storage_literal(value), literal) << json_compact(value);
  }
}

}  // namespace
}  // namespace gleanstack::crawler
