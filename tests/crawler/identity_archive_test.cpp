/*
 * Checks the one-file session archive: creation, reading, damage, saving, capture from a driver
 * and injection into one. Capture reads cookies and both storages from the driver, puts an entry
 * under the domain in memory and saves; a save reads the file again, with a lock file beside it,
 * so entries from other archive objects and processes survive. Injection looks up the domain, asks
 * for the current url, then writes cookies and storage in that order. Capture and injection report
 * driver failures in the log instead of throwing.
 */
#include "gleanstack/crawler/identity_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/regex.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"
#include "tests/support/recording_driver.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::crawler {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::RecordingDriver;
using testing::TempDir;

// The fraction is either absent or six digits long, and no time zone may follow, as the pattern is
// matched in full.
const char* const kTimestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a test body in another working directory and comes back.
class WorkingDirectory {
 public:
  // previous_ is read before the directory changes. Declare the object after its TempDir: it is
  // then destroyed first, and the process has left the directory when that is removed.
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(SingleUserArchive, FreshFileHasExactLayoutOwnerOnlyModeAndNoLeftovers) {
  TempDir dir;
  LogCapture logs;
  const fs::path file = dir / "archive.json";
  SingleUserArchive archive(file);

  const std::string text = testing::read_file(file);
  const Regex layout(std::string("\\{\n  \"created_at\": \"") + kTimestamp +
                     "\",\n  \"updated_at\": \"" + kTimestamp + "\",\n  \"domains\": \\{\\}\n\\}");
  EXPECT_TRUE(layout.fullmatch(text)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask also keeps the setuid, setgid and sticky bits, so these have to be zero too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"archive.json", "archive.json.lock"}));
  EXPECT_EQ(logs.texts(),
            std::vector<std::string>{"[SingleUserArchive] 使用档案: " + file.string()});
  EXPECT_EQ(archive.path(), file);
}

TEST(SingleUserArchive, DefaultPathIsInTheWorkingDirectory) {
  TempDir dir;
  WorkingDirectory cwd(dir.path());
  LogCapture logs;
  SingleUserArchive archive;
  EXPECT_EQ(archive.path().string(), "user_archive.json");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"user_archive.json", "user_archive.json.lock"}));
  EXPECT_EQ(logs.texts(),
            std::vector<std::string>{"[SingleUserArchive] 使用档案: " +
                                     (fs::current_path() / "user_archive.json").string()});
}

TEST(SingleUserArchive, PathDropsDotStepsAndDoubledSeparators) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  WorkingDirectory cwd(dir.path());
  EXPECT_EQ(SingleUserArchive("./sub//./a.json").path().string(), "sub/a.json");
  EXPECT_TRUE(fs::exists(dir / "sub" / "a.json"));
}

TEST(SingleUserArchive, MissingDirectoryFailsConstruction) {
  TempDir dir;
  EXPECT_THROW(SingleUserArchive(dir / "missing" / "a.json"), OSError);
}

TEST(SingleUserArchive, ExistingFileIsReadAndNotRewritten) {
  TempDir dir;
  const fs::path file = dir / "a.json";
  // One line with domains first is not how the archive lays out its own file, so a rewrite would
  // show in the comparison below.
  const std::string text =
      R"({"domains": {"shop.example": {"cookies": {"sid": "1"}, "cookies_raw": [{"name": "sid", "value": "1"}], "storage": {"localStorage": {"k": "v"}, "sessionStorage": {}}}}, "updated_at": "x", "created_at": "y"})";
  testing::write_file(file, text);
  LogCapture logs;
  SingleUserArchive archive(file);
  EXPECT_EQ(testing::read_file(file), text);
  EXPECT_EQ(logs.texts().size(), 1u);
  EXPECT_TRUE(archive.has_domain("shop.example"));
  EXPECT_FALSE(archive.has_domain("Shop.example"));
  EXPECT_EQ(archive.get_cookies("shop.example"), (Json{{"sid", "1"}}));
  EXPECT_EQ(archive.get_cookies_raw("shop.example").size(), 1u);
  EXPECT_EQ(archive.get_storage("shop.example")["localStorage"], (Json{{"k", "v"}}));
  // The file's key order is kept.
  EXPECT_EQ(archive.data().begin().key(), "domains");
}

