#include "gleanstack/writer/file.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::writer {
namespace {

namespace fs = std::filesystem;
using gleanstack::testing::LogCapture;
using gleanstack::testing::proxies_everywhere;
using gleanstack::testing::read_file;
using gleanstack::testing::ScopedEnv;
using gleanstack::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A type without a known extension, so that names come from the address alone.
const char* const kUntyped = "application/x-untyped";

const std::string kGzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\x48"
    "\xca\x4f\xa9\x54\x48\xa6\x33\x1f\x00\x59\xb7\x37\xf0\x80\x00\x00\x00",
    39);

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string value_of(const HeaderList& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

std::vector<std::string> names_of(const HeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

// Every file below `dir`, as paths relative to it.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A TCP peer that resets its first `resets` connections and answers the rest with "reset".
class ResettingServer {
 public:
  explicit ResettingServer(int resets) : resets_(resets) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("resetting server could not listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResettingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (++connections_ <= resets_) {
        linger hard{1, 0};  // close with a reset
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(conn, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nreset";
        [[maybe_unused]] auto written = ::write(conn, answer.data(), answer.size());
      }
      ::close(conn);
    }
  }

  int resets_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST(FileDownloaderSetup, DefaultsAndStoredSettings) {
  const FileDownloader defaults;
  EXPECT_EQ(defaults.save_path(), fs::path("./"));
  EXPECT_EQ(defaults.save_path_text(), ".");
  EXPECT_EQ(defaults.max_workers(), 5);
  EXPECT_EQ(defaults.timeout(), 30);
  EXPECT_EQ(defaults.retries(), 2);
  EXPECT_EQ(defaults.backoff_factor(), 0.5);
  EXPECT_THAT(defaults.headers(), IsEmpty());
  EXPECT_TRUE(defaults.use_browser_headers());
  EXPECT_TRUE(defaults.referer_from_url());
  EXPECT_FALSE(defaults.trust_env());
  EXPECT_EQ(defaults.browser(), nullptr);
  EXPECT_FALSE(defaults.use_browser());

  TempDir dir;
  const FileDownloader tuned(dir / "a/b/c", 2, 7,
                             {.headers = HeaderList{}, .retries = -3, .use_browser = true});
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(tuned.retries(), 0);
  EXPECT_FALSE(tuned.use_browser());  // no browser was given
  EXPECT_THAT(tuned.headers(), IsEmpty());
  EXPECT_NO_THROW(FileDownloader(dir / "a/b/c"));  // an existing folder is fine
}

TEST(FileDownloaderSetup, FolderTextsAndRefusedFolders) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& [given, text] : std::vector<std::pair<std::string, std::string>>{
           {"./", "."}, {"", "."}, {"out//x/./", "out/x"}, {"./out/", "out"}}) {
    EXPECT_EQ(FileDownloader(given).save_path_text(), text) << given;
  }
  fs::current_path(cwd);
  EXPECT_EQ(FileDownloader(dir.path().string() + "//x/").save_path_text(),
            dir.path().string() + "/x");

  gleanstack::testing::write_file(dir / "plain", "x");
  EXPECT_THROW(FileDownloader(dir / "plain"), OSError);
  EXPECT_THROW(FileDownloader(dir / "plain/below"), OSError);
}

// ---------------------------------------------------------------------------------------------
// Address extraction

TEST(FileDownloaderExtraction, NestedFields) {
  const Json record = {
      {"products", {{{"img", "a.jpg"}}}}, {"0", "zero"}, {"a", "text"}, {"n", nullptr}};
  const struct {
    std::string path;
    Json expected;
  } cases[] = {
      {"products.0.img", "a.jpg"},
      {"products.00.img", "a.jpg"},
      {"products.1.img", nullptr},
      {"products.99999999999999999999999.img", nullptr},
      {"products.img", nullptr},
      {"products", record["products"]},
      {"0", "zero"},
      {"a.b", nullptr},
      {"n.b", nullptr},
      {"missing", nullptr},
      {"products..img", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileDownloader::_extract_nested_field(record, c.path), c.expected) << c.path;
  }
  for (const Json& not_a_map : {Json(nullptr), Json("text"), Json::array()}) {
    EXPECT_THROW(FileDownloader::_extract_nested_field(not_a_map, "a"), TypeError);
  }
}

TEST(FileDownloaderExtraction, FlatDistinctAddresses) {
  const FileDownloader d(TempDir().path());
  const Json records = Json::array({{{"img", "u1"}},
                                    {{"img", {"u2", {"u1", "u3"}}}},
                                    {{"img", ""}},
                                    {{"img", 0}},
                                    {{"img", {{"k", "v"}}}},
                                    Json::object()});
  EXPECT_THAT(d._extract_urls(records, "img"), ElementsAre("u1", "u2", "u3"));
  EXPECT_EQ(d._extract_single_target(records, "img"),
            Json::array({"u1", {"u2", {"u1", "u3"}}, {{"k", "v"}}}));

  const Json two = Json::array({{{"img", "a"}, {"thumb", "b"}}, {{"img", "c"}}});
  EXPECT_THAT(d._extract_urls(two, Json::array({"img", "thumb"})), ElementsAre("a", "c", "b"));
  EXPECT_THAT(d._extract_urls(Json{{"img", "a"}}, "img"), ElementsAre("a"));
  EXPECT_THAT(
      d._extract_urls(
          Json::array({{{"u", "http://x/A"}}, {{"u", "http://x/a"}}, {{"u", "http://x/a/"}}}), "u"),
      ElementsAre("http://x/A", "http://x/a", "http://x/a/"));

  EXPECT_THROW(d._extract_urls(Json::array({{{"img", "a"}}, "x"}), "img"), TypeError);
  EXPECT_THROW(d._extract_urls(two, Json::array({"img", 5})), TypeError);
  EXPECT_THROW(d._extract_urls(two, nullptr), TypeError);
  EXPECT_THROW(d._extract_urls("record", "img"), TypeError);
  EXPECT_THROW(FileDownloader::_flatten_and_deduplicate("u"), TypeError);
}

