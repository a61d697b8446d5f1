// op_click_each on real Chromium through the DevTools driver: single-page details opened by
// pushState and closed by popstate, details that are full navigations, links that open new
// tabs, lists that shrink or cannot be gone back to.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/files.h"
#include "gleanstack/core/json.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"

namespace gleanstack::actions {
namespace {

using std::chrono::milliseconds;

// Short waits: long enough for a page load on a busy machine, short where a wait must expire.
ClickEachOptions short_waits(milliseconds poll = milliseconds(4000)) {
  return ClickEachOptions{.target_timeout = poll,
                          .poll_timeout = poll,
                          .poll_interval = milliseconds(50),
                          .retry_pause = milliseconds(50),
                          .reload_pause = milliseconds(200)};
}

class ClickEachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::TestServer>();
    // The visit pages again, each answered late and kept out of every cache, so that a
    // navigation between them commits while a script is still waiting in the page it leaves.
    server_->server().Get("/slow/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(400));
      res.set_header("Cache-Control", "no-store");
      res.set_content(read_file(testing::fixtures_dir() / "visit" / req.matches[1].str()),
                      "text/html; charset=utf-8");
    });
    // The same pages sent in two parts: the detail's script (which writes its title) comes
    // late, so the new document is still loading for a while after it has taken the address.
    server_->server().Get("/stream/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      const std::string body = read_file(testing::fixtures_dir() / "visit" / req.matches[1].str());
      const std::size_t cut = body.find("<script>");
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider("text/html; charset=utf-8",
                                       [body, cut](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0 && cut != std::string::npos) {
                                           sink.write(body.data(), cut);
                                           return true;
                                         }
                                         if (offset != 0)
                                           std::this_thread::sleep_for(milliseconds(700));
                                         sink.write(body.data() + offset, body.size() - offset);
                                         sink.done();
                                         return true;
                                       });
    });
    server_->start();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    driver_ = std::make_shared<browser::DevtoolsDriver>(testing::shared_chromium().endpoint());
    driver_->start();
    ctx_.browser = driver_;
  }
  void TearDown() override {
    if (driver_) driver_->close();
  }

  std::string url(const std::string& page) const { return server_->url("/visit/" + page); }
  void open(const std::string& page) { driver_->goto_url(url(page), "load"); }
  Json run(Json p, const ClickEachOptions& o = short_waits()) { return op_click_each(ctx_, p, o); }
  Json& pad() { return ctx_.scratchpad(); }

  // The "url" of each stored snapshot, and whether its markup shows the detail's title.
  Json urls(const std::string& key = "child_pages") {
    Json out = Json::array();
    for (const Json& page : pad()[key]) out.push_back(page["url"]);
    return out;
  }
  // Closes the browser's tabs that show `address` (opened by links with target=_blank).
  void close_tabs_at(const std::string& address) {
    const Json targets = driver_->tab()->call_method("Target.getTargets");
    for (const Json& target : targets["targetInfos"]) {
      if (target["type"] == "page" && target["url"] == address) {
        driver_->tab()->call_method("Target.closeTarget", {{"targetId", target["targetId"]}});
      }
    }
  }
  static bool shows(const Json& page, const std::string& title) {
    return page["html"].get<std::string>().find("<h1 id=\"title\">" + title + "</h1>") !=
           std::string::npos;
  }

  static inline std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  ExecContext ctx_;
};