TEST(SingleUserArchive, LookupsOfMissingDomainsAreEmptyAndChangeNothing) {
  TempDir dir;
  // A missing domains key is not taken as damage, and the lookups do not add one. Clearing an
  // unknown domain writes nothing, so the file keeps its exact text.
  testing::write_file(dir / "a.json", R"({"created_at": "c"})");
  LogCapture logs;
  SingleUserArchive archive(dir / "a.json");
  EXPECT_EQ(logs.texts("warning").size(), 0u);
  EXPECT_FALSE(archive.has_domain("x"));
  EXPECT_EQ(archive.get_cookies("x"), Json::object());
  EXPECT_EQ(archive.get_cookies_raw("x"), Json::array());
  EXPECT_EQ(archive.get_storage("x"), Json::object());
  EXPECT_EQ(archive.data(), (Json{{"created_at", "c"}}));
  archive.clear_domain("x");
  EXPECT_EQ(testing::read_file(dir / "a.json"), R"({"created_at": "c"})");
}

TEST(SingleUserArchive, WrongKindsOfStoredValues) {
  TempDir dir;
  // Raw cookies and storage are handed back as stored, even a string or null; the cookie map is
  // the one that is checked, so a list there throws.
  testing::write_file(
      dir / "a.json",
      R"({"domains": {"a": {"cookies": [1], "cookies_raw": "anything", "storage": null}}})");
  SingleUserArchive archive(dir / "a.json");
  EXPECT_THROW(archive.get_cookies("a"), TypeError);
  EXPECT_EQ(archive.get_cookies_raw("a"), "anything");
  EXPECT_EQ(archive.get_storage("a"), nullptr);
}

TEST(SingleUserArchive, DamagedFileIsResetThenSetAsideAtTheNextSave) {
  // Four kinds of damage: text that is no JSON, JSON whose top level is a list, bytes that are not
  // UTF-8, and a byte order mark ahead of a document that would otherwise be read.
  const std::vector<std::string> damaged = {"{not json", "[1, 2]", "\xff\xfe{}",
                                            "\xEF\xBB\xBF{\"domains\": {}}"};
  for (const std::string& content : damaged) {
    TempDir dir;
    const fs::path file = dir / "a.json";
    testing::write_file(file, content);
    LogCapture logs;
    SingleUserArchive archive(file);
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(logs.lines()[0].level, "warning");
    EXPECT_EQ(logs.lines()[0].text, "[SingleUserArchive] 档案损坏，已重置");
    EXPECT_EQ(logs.lines()[1].text, "[SingleUserArchive] 使用档案: " + file.string());
    EXPECT_EQ(testing::read_file(file), content);  // nothing written yet
    EXPECT_FALSE(archive.has_domain("x"));
    EXPECT_TRUE(archive.data().contains("domains"));

    // Reading a damaged archive leaves the file alone; the first save moves it to a name starting
    // with a.json.damaged- and writes a new file in its place, so the old bytes can still be
    // recovered.
    RecordingDriver driver;
    archive.capture_from(driver, "shop.example");
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "a.json");
    EXPECT_TRUE(names[1].starts_with("a.json.damaged-")) << names[1];
    EXPECT_EQ(names[2], "a.json.lock");
    EXPECT_EQ(testing::read_file(dir / names[1]), content);
    EXPECT_TRUE(
        logs.contains("[SingleUserArchive] 损坏的档案已另存为: " + (dir / names[1]).string()));
    EXPECT_TRUE(parse_json_lenient(testing::read_file(file))["domains"].contains("shop.example"));
  }
}

TEST(SingleUserArchive, ClearDomainRemovesTheEntryAndSaves) {
  TempDir dir;
  testing::write_file(dir / "a.json",
                      R"({"created_at": "c", "updated_at": "u", "domains": {"a": {}, "b": {}}})");
  SingleUserArchive archive(dir / "a.json");
  LogCapture logs;
  archive.clear_domain("a");
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"[SingleUserArchive] 已清除域会话: a"});
  const Json saved = parse_json_lenient(testing::read_file(dir / "a.json"));
  EXPECT_EQ(saved["domains"], (Json{{"b", Json::object()}}));
  EXPECT_NE(saved["updated_at"], "u");
  EXPECT_EQ(saved.begin().key(), "created_at");
  EXPECT_EQ(std::next(saved.begin()).key(), "updated_at");
}

