// The downloader's browser path on a real Chromium: the driver's tab, a temporary tab, and a
// fetch inside the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "gleanstack/core/files.h"
#include "gleanstack/utils/http.h"
#include "gleanstack/writer/file.h"
#include "tests/browser/devtools_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::writer {
namespace {

namespace fs = std::filesystem;
using gleanstack::testing::LogCapture;
using gleanstack::testing::read_file;
using gleanstack::testing::TempDir;
using ::testing::UnorderedElementsAre;

const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00"
    "\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x44\x0c\x10\x0a\x00\x1f\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49"
    "\x45\x4e\x44\xae\x42\x60\x82",
    73);

// Every byte value, repeated to about a megabyte.
std::string binary_blob() {
  std::string out;
  for (int i = 0; i < 4096; ++i) {
    for (int b = 0; b < 256; ++b) out.push_back(static_cast<char>(b));
  }
  return out;
}

// Page targets the browser lists.
std::size_t page_count(const std::string& endpoint) {
  const auto response = utils::http_request({.url = endpoint + "/json/list"});
  std::size_t pages = 0;
  for (const auto& target : Json::parse(response.body)) {
    if (target.value("type", "") == "page") ++pages;
  }
  return pages;
}

// The page count once closed targets have left the list (closing ends a moment later).
std::size_t settled_page_count(const std::string& endpoint, std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t pages = page_count(endpoint);
  while (pages != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pages = page_count(endpoint);
  }
  return pages;
}

// A driver that offers only script evaluation, through a real DevTools driver.
class ScriptOnlyDriver : public browser::BrowserAdapter {
 public:
  explicit ScriptOnlyDriver(browser::DevtoolsDriver& inner) : inner_(inner) {}
  std::string driver_name() const override { return "ScriptOnlyDriver"; }
  browser::DriverCapabilities capabilities() const override { return {}; }
  void start(const std::optional<LoginProfile>&) override {}
  void close() override {}
  std::optional<bool> is_running() const override { return true; }
  void goto_url(const std::string&, const WaitFor&) override {}
  std::string current_url() override { return inner_.current_url(); }
  TreeCapture get_tree_capture(const browser::CaptureOptions&) override { return {}; }
  void click(const std::optional<std::string>&, const std::optional<std::string>&) override {}
  void input(const std::string&, const std::string&, bool) override {}
  void scroll(const Json&) override {}
  void select_frame(const Json&) override {}
  void set_cookies(const Json&) override {}
  Json export_cookies() override { return Json::array(); }
  Json get_cookies_sync() override { return Json::array(); }
  Json eval_js(const std::string& script) override {
    ++evals;
    return inner_.eval_js(script);
  }
  bool wait_for_selector(const std::string&, std::int64_t) override { return false; }

  std::atomic<int> evals{0};

 private:
  browser::DevtoolsDriver& inner_;
};