TEST_F(ClickEachTest, SinglePageDetailsOpenByPushStateAndCloseByPopstate) {
  open("spa.html");
  pad()["child_pages"] = "previous";
  const Json result = run({{"item_selector", ".item"}});
  EXPECT_EQ(result, (Json{{"visited", 4}, {"as", "child_pages"}}));
  ASSERT_EQ(pad()["child_pages"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const Json& page = pad()["child_pages"][static_cast<std::size_t>(i)];
    const std::string id = std::to_string(i + 1);
    EXPECT_EQ(page["url"], url("spa.html?id=" + id));
    EXPECT_EQ(page["title"], "Detail " + id);
    EXPECT_TRUE(shows(page, "Detail " + id)) << page["html"];
    EXPECT_TRUE(page["dom_serialized"].is_null());
    EXPECT_FALSE(page.contains("screenshot_png"));
  }
  // The list is showing again.
  EXPECT_EQ(driver_->current_url(), url("spa.html"));
  EXPECT_EQ(driver_->eval_js("document.getElementById('list').hidden"), false);
}

TEST_F(ClickEachTest, LimitCapsTheItemsTried) {
  struct Case {
    Json limit;
    std::size_t visited;
  };
  // 0 and below try nothing; more than the matches tries them all; fractions are cut.
  for (const Case& c : {Case{0, 0}, Case{-1, 0}, Case{2.7, 2}, Case{10, 4}, Case{true, 1}}) {
    open("spa.html");
    const Json result = run({{"item_selector", ".item"}, {"limit", c.limit}, {"as", "pages"}});
    EXPECT_EQ(result, (Json{{"visited", c.visited}, {"as", "pages"}})) << c.limit;
    EXPECT_EQ(pad()["pages"].size(), c.visited) << c.limit;
  }
}

TEST_F(ClickEachTest, SelectorsReachThePageUnchanged) {
  // Invisible characters inside and outside the basic plane, quotes of both kinds.
  struct Case {
    const char* selector;
    const char* id;
  };
  const Case cases[] = {
      {".item[data-tag=\"x\U000E0041\u200B\"]", "2"},
      {".item[data-q='it\\'s \"Gamma\"']", "3"},
  };
  for (const Case& c : cases) {
    open("spa.html");
    EXPECT_EQ(run({{"item_selector", c.selector}})["visited"], 1) << c.selector;
    EXPECT_EQ(urls(), Json::array({url(std::string("spa.html?id=") + c.id)})) << c.selector;
  }
}

TEST_F(ClickEachTest, NoMatchStoresAnEmptyList) {
  open("spa.html");
  pad()["child_pages"] = "previous";
  EXPECT_EQ(run({{"item_selector", ".nothing"}}), (Json{{"visited", 0}, {"as", "child_pages"}}));
  EXPECT_EQ(pad()["child_pages"], Json::array());
}

TEST_F(ClickEachTest, FullNavigationsKeepEveryDetailPage) {
  // The detail pages replace the list document, and going back replaces them in turn: the
  // in-page polls lose their page and the address is watched from outside instead.
  open("links.html");
  const Json result = run({{"item_selector", "li.card"}, {"as", "details"}});
  EXPECT_EQ(result, (Json{{"visited", 3}, {"as", "details"}}));
  // The second link opens a new tab unless forced into this one.
  EXPECT_EQ(urls("details"),
            (Json{url("detail.html?id=1"), url("detail.html?id=2"), url("detail.html?id=3")}));
  for (std::size_t i = 0; i < pad()["details"].size(); ++i) {
    EXPECT_TRUE(shows(pad()["details"][i], "Detail " + std::to_string(i + 1)));
  }
  EXPECT_EQ(driver_->current_url(), url("links.html"));

  // Slow pages: each poll's page goes away while it waits.
  driver_->goto_url(server_->url("/slow/links.html"), "load");
  EXPECT_EQ(run({{"item_selector", "li.card"}, {"limit", 2}})["visited"], 2);
  EXPECT_EQ(urls(),
            (Json{server_->url("/slow/detail.html?id=1"), server_->url("/slow/detail.html?id=2")}));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(shows(pad()["child_pages"][i], "Detail " + std::to_string(i + 1)));
  }
  EXPECT_EQ(driver_->current_url(), server_->url("/slow/links.html"));

  // Detail pages whose title script arrives late: each is kept once it has finished loading.
  driver_->goto_url(server_->url("/stream/links.html"), "load");
  EXPECT_EQ(run({{"item_selector", "li.card"}, {"limit", 2}})["visited"], 2);
  for (std::size_t i = 0; i < pad()["child_pages"].size(); ++i) {
    EXPECT_TRUE(shows(pad()["child_pages"][i], "Detail " + std::to_string(i + 1)))
        << pad()["child_pages"][i]["html"];
  }

  driver_->goto_url(server_->url("/slow/later.html"), "load");
  EXPECT_EQ(run({{"item_selector", "li.later"}})["visited"], 2);
  EXPECT_EQ(urls(), (Json{server_->url("/slow/detail.html?id=7"),
                          server_->url("/slow/detail.html?id=8&hash=1#more")}));
  EXPECT_EQ(driver_->current_url(), server_->url("/slow/later.html"));
}

TEST_F(ClickEachTest, NewTabLinksFailUnlessForcedIntoTheSameTab) {
  open("links.html");
  const Json p = {{"item_selector", "p.blank"}, {"retries_per_item", 0}};
  // Not forced: the list page keeps its address, so the attempt fails.
  Json not_forced = p;
  not_forced["force_same_tab"] = false;
  EXPECT_EQ(run(not_forced, short_waits(milliseconds(600))),
            (Json{{"visited", 0}, {"as", "child_pages"}}));
  EXPECT_EQ(driver_->current_url(), url("links.html"));
  close_tabs_at(url("detail.html?id=9"));
  // Forced (the default): the detail opens here.
  EXPECT_EQ(run(p)["visited"], 1);
  EXPECT_EQ(urls(), Json::array({url("detail.html?id=9")}));
}