TEST(SingleUserArchive, ArchiveNamedTmpIsStillReplacedWhole) {
  TempDir dir;
  // A temporary name made by swapping the extension for .tmp would be the archive's own name.
  // Nothing but the archive and its lock may remain.
  const fs::path file = dir / "state.tmp";
  SingleUserArchive archive(file);
  RecordingDriver driver;
  driver.cookies = Json::array({Json{{"name", "a"}, {"value", "1"}}});
  archive.capture_from(driver, "x");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state.tmp", "state.tmp.lock"}));
  EXPECT_EQ(parse_json_lenient(testing::read_file(file))["domains"]["x"]["cookies"],
            (Json{{"a", "1"}}));
}

TEST(SingleUserArchive, DomainFromUrl) {
  // The part after // up to the next slash is cut at its first colon and put in lower case, which
  // turns Shop.Example.COM:8443 into shop.example.com. Without // there is no host and the result
  // is empty. An address with an unmatched bracket comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Shop.Example.COM:8443/a?b#c", "shop.example.com"},
      {"http://user:pw@Host.example/x", "user"},
      {"//cdn.example/x", "cdn.example"},
      {"shop.example/path", ""},
      {"mailto:someone@example.com", ""},
      {"", ""},
      {"http://[::1]:8080/x", "["},
      {"http://[::1/x", "http://[::1/x"},
      {"http://::1]/x", "http://::1]/x"},
  };
  for (const auto& [url, domain] : cases) {
    EXPECT_EQ(SingleUserArchive::domain_from_url(url), domain) << url;
  }
}

// --- capture and injection against a recording driver ---

class ArchiveWithDriver : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir / "a.json";
  SingleUserArchive archive{file};
  RecordingDriver driver;
  // Declared last, so the line that the archive logs when it is built is not among those captured.
  LogCapture logs;
};

TEST_F(ArchiveWithDriver, CaptureStoresCookiesRawRecordsAndStorage) {
  // Five records for two cookies: the nameless one and the one with an empty name stay out of the
  // map, lang without a value becomes null, and of the two sid records the later one wins. The raw
  // list keeps all five, paths included, hence cookies=2, raw=5 in the log.
  driver.cookies =
      Json::array({Json{{"name", "sid"}, {"value", "old"}, {"path", "/"}},
                   Json{{"value", "nameless"}}, Json{{"name", ""}, {"value", "empty"}},
                   Json{{"name", "lang"}}, Json{{"name", "sid"}, {"value", "新"}, {"path", "/a"}}});
  // The page turns each storage into JSON text, so the answers here are strings that capture has
  // to parse.
  driver.on_eval = [](const std::string& script) -> Json {
    if (script.find("localStorage") != std::string::npos) return R"({"theme":"深色","n":"1"})";
    return R"({"tab":"2"})";
  };
  archive.capture_from(driver, "Shop.Example", "https://shop.example/login");

  EXPECT_EQ(driver.calls,
            (std::vector<std::string>{
                "get_cookies_sync()",
                "eval_js(JSON.stringify(Object.fromEntries(Object.entries(localStorage))))",
                "eval_js(JSON.stringify(Object.fromEntries(Object.entries(sessionStorage))))"}));
  EXPECT_EQ(logs.texts(),
            std::vector<std::string>{"[SingleUserArchive] 捕获会话: domain=Shop.Example, "
                                     "cookies=2, raw=5, local=2, session=1"});
  const Json& entry = archive.data()["domains"]["Shop.Example"];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cookies", "cookies_raw", "storage", "login_timestamp",
                                            "login_url"}));
  EXPECT_EQ(entry["cookies"], (Json{{"sid", "新"}, {"lang", nullptr}}));
  EXPECT_EQ(entry["cookies_raw"], driver.cookies);
  EXPECT_EQ(entry["storage"], (Json{{"localStorage", {{"theme", "深色"}, {"n", "1"}}},
                                    {"sessionStorage", {{"tab", "2"}}}}));
  EXPECT_TRUE(Regex(kTimestamp).fullmatch(entry["login_timestamp"].get<std::string>()));
  EXPECT_EQ(entry["login_url"], "https://shop.example/login");

  // Saved at once, with non-ASCII text as UTF-8.
  const std::string text = testing::read_file(file);
  EXPECT_NE(text.find("\"theme\": \"深色\""), std::string::npos);
  EXPECT_EQ(parse_json_lenient(text)["domains"], archive.data()["domains"]);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "a.json.lock"}));
}