// ---------------------------------------------------------------------------------------------
// Request headers

TEST(FileDownloaderHeaders, BrowserLikeHeadersAndReferer) {
  const TempDir dir;
  const FileDownloader d(dir.path());
  const std::string chrome =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/130.0.0.0 Safari/537.36";
  const HeaderList plain = d._build_headers("http://host/path?q=1");
  EXPECT_EQ(plain, (HeaderList{{"User-Agent", chrome},
                               {"Accept", "image/avif,image/webp,image/*,*/*;q=0.8"},
                               {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"},
                               {"Connection", "keep-alive"},
                               {"Referer", "http://host/"}}));

  const HeaderList edge = d._build_headers("http://host/path", std::nullopt, true);
  EXPECT_EQ(value_of(edge, "User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Edg/130.0 Safari/537.36");
  EXPECT_EQ(HeaderList(edge.begin() + 1, edge.end()), HeaderList(plain.begin() + 1, plain.end()));

  const FileDownloader no_derived(dir.path(), 5, 30, {.referer_from_url = false});
  const struct {
    const FileDownloader* downloader;
    std::string url;
    std::optional<std::string> override_referer;
    std::string referer;
  } cases[] = {
      {&d, "HTTPS://Example.COM:8443/a/b.png", std::nullopt, "https://Example.COM:8443/"},
      {&d, "http://host/x.png", "http://page/list", "http://page/list"},
      {&d, "http://host/x.png", "", "http://host/"},
      {&no_derived, "http://host/x.png", "http://page/list", "http://page/list"},
      {&no_derived, "http://host/x.png", std::nullopt, "<absent>"},
      {&d, "img/a.png", std::nullopt, "<absent>"},
      {&d, "//host/a.png", std::nullopt, "<absent>"},
      {&d, "data:image/png;base64,AAAA", std::nullopt, "<absent>"},
      {&d, "http://[::1/a.png", std::nullopt, "<absent>"},
      // A Referer never carries user information.
      {&d, "http://user:secret@host/x.png", std::nullopt, "http://host/"},
      {&d, "http://host/x.png", "http://u:secret@page/list", "http://page/list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(c.downloader->_build_headers(c.url, c.override_referer), "Referer"),
              c.referer)
        << c.url;
  }
  EXPECT_EQ(no_derived._build_headers("http://host/x.png").size(), 4u);
}

TEST(FileDownloaderHeaders, CallerHeadersWin) {
  const TempDir dir;
  const FileDownloader own(
      dir.path(), 5, 30,
      {.headers = HeaderList{{"user-agent", "Mine/1"}, {"referer", "r"}, {"X-Extra", "1"}}});
  const HeaderList headers = own._build_headers("http://host/x", "http://page/", true);
  EXPECT_THAT(names_of(headers), ElementsAre("user-agent", "Accept", "Accept-Language",
                                             "Connection", "referer", "X-Extra"));
  EXPECT_EQ(value_of(headers, "user-agent"), "Mine/1");
  EXPECT_EQ(value_of(headers, "referer"), "r");

  const FileDownloader bare(dir.path(), 5, 30,
                            {.headers = HeaderList{{"X-Only", "1"}}, .use_browser_headers = false});
  EXPECT_EQ(bare._build_headers("http://host/x", "http://page/", true),
            (HeaderList{{"X-Only", "1"}}));
  const FileDownloader none(dir.path(), 5, 30, {.use_browser_headers = false});
  EXPECT_THAT(none._build_headers("http://host/x", "http://page/"), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// File names

TEST(FileDownloaderNaming, NamesFromAddressPatternAndType) {
  const std::string def = "{index}_{filename}";
  const struct {
    std::string url;
    std::int64_t index;
    std::string pattern;
    std::string content_type;
    std::string expected;
  } cases[] = {
      {"http://h/img/photo.jpg?x=1&y=2#top", 0, def, "", "0_photo.jpg"},
      {"http://h/gallery/", 1, def, "", "1_gallery"},
      {"http://h", 3, def, "image/png", "3_file_3.png"},
      {"http://h/", 3, def, "image/png", "3_file_3.png"},
      {"http://h/./", 4, def, "", "4_file_4"},
      {"http://h/a/archive.tar.gz", 0, def, "application/zip", "0_archive.tar.gz"},
      {"http://h/.profile", 0, def, "text/plain", "0_.profile.txt"},
      {"http://h/photo.", 0, def, "image/jpeg", "0_photo..jpg"},
      {"http://h/p/photo.jpg", 0, "{index}_{filename}.{ext}", "", "0_photo.jpg"},
      {"http://h/p/photo", 0, "{filename}.{ext}", "", "photo."},
      {"http://h/p/pic", 2, def, "image/jpeg; charset=binary", "2_pic.jpg"},
      {"http://h/p/pic", 2, def, "IMAGE/PNG", "2_pic.png"},
      {"http://h/p/pic", 2, def, "image/png ;q=1", "2_pic"},
      {"http://h/p/pic", 2, def, "", "2_pic"},
      {"http://h/p/pic", 2, def, "application/x-unknown-thing", "2_pic"},
      {"http://h/p/pic;v=1?s=2", 0, def, "", "0_pic"},
      {"http://h/p/a%20b.png", 0, def, "", "0_a%20b.png"},
      {"http://h/p/photo.jpg", 7, "{index:03d}-{filename}", "", "007-photo.jpg"},
      {"http://h/p/photo.jpg", 7, "{index:>3}|{filename:.3}|{ext:*^5}", "", "  7|pho|*jpg*.jpg"},
      {"http://h/p/photo.jpg", 7, "{{x}}{filename}", "", "{x}photo.jpg"},
      {"http://h/p/photo.jpg", 0, "img_{ext}_{index}", "", "img_jpg_0.jpg"},
      {"http://h/p/photo.jpg", 0, "fixed", "", "fixed.jpg"},
      {"http://h/x/..", 0, "{filename}", "", ".."},
  };
  for (const auto& c : cases) {
    const HeaderList response = {{"Content-Type", c.content_type}};
    EXPECT_EQ(FileDownloader::_generate_filename(c.url, c.index, c.pattern, response), c.expected)
        << c.url << " " << c.pattern;
  }
  EXPECT_EQ(FileDownloader::_generate_filename("http://h/p", 1, def, {}), "1_p");
  for (const std::string bad :
       {"{name}", "{0}", "{}", "{index", "index}", "{index:x}", "{filename:=5}", "{a{b}}"}) {
    EXPECT_THROW(FileDownloader::_generate_filename("http://h/p.jpg", 0, bad, {}), ValueError)
        << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Downloads over HTTP

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& srv = server_.server();
    srv.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("body of " + req.matches[1].str(), "image/jpeg");
    });
    srv.Get("/typed", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("png bytes", "image/png");
    });
    srv.Get(R"(/flaky/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int failures = std::stoi(req.matches[1].str());
      if (record(req) <= failures) {
        res.status = 503;
        res.set_content("busy", "text/plain");
        return;
      }
      res.set_content("finally", kUntyped);
    });
    srv.Get("/status/404", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    srv.Get(R"(/forbidden/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const bool edge = req.get_header_value("User-Agent").find("Edg/") != std::string::npos;
      if (req.matches[1].str() == "always" || !edge) {
        res.status = 403;
        res.set_content("no", "text/plain");
        return;
      }
      res.set_content("edge only", kUntyped);
    });
    srv.Get("/dir/", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("listing", kUntyped);
    });
    srv.Get("/hop", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("redirect body", "text/html");
      res.set_redirect("/files/landed.bin");
    });
    srv.Get("/hop-to-file", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_redirect("file:///etc/hostname");
    });
    srv.Get("/cut.bin", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(std::string(400, 'x').data(), 400);
                                 return true;
                               });
    });
    srv.Get("/gz.txt", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(kGzipped, "text/plain");
    });
    srv.Get("/disposition", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("Content-Disposition", "attachment; filename=\"../../evil.sh\"");
      res.set_content("payload", kUntyped);
    });
    srv.Get(R"(/edge-only/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.get_header_value("User-Agent").find("Edg/") == std::string::npos) {
        res.status = 403;
        return;
      }
      res.set_content("edge body of " + req.matches[1].str(), "image/jpeg");
    });
    srv.Get(R"(/cut-once/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (record(req) > 1) {
        res.set_content("whole " + req.matches[1].str(), kUntyped);
        return;
      }
      res.set_content_provider(1000, kUntyped, [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        sink.write(std::string(400, 'x').data(), 400);
        return true;
      });
    });
    srv.Get(R"(/big/(\w)/same.bin)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(std::string(512 * 1024, req.matches[1].str()[0]), "application/x-big");
    });
    srv.Get(R"(/slow/(\d+)\.bin)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int now = ++in_flight_;
      int seen = most_in_flight_.load();
      while (now > seen && !most_in_flight_.compare_exchange_weak(seen, now)) {
      }
      {
        // The first answer waits for a second request, which only parallel downloads send.
        std::unique_lock lock(mutex_);
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return most_in_flight_ >= 2; });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --in_flight_;
      res.set_content("slow " + req.matches[1].str(), "application/octet-stream");
    });
    srv.Get("/hang", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mutex_);
      hanging_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.start();
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    server_.stop();
  }

  // Notes a request; answers how many requests that path has had.
  int record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req);
    return ++counts_[req.path];
  }
  int count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }
  const httplib::Request* request_for(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& req : requests_) {
      if (req.path == path) return &req;
    }
    return nullptr;
  }

  FileDownloader downloader(FileDownloaderOptions options = {}, std::int64_t workers = 5,
                            std::int64_t timeout = 30) {
    options.backoff_factor = 0.01;
    return FileDownloader(dir_.path(), workers, timeout, std::move(options));
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::string saved(const std::string& name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  gleanstack::testing::TestServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hanging_ = false;
  bool released_ = false;
  std::deque<httplib::Request> requests_;
  std::map<std::string, int> counts_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_in_flight_{0};
};

TEST_F(DownloadTest, SavesUnderPatternNameWithBrowserHeadersOnTheWire) {
  LogCapture log;
  auto d = downloader();
  const std::string address = url("/files/photo.jpg?size=large");
  EXPECT_EQ(d._download_single(address, 0, "{index}_{filename}", "auto"), saved("0_photo.jpg"));
  EXPECT_EQ(read_file(saved("0_photo.jpg")), "body of photo.jpg");
  EXPECT_THAT(files_in(dir_.path()), ElementsAre("0_photo.jpg"));
  EXPECT_TRUE(log.contains("Downloading: " + address));
  EXPECT_TRUE(log.contains("Saved: " + saved("0_photo.jpg")));

  const httplib::Request* req = request_for("/files/photo.jpg");
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->get_header_value("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/130.0.0.0 Safari/537.36");
  EXPECT_EQ(req->get_header_value("Referer"),
            "http://127.0.0.1:" + std::to_string(server_.port()) + "/");
  EXPECT_EQ(req->get_header_value("Accept"), "image/avif,image/webp,image/*,*/*;q=0.8");
  EXPECT_EQ(req->get_header_value("Accept-Language"), "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");

  // Given a page, the Referer names it; the extension comes from the answer's type; a second
  // download under the same name replaces the file.
  EXPECT_EQ(d._download_single(url("/typed"), 4, "{index}_{filename}", "auto",
                               "http://shop.example/list?page=2"),
            saved("4_typed.png"));
  EXPECT_EQ(request_for("/typed")->get_header_value("Referer"), "http://shop.example/list?page=2");
  gleanstack::testing::write_file(dir_ / "4_typed.png", "old");
  EXPECT_EQ(d._download_single(url("/typed"), 4, "{index}_{filename}", "auto"),
            saved("4_typed.png"));
  EXPECT_EQ(read_file(saved("4_typed.png")), "png bytes");
}

TEST_F(DownloadTest, RetriesServerErrorsAndResetsButNotClientErrors) {
  LogCapture log;
  auto d = downloader({.retries = 2});
  // Two 503 answers, then the file.
  EXPECT_EQ(d._download_single(url("/flaky/2"), 0, "{filename}", "auto"), saved("2"));
  EXPECT_EQ(count("/flaky/2"), 3);
  EXPECT_EQ(read_file(saved("2")), "finally");
  // Three 503 answers exhaust two retries.
  EXPECT_EQ(d._download_single(url("/flaky/3"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(count("/flaky/3"), 3);
  EXPECT_EQ(log.texts("error").back().rfind("Request failed for " + url("/flaky/3") + ": 503", 0),
            0u);
  // 404 is asked once.
  EXPECT_EQ(d._download_single(url("/status/404"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(count("/status/404"), 1);
  EXPECT_EQ(log.texts("error").back(),
            "Request failed for " + url("/status/404") +
                ": 404 Client Error: Not Found for url: " + url("/status/404"));

  // User information in an address never reaches a log line.
  const std::string with_secret =
      "http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/status/404";
  EXPECT_EQ(d._download_single(with_secret, 0, "{filename}", "auto"), std::nullopt);
  for (const auto& line : log.texts()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_NE(log.texts("error").back().find("http://***@127.0.0.1:"), std::string::npos);

  // A peer that resets the connection: two resets are retried, a third attempt succeeds.
  ResettingServer twice(2);
  EXPECT_EQ(d._download_single(twice.url("/r.txt"), 0, "{filename}", "auto"), saved("r.txt"));
  EXPECT_EQ(twice.connections(), 3);
  EXPECT_EQ(read_file(saved("r.txt")), "reset");
  ResettingServer always(100);
  EXPECT_EQ(d._download_single(always.url("/never.txt"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(always.connections(), 3);
  auto none = downloader({.retries = 0});
  ResettingServer once(1);
  EXPECT_EQ(none._download_single(once.url("/once.txt"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(once.connections(), 1);
  EXPECT_FALSE(fs::exists(dir_ / "never.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "once.txt"));
}

TEST_F(DownloadTest, ForbiddenIsAskedOnceMoreWithTheOtherBrowser) {
  LogCapture log;
  auto d = downloader();
  EXPECT_EQ(d._download_single(url("/forbidden/edge"), 0, "{filename}", "auto"), saved("edge"));
  EXPECT_EQ(read_file(saved("edge")), "edge only");
  EXPECT_EQ(count("/forbidden/edge"), 2);
  EXPECT_TRUE(log.contains("Saved (retry 403): " + saved("edge")));

  EXPECT_EQ(d._download_single(url("/forbidden/always"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(count("/forbidden/always"), 2);
  EXPECT_EQ(log.texts("error").back(),
            "Request failed for " + url("/forbidden/always") +
                " (403 retry): 403 Client Error: Forbidden for url: " + url("/forbidden/always"));
}

TEST_F(DownloadTest, RedirectsContentCodingAndBrokenBodies) {
  LogCapture log;
  auto d = downloader({.retries = 1});
  // A redirect is followed; the name comes from the address asked for and the final answer.
  EXPECT_EQ(d._download_single(url("/hop"), 0, "{filename}", "auto"), saved("hop.jpg"));
  EXPECT_EQ(read_file(saved("hop.jpg")), "body of landed.bin");
  // Redirects leave http and https never.
  EXPECT_EQ(d._download_single(url("/hop-to-file"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "hop-to-file"));
  // The content coding is removed.
  EXPECT_EQ(d._download_single(url("/gz.txt"), 0, "{filename}", "auto"), saved("gz.txt"));
  EXPECT_EQ(read_file(saved("gz.txt")), repeat("compressed body ", 8));

  // A body cut short is retried, then fails; neither the final name nor the ".part" file is
  // left.
  EXPECT_EQ(d._download_single(url("/cut.bin"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(count("/cut.bin"), 2);
  EXPECT_THAT(files_in(dir_.path()), ElementsAre("gz.txt", "hop.jpg"));
  EXPECT_EQ(log.texts("error").back().rfind("Request failed for " + url("/cut.bin") + ": ", 0), 0u);

  // A file already there is left alone when its download fails.
  gleanstack::testing::write_file(dir_ / "cut.bin", "earlier");
  EXPECT_EQ(d._download_single(url("/cut.bin"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(read_file(dir_ / "cut.bin"), "earlier");
  EXPECT_FALSE(fs::exists(dir_ / "cut.bin.part"));
}

TEST_F(DownloadTest, AFullDiskLeavesNoPartFile) {
  LogCapture log;
  auto d = downloader({.retries = 0});
  // Files may grow to 64 KiB only: writing the 512 KiB body fails half-way, as on a full disk.
  struct FileSizeLimit {
    FileSizeLimit() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      previous = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      small.rlim_cur = 64 * 1024;
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, previous);
    }
    rlimit saved{};
    void (*previous)(int) = nullptr;
  };
  {
    const FileSizeLimit limit;
    EXPECT_EQ(d._download_single(url("/big/a/same.bin"), 0, "{filename}", "auto"), std::nullopt);
  }
  ASSERT_EQ(log.texts("error").size(), 1u);
  EXPECT_TRUE(log.texts("error")[0].starts_with("Error downloading " + url("/big/a/same.bin")))
      << log.texts("error")[0];
  EXPECT_THAT(files_in(dir_.path()), IsEmpty());
}

TEST_F(DownloadTest, AddressesAreSentAsTheBrowserSendsThem) {
  LogCapture log;
  auto d = downloader();
  // Blanks and other characters a browser escapes reach the server escaped; the name keeps
  // the address's own text.
  const std::string spaced = url("/files/my photo.jpg?size=a b&q=\"x\"");
  EXPECT_EQ(d._download_single(spaced, 0, "{index}_{filename}", "auto"), saved("0_my photo.jpg"));
  EXPECT_EQ(read_file(saved("0_my photo.jpg")), "body of my photo.jpg");
  const httplib::Request* req = request_for("/files/my photo.jpg");
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->get_param_value("size"), "a b");
  EXPECT_EQ(req->get_param_value("q"), "\"x\"");
  EXPECT_EQ(d._download_single(url("/files/价格 1.png"), 1, "{filename}", "auto"),
            saved("价格 1.png"));
  EXPECT_EQ(read_file(saved("价格 1.png")), "body of 价格 1.png");
  EXPECT_TRUE(log.texts("error").empty());

  // An address holding a NUL is refused: nothing is fetched and nothing is saved.
  const std::string with_nul = url("/files/a.jpg") + std::string(1, '\0') + "/b.png";
  EXPECT_EQ(d._download_single(with_nul, 2, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(d.download(Json{{"img", with_nul}}, "img"), std::vector<std::string>{});
  EXPECT_EQ(count("/files/a.jpg"), 0);
  EXPECT_EQ(count("/files/a.jpg/b.png"), 0);
  ASSERT_EQ(log.texts("error").size(), 2u);
  for (const auto& line : log.texts("error")) {
    EXPECT_EQ(line, "Request failed for " + url("/files/a.jpg") +
                        "\\0/b.png: refused address: it holds a NUL character");
  }
  EXPECT_THAT(files_in(dir_.path()), ElementsAre("0_my photo.jpg", "价格 1.png"));
}

TEST_F(DownloadTest, ControlCharactersInLoggedAddressesAreEscaped) {
  LogCapture log;
  auto d = downloader();
  // Sent escaped, saved under the address's own text, logged with the escape.
  const std::string name = "a\x1b[31m.jpg";
  EXPECT_EQ(d._download_single(url("/files/" + name), 0, "{filename}", "auto"), saved(name));
  EXPECT_EQ(read_file(saved(name)), "body of " + name);
  EXPECT_EQ(log.texts("debug"),
            (std::vector<std::string>{"Downloading: " + url("/files/a\\x1b[31m.jpg"),
                                      "Saved: " + saved("a\\x1b[31m.jpg")}));
  // A failed run names the address escaped too.
  log.clear();
  const std::string gone = url("/status/404") + "?\x07";
  EXPECT_THAT(d.download(Json{{"f", gone}}, "f"), IsEmpty());
  ASSERT_EQ(log.texts("error").size(), 1u);
  EXPECT_THAT(log.texts("error")[0],
              ::testing::StartsWith("Request failed for " + url("/status/404") +
                                    "?\\x07: 404 Client Error: Not Found"));
  log.clear();
  EXPECT_THAT(d.download(Json{{"f", "ftp://a.example/\x1b.bin"}}, "f"), IsEmpty());
  EXPECT_TRUE(log.contains("Skipped, not an http or https address: ftp://a.example/\\x1b.bin"));
}

// A name as it is saved: cut to fit with ".part", keeping the extension.
void expect_fitted(const std::string& path, const std::string& name, const std::string& ext) {
  const std::string saved_name = fs::path(path).filename().string();
  EXPECT_LE(saved_name.size() + 5, 255u) << saved_name;
  EXPECT_TRUE(saved_name.ends_with(ext)) << saved_name;
  EXPECT_TRUE(is_valid_utf8(saved_name)) << saved_name;
  EXPECT_EQ(saved_name, fit_file_name(name, 5));
}

TEST_F(DownloadTest, LongNamesAreShortenedToFitTheFileSystem) {
  LogCapture log;
  auto d = downloader();
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "价";
  const struct {
    std::string name;
    std::string ext;
  } cases[] = {
      {std::string(296, 'n') + ".jpg", ".jpg"},
      {std::string(249, 'm') + ".jpg", ".jpg"},  // 253 bytes: too long once ".part" is added
      {wide + ".png", ".png"},                   // cut between characters, never inside one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const auto path = d._download_single(url("/files/" + c.name), 0, "{filename}", "auto");
    ASSERT_TRUE(path.has_value());
    expect_fitted(*path, c.name, c.ext);
    EXPECT_EQ(read_file(*path), "body of " + c.name);
  }
  // A name that fits with ".part" is kept as it is.
  const std::string fits = std::string(246, 'k') + ".jpg";
  EXPECT_EQ(d._download_single(url("/files/" + fits), 0, "{filename}", "auto"), saved(fits));

  // Two long names that share their first 250 bytes are two files.
  const std::string common(250, 's');
  const auto one = d._download_single(url("/files/" + common + "-one.jpg"), 0, "{filename}", "");
  const auto two = d._download_single(url("/files/" + common + "-two.jpg"), 0, "{filename}", "");
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(read_file(*one), "body of " + common + "-one.jpg");
  EXPECT_EQ(read_file(*two), "body of " + common + "-two.jpg");
  EXPECT_TRUE(log.texts("error").empty());
  EXPECT_EQ(files_in(dir_.path()).size(), 6u);  // no ".part" file left
}

TEST_F(DownloadTest, NumberedNamesFitTheFileSystemToo) {
  LogCapture log;
  // One worker, so the numbers follow the address order. A 249-byte name fits with ".part"
  // but not with " (1)" and ".part"; a 300-byte name fits with neither.
  auto d = downloader({}, 1);
  const std::string near = std::string(245, 'm') + ".jpg";
  const std::string far = std::string(296, 'f') + ".jpg";
  const auto paths = d.download(Json::array({{{"f", url("/files/a/" + near)}},
                                             {{"f", url("/files/b/" + near)}},
                                             {{"f", url("/files/c/" + far)}},
                                             {{"f", url("/files/d/" + far)}}}),
                                "f", "auto", "{filename}");
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], saved(near));
  const std::string near_one = fit_file_name(near, 9);
  EXPECT_EQ(paths[1], saved(near_one.substr(0, near_one.size() - 4) + " (1).jpg"));
  EXPECT_EQ(paths[2], saved(fit_file_name(far, 5)));
  const std::string far_one = fit_file_name(far, 9);
  EXPECT_EQ(paths[3], saved(far_one.substr(0, far_one.size() - 4) + " (1).jpg"));
  const char* folders[] = {"a/", "b/", "c/", "d/"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LE(fs::path(paths[i]).filename().string().size() + 5, 255u);
    EXPECT_EQ(read_file(paths[i]), "body of " + std::string(folders[i]) + (i < 2 ? near : far));
  }
  EXPECT_EQ(log.texts("info").back(), "Successfully downloaded 4/4 files");
}

TEST_F(DownloadTest, RunGivesEveryAddressAFileOfItsOwn) {
  LogCapture log;
  // One worker, so the names follow the address order. One name for four addresses: two of
  // them are saved at their second attempt (a 403, then the other browser; a body cut short,
  // then whole) and keep the name they were given. An address whose own name is a numbered
  // one that is taken, or the ".part" name of a file of the run, gets a number too.
  auto d = downloader({}, 1);
  const auto paths = d.download(Json::array({{{"f", url("/files/a/x.jpg")}},
                                             {{"f", url("/edge-only/x.jpg")}},
                                             {{"f", url("/cut-once/x.jpg")}},
                                             {{"f", url("/files/b/x.jpg")}},
                                             {{"f", url("/files/c/x (1).jpg")}},
                                             {{"f", url("/files/d/x.jpg.part")}}}),
                                "f", "auto", "{filename}");
  EXPECT_EQ(count("/edge-only/x.jpg"), 2);
  EXPECT_EQ(count("/cut-once/x.jpg"), 2);
  EXPECT_THAT(
      paths, ElementsAre(saved("x.jpg"), saved("x (1).jpg"), saved("x (2).jpg"), saved("x (3).jpg"),
                         saved("x (1) (1).jpg"), saved("x.jpg (1).part")));
  EXPECT_EQ(read_file(saved("x.jpg")), "body of a/x.jpg");
  EXPECT_EQ(read_file(saved("x (1).jpg")), "edge body of x.jpg");
  EXPECT_EQ(read_file(saved("x (2).jpg")), "whole x.jpg");
  EXPECT_EQ(read_file(saved("x (3).jpg")), "body of b/x.jpg");
  EXPECT_EQ(read_file(saved("x (1) (1).jpg")), "body of c/x (1).jpg");
  EXPECT_EQ(read_file(saved("x.jpg (1).part")), "body of d/x.jpg.part");
  EXPECT_EQ(files_in(dir_.path()).size(), 6u);
  EXPECT_EQ(log.texts("info").back(), "Successfully downloaded 6/6 files");

  // Many workers, one name: every address still gets its own file.
  const TempDir other;
  FileDownloader many(other.path(), 6, 30);
  Json records = Json::array();
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    records.push_back({{"f", url("/files/" + std::to_string(i) + "/same.txt")}});
    expected.push_back("body of " + std::to_string(i) + "/same.txt");
  }
  const auto saved_paths = many.download(records, "f", "auto", "{filename}.{ext}");
  ASSERT_EQ(saved_paths.size(), 30u);
  std::vector<std::string> contents;
  for (const auto& path : saved_paths) contents.push_back(read_file(path));
  EXPECT_THAT(contents, ::testing::UnorderedElementsAreArray(expected));
  EXPECT_EQ(files_in(other.path()).size(), 30u);
  EXPECT_EQ(std::set<std::string>(saved_paths.begin(), saved_paths.end()).size(), 30u);
  // Outside a run, the same name replaces the earlier file.
  EXPECT_EQ(many._download_single(url("/files/again/same.txt"), 0, "{filename}", "auto"),
            (other / "same.txt").string());
  EXPECT_EQ(read_file(other / "same.txt"), "body of again/same.txt");
}

TEST_F(DownloadTest, NothingIsWrittenOutsideTheFolder) {
  LogCapture log;
  const fs::path inner = dir_ / "inner";
  FileDownloader d(inner, 5, 30, {.backoff_factor = 0.01});
  // The answer's suggested name is not used.
  EXPECT_EQ(d._download_single(url("/disposition"), 0, "{filename}", "auto"),
            (inner / "disposition").string());
  const struct {
    std::string address;
    std::string pattern;
  } refused[] = {
      {url("/dir/x/.."), "{filename}"},
      {url("/files/photo.jpg"), "../{filename}"},
      {url("/files/photo.jpg"), "sub/{filename}"},
      {url("/files/photo.jpg"), "{index:/>3}"},
  };
  for (const auto& c : refused) {
    log.clear();
    EXPECT_EQ(d._download_single(c.address, 0, c.pattern, "auto"), std::nullopt) << c.pattern;
    ASSERT_EQ(log.texts("error").size(), 1u);
    EXPECT_EQ(log.texts("error")[0].rfind("Error downloading " + c.address + ": ", 0), 0u);
  }
  // An escaped slash stays a literal part of the name.
  EXPECT_EQ(d._download_single(url("/files/..%2F..%2Fescaped"), 0, "{filename}", "auto"),
            (inner / "..%2F..%2Fescaped").string());
  EXPECT_THAT(files_in(dir_.path()), ElementsAre("inner/..%2F..%2Fescaped", "inner/disposition"));
}

TEST_F(DownloadTest, TimeOutAndMissingFolder) {
  LogCapture log;
  auto quick = downloader({.retries = 0}, 5, 1);
  EXPECT_EQ(quick._download_single(url("/hang"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(log.texts("error").back().rfind("Request failed for " + url("/hang") + ": ", 0), 0u);

  const fs::path gone = dir_ / "gone";
  FileDownloader d(gone, 5, 30);
  fs::remove(gone);
  EXPECT_EQ(d._download_single(url("/files/a.txt"), 0, "{filename}", "auto"), std::nullopt);
  EXPECT_EQ(log.texts("error").back().rfind("Error downloading " + url("/files/a.txt") + ": ", 0),
            0u);
}

TEST_F(DownloadTest, ProxyFromTheEnvironmentOnlyWhenTrustedAndNeverForLoopback) {
  // A proxy nobody listens on, named by the environment for every address.
  const ScopedEnv proxies = proxies_everywhere("http://127.0.0.1:1");
  LogCapture log;
  // The test server is on loopback: reached straight, whether the environment is trusted or not.
  auto direct = downloader({.retries = 0});
  EXPECT_EQ(direct._download_single(url("/files/direct.txt"), 0, "{filename}", "auto"),
            saved("direct.txt"));
  auto trusting = downloader({.retries = 0, .trust_env = true});
  EXPECT_EQ(trusting._download_single(url("/files/local.txt"), 0, "{filename}", "auto"),
            saved("local.txt"));
  // Another host goes through the proxy (only the proxy is contacted), and the failure says so.
  EXPECT_EQ(trusting._download_single("http://example.invalid/far.txt", 0, "{filename}", "auto"),
            std::nullopt);
  EXPECT_THAT(log.texts("error").back(),
              ::testing::EndsWith(" (through the proxy http://127.0.0.1:1)"));
}

TEST_F(DownloadTest, RunDownloadsInParallelWithRecordReferers) {
  LogCapture log;
  auto d = downloader({}, 6);
  Json records = Json::array();
  for (int i = 0; i < 24; ++i) {
    records.push_back({{"img", url("/slow/" + std::to_string(i) + ".bin")},
                       {"link", "http://shop.example/item/" + std::to_string(i)}});
  }
  const std::vector<std::string> paths = d.download(records, "img");
  ASSERT_EQ(paths.size(), 24u);
  for (int i = 0; i < 24; ++i) {
    const std::string name = std::to_string(i) + "_" + std::to_string(i) + ".bin";
    EXPECT_EQ(read_file(dir_ / name), "slow " + std::to_string(i));
    EXPECT_EQ(request_for("/slow/" + std::to_string(i) + ".bin")->get_header_value("Referer"),
              "http://shop.example/item/" + std::to_string(i));
  }
  EXPECT_LE(most_in_flight_.load(), 6);
  EXPECT_GE(most_in_flight_.load(), 2);
  EXPECT_EQ(log.texts("info"),
            (std::vector<std::string>{"Starting download of 24 files to " + dir_.path().string(),
                                      "Successfully downloaded 24/24 files"}));
}

TEST_F(DownloadTest, RunRefererRulesFailuresAndSkippedAddresses) {
  LogCapture log;
  auto d = downloader();
  const std::string root = "http://127.0.0.1:" + std::to_string(server_.port()) + "/";
  const Json records = Json::array({
      {{"img", url("/files/a.jpg")}, {"link", ""}, {"page", "http://page/a"}},
      {{"img", url("/files/b.jpg")}, {"link", 5}, {"page", "http://page/b"}},
      {{"img", url("/status/404")}, {"source", ""}},
      {{"img", "file:///etc/passwd"}},
      {{"img", url("/files/c.jpg")}, {"source", "http://page/c"}},
  });
  const auto paths = d.download(records, "img");
  EXPECT_THAT(paths, UnorderedElementsAre(saved("0_a.jpg"), saved("1_b.jpg"), saved("4_c.jpg")));
  EXPECT_EQ(request_for("/files/a.jpg")->get_header_value("Referer"), "http://page/a");
  EXPECT_EQ(request_for("/files/b.jpg")->get_header_value("Referer"), root);
  EXPECT_EQ(request_for("/status/404")->get_header_value("Referer"), root);
  EXPECT_EQ(request_for("/files/c.jpg")->get_header_value("Referer"), "http://page/c");
  EXPECT_TRUE(log.contains("Skipped, not an http or https address: file:///etc/passwd"));
  EXPECT_EQ(log.texts("info").back(), "Successfully downloaded 3/5 files");
  for (const auto& text : log.texts("error")) {
    EXPECT_THAT(text, ::testing::Not(::testing::StartsWith("Failed to download")));
  }

  // A single record: no referer from it.
  EXPECT_THAT(d.download(Json{{"img", url("/files/d.jpg")}, {"link", "http://page/d"}}, "img"),
              ElementsAre(saved("0_d.jpg")));
  EXPECT_EQ(request_for("/files/d.jpg")->get_header_value("Referer"), root);
}

TEST_F(DownloadTest, RunEdgeCases) {
  LogCapture log;
  auto d = downloader();
  EXPECT_THAT(d.download(Json::array({{{"img", ""}}, Json::object()}), "img"), IsEmpty());
  EXPECT_EQ(log.texts(), std::vector<std::string>{"No URLs found to download"});

  log.clear();
  EXPECT_THROW(d.download(Json::array({{{"img", url("/files/a")}}, "text"}), "img"), TypeError);
  EXPECT_THAT(log.texts(), IsEmpty());

  auto no_workers = downloader({}, 0);
  EXPECT_THROW(no_workers.download(Json{{"img", url("/files/a")}}, "img"), ValueError);
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"Starting download of 1 files to " + dir_.path().string()});
  EXPECT_EQ(count("/files/a"), 0);

  // Names that coincide are two files, never one written into the other.
  auto same = downloader({}, 4);
  const auto paths =
      same.download(Json::array({{{"f", url("/big/a/same.bin")}}, {{"f", url("/big/b/same.bin")}}}),
                    "f", "auto", "{filename}");
  EXPECT_THAT(paths, UnorderedElementsAre(saved("same.bin"), saved("same (1).bin")));
  EXPECT_THAT((std::vector<std::string>{read_file(paths[0]), read_file(paths[1])}),
              UnorderedElementsAre(std::string(512 * 1024, 'a'), std::string(512 * 1024, 'b')));
  EXPECT_FALSE(fs::exists(dir_ / "same.bin.part"));
}

TEST_F(DownloadTest, InterruptEndsWaitingTransfers) {
  auto d = downloader({}, 2);
  bool interrupted = false;
  std::thread run([&] {
    try {
      d.download(Json::array({{{"img", url("/hang")}}, {{"img", url("/files/after.txt")}}}), "img");
    } catch (const Interrupted&) {
      interrupted = true;
    }
  });
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return hanging_; });
  }
  request_interrupt();
  run.join();
  clear_interrupt();
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(fs::exists(dir_ / "0_hang"));
}

}  // namespace
}  // namespace gleanstack::writer