TEST_F(ClickEachTest, SuccessTests) {
  struct Case {
    const char* what;
    Json params;
    std::size_t visited;
  };
  const Case cases[] = {
      {"no test enabled never succeeds", {{"wait_url_change", false}}, 0},
      {"the target selector alone",
       {{"wait_url_change", false}, {"wait_target_selector", "#detail:not([hidden]) h1"}},
       4},
      {"a target that matches on the list passes at once",
       {{"wait_url_change", false}, {"wait_target_selector", "#list"}},
       4},
      {"both tests", {{"wait_target_selector", "#title"}}, 4},
  };
  for (const Case& c : cases) {
    open("spa.html");
    Json p = c.params;
    p["item_selector"] = ".item";
    p["retries_per_item"] = 0;
    EXPECT_EQ(run(p, short_waits(milliseconds(1500)))["visited"], c.visited) << c.what;
  }
}

TEST_F(ClickEachTest, BackBySelectorOrByReloadingTheList) {
  // A back control that the driver clicks without error counts as being back.
  open("spa.html");
  EXPECT_EQ(run({{"item_selector", ".item"},
                 {"back_strategy", "selector"},
                 {"back_selector", "#back"},
                 {"wait_target_selector", "#detail:not([hidden])"},
                 {"wait_url_change", false}})["visited"],
            4);

  // Details that replace the list's history entry: going back leaves the site, so the list
  // is opened again by its address after every item.
  open("spa.html?replace=1");
  const Json result =
      run({{"item_selector", ".item"}, {"limit", 2}},
          {.target_timeout = milliseconds(1000), .poll_timeout = milliseconds(1000)});
  EXPECT_EQ(result["visited"], 2);
  EXPECT_EQ(urls(), (Json{url("spa.html?id=1"), url("spa.html?id=2")}));
  EXPECT_EQ(driver_->current_url(), url("spa.html?replace=1"));
}

// A driver whose evaluations of the scripts that navigate (the click, history back, the list's
// reload) fail as they do when the navigation takes the page away before the answer: the step
// goes on.
// Once `gone`, it answers nothing at all, as a browser that has ended.
class LosingDriver : public browser::DevtoolsDriver {
 public:
  using DevtoolsDriver::DevtoolsDriver;
  using DevtoolsDriver::eval_js;
  Json eval_js(const std::string& script) override {
    if (gone) throw RuntimeError("Browser has been closed");
    const Json answer = DevtoolsDriver::eval_js(script);
    if (script.find("history.back()") != std::string::npos ||
        script.find("location.assign(") != std::string::npos ||
        script.find("new MouseEvent('click'") != std::string::npos) {
      ++lost;
      gone = gone_after_navigating;
      throw RuntimeError("Execution context was destroyed, most likely because of a navigation.");
    }
    return answer;
  }
  int lost = 0;
  bool gone_after_navigating = false;
  bool gone = false;
};

TEST_F(ClickEachTest, NavigationsThatTakeTheirScriptsPageAwayCountAsDone) {
  auto losing = std::make_shared<LosingDriver>(testing::shared_chromium().endpoint());
  losing->start();
  ctx_.browser = losing;
  losing->goto_url(url("links.html"), "load");
  EXPECT_EQ(run({{"item_selector", "li.card"}})["visited"], 3);
  EXPECT_EQ(losing->lost, 6);  // each click and each way back
  EXPECT_EQ(losing->current_url(), url("links.html"));
  losing->goto_url(url("spa.html?replace=1"), "load");
  EXPECT_EQ(
      run({{"item_selector", ".item"}, {"limit", 2}},
          {.target_timeout = milliseconds(1000), .poll_timeout = milliseconds(1000)})["visited"],
      2);
  EXPECT_EQ(losing->current_url(), url("spa.html?replace=1"));
  // A browser that answers nothing after the script ends the step with the script's error.
  losing->goto_url(url("links.html"), "load");
  losing->gone_after_navigating = true;
  EXPECT_THROW(run({{"item_selector", "li.card"}}), RuntimeError);
  losing->gone = false;
  losing->close();
}

TEST_F(ClickEachTest, AShrinkingListSkipsTheMissingItems) {
  // Every return to the list removes its last item: items 3 and 4 are gone by their turn.
  open("spa.html?shrink=1");
  testing::LogCapture log;
  const Json result = run({{"item_selector", ".item"}});
  EXPECT_EQ(result["visited"], 2);
  EXPECT_EQ(urls(), (Json{url("spa.html?id=1"), url("spa.html?id=2")}));
  // Only the start line is written.
  EXPECT_EQ(log.texts("info").size(), 1u);
  EXPECT_TRUE(log.texts("warning").empty());
}

}  // namespace
}  // namespace gleanstack::actions