TEST_F(ArchiveWithDriver, EmptyBrowserGivesAnEmptyEntryAndASecondCaptureReplacesIt) {
  driver.on_eval = [](const std::string&) -> Json { return "{}"; };
  archive.capture_from(driver, "a", "https://a/login");
  // The second capture gives no login url. The entry is replaced as a whole, so the earlier url is
  // gone and login_url is null.
  archive.capture_from(driver, "a");
  EXPECT_EQ(logs.texts("info").back(),
            "[SingleUserArchive] 捕获会话: domain=a, cookies=0, raw=0, local=0, session=0");
  const Json& entry = archive.data()["domains"]["a"];
  EXPECT_EQ(entry["cookies"], Json::object());
  EXPECT_EQ(entry["cookies_raw"], Json::array());
  EXPECT_EQ(entry["storage"],
            (Json{{"localStorage", Json::object()}, {"sessionStorage", Json::object()}}));
  EXPECT_EQ(entry["login_url"], nullptr);
}

TEST_F(ArchiveWithDriver, StorageReadsThatFailGiveEmptyMaps) {
  // A string answer is parsed and must hold a map; an answer that is already a map is used as it
  // is. Anything else, from null to a list, counts as empty storage.
  const std::vector<std::pair<Json, Json>> answers = {
      {"", Json::object()},
      {"not json", Json::object()},
      {"[1, 2]", Json::object()},
      {"\"text\"", Json::object()},
      {nullptr, Json::object()},
      {false, Json::object()},
      {0, Json::object()},
      {Json::object(), Json::object()},
      {Json::array({1}), Json::object()},
      {Json{{"k", "v"}}, Json{{"k", "v"}}},
  };
  for (const auto& [answer, expected] : answers) {
    driver.on_eval = [answer = answer](const std::string&) { return answer; };
    archive.capture_from(driver, "a");
    EXPECT_EQ(archive.data()["domains"]["a"]["storage"]["localStorage"], expected) << answer.dump();
  }
  driver.failing["eval_js"] = -1;
  archive.capture_from(driver, "b");
  EXPECT_EQ(archive.data()["domains"]["b"]["storage"],
            (Json{{"localStorage", Json::object()}, {"sessionStorage", Json::object()}}));
  EXPECT_TRUE(logs.texts("error").empty());
}

TEST_F(ArchiveWithDriver, CaptureFailuresAreLoggedNotRaised) {
  const std::string before = testing::read_file(file);
  const Json data_before = archive.data();

  // Fails once, so the next two captures get past the read and are stopped by the shape of the
  // cookies instead.
  driver.failing["get_cookies_sync"] = 1;
  archive.capture_from(driver, "a");
  driver.cookies = Json{{"sid", "1"}};  // not a list
  archive.capture_from(driver, "a");
  driver.cookies = Json::array({"sid"});  // not a list of maps
  archive.capture_from(driver, "a");
  EXPECT_EQ(logs.texts("error"),
            (std::vector<std::string>{
                "[SingleUserArchive] 捕获会话失败: get_cookies_sync failed",
                "[SingleUserArchive] 捕获会话失败: cookies must be list, not dict",
                "[SingleUserArchive] 捕获会话失败: cookie record must be dict, not str"}));
  // Cookies are checked before the entry is put in place, so a failed capture leaves memory and
  // file as they were.
  EXPECT_EQ(archive.data(), data_before);
  EXPECT_EQ(testing::read_file(file), before);
}

TEST_F(ArchiveWithDriver, FailedSaveKeepsTheEntryInMemory) {
  TempDir other;
  fs::create_directory(other / "sub");
  SingleUserArchive moved(other / "sub" / "a.json");
  // The archive opened its file while the directory existed; now the save cannot create a file
  // there. The entry is put in memory before the save, so it is still found afterwards.
  fs::remove_all(other / "sub");
  logs.clear();
  moved.capture_from(driver, "a");
  ASSERT_EQ(logs.texts("error").size(), 1u);
  EXPECT_TRUE(
      logs.texts("error")[0].starts_with("[SingleUserArchive] 捕获会话失败: cannot create"));
  EXPECT_TRUE(moved.has_domain("a"));
}

TEST_F(ArchiveWithDriver, TwoArchiveObjectsOnOneFileKeepEachOthersDomains) {
  // Both objects read the file while it had no domains. A save takes in what the file holds by
  // then, so the second capture adds b.example beside a.example instead of overwriting it.
  SingleUserArchive other(file);
  archive.capture_from(driver, "a.example");
  other.capture_from(driver, "b.example");  // opened before a.example was saved
  const Json saved = parse_json_lenient(testing::read_file(file));
  EXPECT_TRUE(saved["domains"].contains("a.example"));
  EXPECT_TRUE(saved["domains"].contains("b.example"));
  EXPECT_TRUE(other.has_domain("a.example"));  // read again with the save

  // This object has not read the file since b.example was saved, yet clearing works, as the file
  // is read again first.
  archive.clear_domain("b.example");
  const Json after = parse_json_lenient(testing::read_file(file))["domains"];
  EXPECT_TRUE(after.contains("a.example"));
  EXPECT_EQ(after.size(), 1u);
}