class BrowserDownloadTest : public browser::DevtoolsTest {
 protected:
  void add_routes() override {
    auto& srv = server_.server();
    srv.Get("/page.html", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Set-Cookie", "session=s1; Path=/");
      res.set_content(
          "<html><body><img src=\"/img/in-page.png\"><img src=\"/img/my photo.png\">"
          "<img src=\"/missing.png\"></body></html>",
          "text/html");
    });
    srv.Get(R"(/img/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(kPng, "image/png");
    });
    srv.Get(R"(/text/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("text file 文本 " + req.matches[1].str(), "text/plain; charset=utf-8");
    });
    srv.Get("/private/secret", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_header_value("Cookie").find("session=s1") == std::string::npos) {
        res.status = 403;
        return;
      }
      res.set_content(binary_blob(), "application/x-blob");
    });
    srv.Get("/archive.zip", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Content-Disposition", "attachment; filename=\"" + attachment_ + "\"");
      res.set_content(std::string(5000, 'z'), "application/zip");
    });
    srv.Get("/missing.png", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
      res.set_content("no such image", "text/plain");
    });
  }

  int record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    return ++counts_[req.path];
  }
  int count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }

  std::shared_ptr<browser::BrowserAdapter> shared_driver() {
    return std::shared_ptr<browser::BrowserAdapter>(driver_.get(), [](browser::BrowserAdapter*) {});
  }
  FileDownloader downloader(std::shared_ptr<browser::BrowserAdapter> driver) {
    return FileDownloader(dir_.path(), 4, 30,
                          {.backoff_factor = 0.01,
                           .browser = std::move(driver),
                           .use_browser = true,
                           .tab_ready_timeout = std::chrono::milliseconds(3000),
                           .tab_ready_interval = std::chrono::milliseconds(20)});
  }
  std::string saved(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  const std::string attachment_ = "gleanstack-" + std::to_string(::getpid()) + "-archive.zip";
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

TEST_F(BrowserDownloadTest, ReadsWhatTheTabHoldsThenATemporaryTab) {
  driver_->goto_url(server_.url("/page.html"));
  auto d = downloader(shared_driver());
  const std::size_t pages = page_count(chromium_->endpoint());
  LogCapture log;

  // The image the page already shows: read from the tab, not asked for again.
  const std::string in_page = server_.url("/img/in-page.png");
  EXPECT_EQ(d._download_single_browser(in_page, 0, "{index}_{filename}", "auto"),
            saved("0_in-page.png"));
  EXPECT_EQ(read_file(saved("0_in-page.png")), kPng);
  EXPECT_EQ(count("/img/in-page.png"), 1);
  EXPECT_TRUE(log.contains("Saved (browser/CDP): " + saved("0_in-page.png")));

  // Files the page does not hold: a temporary tab opens them, and is closed again.
  const std::string other = server_.url("/img/other.png");
  EXPECT_EQ(d._download_single_browser(other, 1, "{index}_{filename}", "auto"),
            saved("1_other.png"));
  EXPECT_EQ(read_file(saved("1_other.png")), kPng);
  EXPECT_TRUE(log.contains("Saved (browser/CDP-tab): " + saved("1_other.png")));
  const std::string text = server_.url("/text/note.txt");
  EXPECT_EQ(d._download_single_browser(text, 2, "{filename}", "auto"), saved("note.txt"));
  EXPECT_EQ(read_file(saved("note.txt")), "text file 文本 note.txt");
  EXPECT_EQ(settled_page_count(chromium_->endpoint(), pages), pages);
  EXPECT_TRUE(log.texts("error").empty());
  EXPECT_FALSE(fs::exists(dir_ / "note.txt.part"));
}

TEST_F(BrowserDownloadTest, AddressesAreGivenToTheBrowserAsItWritesThem) {
  driver_->goto_url(server_.url("/page.html"));
  auto d = downloader(shared_driver());
  LogCapture log;
  // The page shows "/img/my photo.png": the tab holds it under its escaped address.
  const std::string spaced = server_.url("/img/my photo.png");
  EXPECT_EQ(d._download_single_browser(spaced, 0, "{index}_{filename}", "auto"),
            saved("0_my photo.png"));
  EXPECT_EQ(read_file(saved("0_my photo.png")), kPng);
  EXPECT_TRUE(log.contains("Saved (browser/CDP): " + saved("0_my photo.png")));
  EXPECT_EQ(count("/img/my photo.png"), 1);

  // One the page does not show: the temporary tab reads it.
  const std::string other = server_.url("/text/a b.txt");
  EXPECT_EQ(d._download_single_browser(other, 1, "{filename}", "auto"), saved("a b.txt"));
  EXPECT_EQ(read_file(saved("a b.txt")), "text file 文本 a b.txt");
  EXPECT_TRUE(log.contains("Saved (browser/CDP-tab): " + saved("a b.txt")));

  // A name too long for the file system is shortened, keeping its extension.
  const std::string long_name = std::string(300, 'l') + ".txt";
  const auto long_path =
      d._download_single_browser(server_.url("/text/" + long_name), 1, "{filename}", "auto");
  EXPECT_EQ(long_path, saved(fit_file_name(long_name, 5)));
  EXPECT_EQ(read_file(saved(fit_file_name(long_name, 5))), "text file 文本 " + long_name);

  // An address holding a NUL is refused before the browser sees it.
  const std::string with_nul = server_.url("/img/a.png") + std::string(1, '\0') + "/b.txt";
  EXPECT_EQ(d._download_single_browser(with_nul, 2, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(log.texts("error"),
            std::vector<std::string>{"Browser download error for " + server_.url("/img/a.png") +
                                     "\\0/b.txt: refused address: it holds a NUL character"});
  EXPECT_EQ(count("/img/a.png"), 0);
  EXPECT_EQ(count("/img/a.png/b.txt"), 0);
}

TEST_F(BrowserDownloadTest, FetchInThePageCarriesItsCookies) {
  driver_->goto_url(server_.url("/page.html"));
  ScriptOnlyDriver script_only(*driver_);
  auto d = downloader(
      std::shared_ptr<browser::BrowserAdapter>(&script_only, [](browser::BrowserAdapter*) {}));
  LogCapture log;

  // A megabyte of every byte value, behind the page's cookie; the type names the extension.
  const std::string secret = server_.url("/private/secret");
  EXPECT_EQ(d._download_single_browser(secret, 0, "{index}_{filename}", "auto"), saved("0_secret"));
  EXPECT_EQ(read_file(saved("0_secret")), binary_blob());
  EXPECT_TRUE(log.contains("Saved (browser): " + saved("0_secret")));

  // Quotes and backslashes reach the page's fetch unchanged (which reads "\\" as "/").
  const std::string quoted = server_.url("/text/it's\\x.txt");
  EXPECT_EQ(d._download_single_browser(quoted, 1, "{filename}", "auto"), saved("it's\\x.txt"));
  EXPECT_EQ(read_file(saved("it's\\x.txt")), "text file 文本 it's/x.txt");

  // A status that is not ok, and a fetch the browser refuses.
  const std::string missing = server_.url("/missing.png");
  EXPECT_EQ(d._download_single_browser(missing, 2, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(log.texts("error").back(), "Browser fetch failed for " + missing + ": status=404");
  const std::string elsewhere = "http://127.0.0.1:1/closed.png";
  EXPECT_EQ(d._download_single_browser(elsewhere, 3, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(log.texts("error").back(), "Browser fetch failed for " + elsewhere + ": status=None");
  EXPECT_EQ(log.texts("error").size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "missing.png"));
}

TEST_F(BrowserDownloadTest, UnusableDriversAndRefusedAddresses) {
  LogCapture log;
  // No browser: nothing is sent and nothing is logged.
  FileDownloader bare(dir_.path());
  EXPECT_EQ(bare._download_single_browser(server_.url("/img/a.png"), 0, "{filename}", "auto"),
            std::nullopt);
  EXPECT_TRUE(log.texts().empty());

  // A driver that is not started: both reads are skipped and the fetch fails.
  auto stopped = std::make_shared<browser::DevtoolsDriver>(chromium_->endpoint());
  auto d = downloader(stopped);
  const std::string address = server_.url("/img/a.png");
  EXPECT_EQ(d._download_single_browser(address, 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(log.texts("error"), std::vector<std::string>{"Browser download error for " + address +
                                                         ": DevtoolsDriver not started"});

  // Only web addresses are opened or fetched in the browser.
  log.clear();
  auto live = downloader(shared_driver());
  for (const std::string address : {"file:///etc/hostname", "chrome://version", "javascript:1"}) {
    EXPECT_EQ(live._download_single_browser(address, 0, "{filename}", "auto"), std::nullopt);
  }
  EXPECT_EQ(log.texts("warning").size(), 3u);
  EXPECT_TRUE(log.texts("error").empty());
  EXPECT_EQ(count("/img/a.png"), 0);
}

TEST_F(BrowserDownloadTest, AttachmentsAreNotSavedByTheBrowser) {
  driver_->goto_url(server_.url("/page.html"));
  auto d = downloader(shared_driver());
  EXPECT_EQ(d._download_single_browser(server_.url("/archive.zip"), 0, "{filename}", "auto"),
            saved("archive.zip"));
  EXPECT_EQ(read_file(saved("archive.zip")), std::string(5000, 'z'));
  // The temporary tab opened it, but the browser kept no copy in its download folder.
  EXPECT_EQ(count("/archive.zip"), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const char* home = std::getenv("HOME");
  EXPECT_FALSE(fs::exists(fs::path(home != nullptr ? home : "/") / "Downloads" / attachment_));
}

TEST_F(BrowserDownloadTest, RunUsesTheBrowserFirstAndHttpAfter) {
  driver_->goto_url(server_.url("/page.html"));
  auto d = downloader(shared_driver());
  LogCapture log;
  Json records = Json::array();
  for (int i = 0; i < 6; ++i) {
    records.push_back({{"img", server_.url("/img/p" + std::to_string(i) + ".png")}});
  }
  records.push_back({{"img", server_.url("/missing.png")}});
  const auto paths = d.download(records, "img");
  EXPECT_THAT(paths, UnorderedElementsAre(saved("0_p0.png"), saved("1_p1.png"), saved("2_p2.png"),
                                          saved("3_p3.png"), saved("4_p4.png"), saved("5_p5.png")));
  for (const auto& path : paths) EXPECT_EQ(read_file(path), kPng);
  const std::string missing = server_.url("/missing.png");
  EXPECT_TRUE(log.contains("Browser download failed, falling back to HTTP: " + missing));
  EXPECT_EQ(log.texts("error").back(),
            "Request failed for " + missing + ": 404 Client Error: Not Found for url: " + missing);
  EXPECT_EQ(log.texts("info").back(), "Successfully downloaded 6/7 files");
  EXPECT_FALSE(fs::exists(dir_ / "6_missing.png"));
}

TEST_F(BrowserDownloadTest, RunThroughTheBrowserGivesEveryAddressAFileOfItsOwn) {
  driver_->goto_url(server_.url("/page.html"));
  auto d = downloader(shared_driver());
  LogCapture log;
  Json records = Json::array();
  std::vector<std::string> bodies;
  for (const char* folder : {"a", "b", "c", "d"}) {
    records.push_back({{"f", server_.url(std::string("/text/") + folder + "/n.txt")}});
    bodies.push_back(std::string("text file 文本 ") + folder + "/n.txt");
  }
  const auto paths = d.download(records, "f", "auto", "{filename}");
  EXPECT_THAT(paths, UnorderedElementsAre(saved("n.txt"), saved("n (1).txt"), saved("n (2).txt"),
                                          saved("n (3).txt")));
  std::vector<std::string> contents;
  for (const auto& path : paths) contents.push_back(read_file(path));
  EXPECT_THAT(contents, ::testing::UnorderedElementsAreArray(bodies));
  EXPECT_TRUE(log.texts("error").empty());
}

}  // namespace
}  // namespace gleanstack::writer