TEST(SingleUserArchive, ProcessesCapturingTogetherLoseNoDomain) {
  TempDir dir;
  const fs::path file = dir / "shared.json";
  constexpr int kProcesses = 4;
  constexpr int kDomainsEach = 20;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The fork comes before the archive is opened, so the processes also compete to create the
    // file. Each works with its own archive object and its own domain names, such as 2-17.example.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      {
        // In a block of its own so that the destructors have run before _exit, which runs none.
        SingleUserArchive archive(file);
        RecordingDriver driver;
        for (int d = 0; d < kDomainsEach; ++d) {
          const std::string domain = std::to_string(p) + "-" + std::to_string(d) + ".example";
          archive.capture_from(driver, domain);
          // A gtest failure in the child would not reach the parent's result, so misses are
          // counted and passed on through the exit status.
          failed += archive.has_domain(domain) ? 0 : 1;
        }
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Json domains = parse_json_lenient(testing::read_file(file))["domains"];
  // 4 x 20 = 80 names; a save that overwrote another process's entry would leave fewer.
  EXPECT_EQ(domains.size(), static_cast<std::size_t>(kProcesses * kDomainsEach));
}

// An archive holding one entry for shop.example.
class Injection : public ArchiveWithDriver {
 protected:
  void SetUp() override {
    driver.cookies = Json::array(
        {Json{{"name", "sid"}, {"value", "s\"1"}}, Json{{"name", "lang"}, {"value", "中文"}}});
    driver.on_eval = [this](const std::string& script) -> Json {
      return script.find("localStorage") != std::string::npos ? local : session;
    };
    archive.capture_from(driver, "shop.example");
    driver.calls.clear();
    driver.on_eval = nullptr;
    driver.url = "https://www.shop.example/home";
    logs.clear();
  }
  std::string local = R"({"k":"line\nbreak \"q\" back\\slash 中文 😀"})";
  std::string session = R"({"s":"v"})";
};

TEST_F(Injection, PutsCookiesAndStorageIntoTheCurrentPage) {
  EXPECT_TRUE(archive.inject_into(driver, "shop.example"));
  // The stored value holds a real line break, quotes and a backslash; it is written as a JSON
  // literal in which characters outside ASCII are escaped. The emoji U+1F600 takes two escapes:
  // less 0x10000 it is 0xF600, giving d800 + 3d = d83d and dc00 + 200 = de00. Cookies go to the
  // driver as a map, so no script text is built for them here.
  EXPECT_EQ(
      driver.calls_without("current_url()"),
      (std::vector<std::string>{
          R"(set_cookies({"sid":"s\"1","lang":"中文"}))",
          R"(eval_js(localStorage.setItem("k", "line\nbreak \"q\" back\\slash \u4e2d\u6587 \ud83d\ude00")))",
          R"(eval_js(sessionStorage.setItem("s", "v")))"}));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "[SingleUserArchive] 注入 cookies: domain=shop.example, count=2",
                              "[SingleUserArchive] 注入 storage: local=1, session=1"}));
}

TEST_F(Injection, UnknownDomainTouchesNothing) {
  // The lookup is case-sensitive and comes before the driver is asked for its url, so an unknown
  // domain leaves no calls at all.
  EXPECT_FALSE(archive.inject_into(driver, "Shop.example"));
  EXPECT_FALSE(archive.inject_into(driver, "other.example"));
  EXPECT_TRUE(driver.calls.empty());
  EXPECT_TRUE(logs.texts().empty());
}

TEST_F(Injection, RefusedWhenThePageBelongsToAnotherSite) {
  // The host must equal the domain or end in a dot and the domain. notshop.example has the ending
  // without the dot, shop.example.evil.example has the name at the front, and about:blank and the
  // empty url have no host. The result is still true, because the domain is known.
  for (const std::string url : {"https://evil.example/", "https://notshop.example/",
                                "https://shop.example.evil.example/", "about:blank", ""}) {
    driver.url = url;
    driver.calls.clear();
    logs.clear();
    EXPECT_TRUE(archive.inject_into(driver, "shop.example")) << url;
    EXPECT_EQ(driver.calls, std::vector<std::string>{"current_url()"}) << url;
    ASSERT_EQ(logs.texts("warning").size(), 1u);
    EXPECT_TRUE(logs.texts("warning")[0].starts_with(
        "[SingleUserArchive] 当前页面不属于该域，跳过注入: domain=shop.example"));
  }
  driver.failing["current_url"] = -1;  // a driver that was not started
  driver.calls.clear();
  EXPECT_TRUE(archive.inject_into(driver, "shop.example"));
  EXPECT_EQ(driver.calls, std::vector<std::string>{"current_url()"});
}

TEST_F(Injection, CookieFailureStillInjectsStorage) {
  driver.failing["set_cookies"] = 1;
  EXPECT_TRUE(archive.inject_into(driver, "shop.example"));
  EXPECT_EQ(logs.texts("warning"),
            std::vector<std::string>{"[SingleUserArchive] 注入 cookies 失败: set_cookies failed"});
  EXPECT_EQ(logs.texts("info"),
            std::vector<std::string>{"[SingleUserArchive] 注入 storage: local=1, session=1"});
}

TEST(SingleUserArchiveInjection, StorageWriteFailureSkipsTheRest) {
  TempDir dir;
  testing::write_file(dir / "a.json", R"({"domains": {"a.example": {"cookies": {},
      "storage": {"localStorage": {"1": "a", "2": "b", "3": "c", "4": "d", "5": "e"},
                  "sessionStorage": {"s": "v"}}}}})");
  SingleUserArchive archive(dir / "a.json");
  RecordingDriver driver;
  driver.url = "http://a.example/";
  int evals = 0;
  driver.on_eval = [&evals](const std::string&) -> Json {
    // The third write throws. Keys 4 and 5 and the session entry are then left out, and the
    // failure line takes the place of the line with the counts.
    if (++evals == 3) throw RuntimeError("JS exception: quota");
    return nullptr;
  };
  LogCapture logs;
  EXPECT_TRUE(archive.inject_into(driver, "a.example"));
  EXPECT_EQ(driver.calls_without("current_url()"),
            (std::vector<std::string>{R"(eval_js(localStorage.setItem("1", "a")))",
                                      R"(eval_js(localStorage.setItem("2", "b")))",
                                      R"(eval_js(localStorage.setItem("3", "c")))"}));
  EXPECT_EQ(logs.texts(), std::vector<std::string>{
                              "[SingleUserArchive] 注入 storage 失败(忽略): JS exception: quota"});
}

TEST(SingleUserArchiveInjection, StoredShapesDecideWhatIsWritten) {
  struct Case {
    Json storage;
    std::vector<std::string> evals;
    std::vector<std::string> logs;
  };
  // A null localStorage is an error that also stops sessionStorage. Values that are not strings
  // are written as JSON, with a space after commas and colons. Two empty maps still log a line
  // with zero counts, while storage without keys logs nothing.
  const std::vector<Case> cases = {
      {Json{{"localStorage", nullptr}, {"sessionStorage", {{"s", "v"}}}},
       {},
       {"[SingleUserArchive] 注入 storage 失败(忽略): localStorage must be dict, not NoneType"}},
      {Json{{"localStorage", {{"n", 5}, {"o", {{"a", Json::array({1, true})}}}}}},
       {R"(eval_js(localStorage.setItem("n", 5)))",
        R"(eval_js(localStorage.setItem("o", {"a": [1, true]})))"},
       {"[SingleUserArchive] 注入 storage: local=2, session=0"}},
      {Json{{"localStorage", Json::object()}, {"sessionStorage", Json::object()}},
       {},
       {"[SingleUserArchive] 注入 storage: local=0, session=0"}},
      {Json::object(), {}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Json doc = {{"domains", {{"a.example", {{"storage", c.storage}}}}}};
    testing::write_file(dir / "a.json", doc.dump());
    SingleUserArchive archive(dir / "a.json");
    RecordingDriver driver;
    // The port plays no part in matching the page to the domain.
    driver.url = "http://a.example:8080/";
    LogCapture logs;
    EXPECT_TRUE(archive.inject_into(driver, "a.example"));
    EXPECT_EQ(driver.calls_without("current_url()"), c.evals) << c.storage.dump();
    EXPECT_EQ(logs.texts(), c.logs) << c.storage.dump();
  }
}

}  // namespace
}  // namespace gleanstack::crawler
