// op_visit_each on real Chromium through the DevTools driver, with and without a page opener.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/crawler/document_opener.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_driver.h"

namespace gleanstack::actions {
namespace {

// Runs op_visit_each on pages of a local fixture server and checks its report, the records it
// leaves in the scratchpad and the lines it logs. One server serves the suite, while each test has
// its own context, so no scratchpad content passes from one test to the next. Addresses go in
// under a scratchpad key, "links" unless "from" names another, and page records come out under
// "child_pages" or the key given in "as". Pages are loaded through the context's browser, except
// where a test puts an opener in ctx_.fetcher instead.
class VisitEachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::TestServer>();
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
    // GoogleTest runs TearDown even when SetUp skips or fails, so both pointers can still be null
    // here; opener_ is set by a single test.
    if (opener_) opener_->close();
    if (driver_) driver_->close();
  }

  static std::string detail(int id) {
    return server_->url("/visit/detail.html?id=" + std::to_string(id));
  }
  static Json details(int n) {
    Json out = Json::array();
    for (int i = 1; i <= n; ++i) out.push_back(detail(i));
    return out;
  }
  Json& pad() { return ctx_.scratchpad(); }
  Json stored_urls(const std::string& key = "child_pages") {
    Json out = Json::array();
    for (const Json& page : pad()[key]) out.push_back(page["url"]);
    return out;
  }

  static inline std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  std::shared_ptr<crawler::DocumentOpener> opener_;
  ExecContext ctx_;
};

TEST_F(VisitEachTest, VisitsTheLeadingAddressesUpToTheLimit) {
  struct Case {
    Json limit;  // null: absent
    int visited;
  };
  // Zero and false count as no limit and give all 4 pages, but the text "0" is read as a number
  // and gives none. A negative limit drops pages from the end, so -1 leaves 3 of 4, and 2.9 is cut
  // to 2.
  const Case cases[] = {{nullptr, 4}, {0, 4},   {false, 4}, {2, 2},
                        {-1, 3},      {"3", 3}, {"0", 0},   {2.9, 2}};
  pad()["links"] = details(4);
  for (const Case& c : cases) {
    Json p = Json::object();
    // The null row leaves the key out altogether, so it tests an absent limit and not an explicit
    // null.
    if (!c.limit.is_null()) p["limit"] = c.limit;
    const Json result = op_visit_each(ctx_, p);
    EXPECT_EQ(result, (Json{{"visited", c.visited}, {"as", "child_pages"}, {"failed", 0}}))
        << c.limit;
    Json expected = Json::array();
    for (int i = 1; i <= c.visited; ++i) expected.push_back(detail(i));
    EXPECT_EQ(stored_urls(), expected) << c.limit;
  }
}

TEST_F(VisitEachTest, SnapshotsAreTheDriversAsTheyCame) {
  pad()["found"] = Json{detail(1), detail(1)};
  // need_html is a real boolean and switches the markup off, while need_dom is a non-empty text
  // and therefore switches the DOM on.
  const Json result = op_visit_each(
      ctx_, {{"from", "found"}, {"as", "pages"}, {"need_html", false}, {"need_dom", "false"}});
  EXPECT_EQ(result, (Json{{"visited", 2}, {"as", "pages"}, {"failed", 0}}));
  // Duplicates are opened as often as they occur.
  ASSERT_EQ(pad()["pages"].size(), 2u);
  for (const Json& page : pad()["pages"]) {
    EXPECT_EQ(page["url"], detail(1));
    EXPECT_EQ(page["title"], "Detail 1");
    EXPECT_TRUE(page["html"].is_null());
    // The text "false" is true.
    EXPECT_TRUE(page["dom_serialized"].is_object()) << page;
  }
  // The default: markup, no DOM; a second call replaces the list.
  pad()["links"] = Json{detail(3)};
  op_visit_each(ctx_, {{"as", "pages"}});
  ASSERT_EQ(pad()["pages"].size(), 1u);
  EXPECT_NE(pad()["pages"][0]["html"].get<std::string>().find("Detail 3"), std::string::npos);
  EXPECT_TRUE(pad()["pages"][0]["dom_serialized"].is_null());
}

TEST_F(VisitEachTest, EmptyOrMissingListsVisitNothing) {
  for (const Json& list : {Json(nullptr), Json::array(), Json(""), Json::object()}) {
    pad()["links"] = list;
    // An empty list is a normal run, so the earlier value must give way to an empty array, in
    // contrast to calls that throw, which leave it in place.
    pad()["child_pages"] = "previous";
    EXPECT_EQ(op_visit_each(ctx_, Json::object()),
              (Json{{"visited", 0}, {"as", "child_pages"}, {"failed", 0}}));
    EXPECT_EQ(pad()["child_pages"], Json::array());
  }
  pad().erase("links");
  EXPECT_EQ(op_visit_each(ctx_, {{"as", "x"}}), (Json{{"visited", 0}, {"as", "x"}, {"failed", 0}}));
}

TEST_F(VisitEachTest, AddressesOtherThanWebAddressesAreSkipped) {
  testing::LogCapture log;
  pad()["links"] =
      Json{"javascript:alert(1)", detail(1), "file:///etc/passwd", "detail.html", detail(2)};
  EXPECT_EQ(op_visit_each(ctx_, Json::object())["visited"], 2);
  // A skipped address does not stop the loop: detail(2) comes last, behind all three bad entries,
  // and is still visited. The relative "detail.html" is not resolved against any page.
  EXPECT_EQ(stored_urls(), details(2));
  EXPECT_EQ(log.texts("warning"),
            (std::vector<std::string>{
                "[op_visit_each] skipping an address that is not http(s): javascript:alert(1)",
                "[op_visit_each] skipping an address that is not http(s): file:///etc/passwd",
                "[op_visit_each] skipping an address that is not http(s): detail.html"}));
}

TEST_F(VisitEachTest, ADeadAddressCostsOnlyItsOwnPage) {
  // A port that nothing listens on.
  testing::TestServer closed;
  // Starting the server gives it a real address; after stop() a connection there is refused, which
  // the net::ERR_CONNECTION_REFUSED check at the end relies on.
  closed.start();
  const std::string dead = closed.url("/gone.html");
  closed.stop();
  testing::LogCapture log;
  // The dead address sits before detail(3), so the result shows that the visit goes on after a
  // failure: 4 addresses give 3 visited and 1 failed.
  pad()["links"] = Json{detail(1), detail(2), dead, detail(3)};
  pad()["child_pages"] = Json{{"kept", true}};
  EXPECT_EQ(op_visit_each(ctx_, {{"wait", "load"}}),
            (Json{{"visited", 3}, {"as", "child_pages"}, {"failed", 1}}));
  EXPECT_EQ(stored_urls(), (Json{detail(1), detail(2), detail(3)}));
  const std::vector<std::string> errors = log.texts("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("[op_visit_each] Failed to visit " + dead + ": ")) << errors[0];
  EXPECT_NE(errors[0].find("net::ERR_CONNECTION_REFUSED"), std::string::npos) << errors[0];
}

TEST_F(VisitEachTest, AnInterruptStillEndsTheVisit) {
  auto page = std::make_shared<testing::RecordingDriver>();
  page->running = true;
  // Throws from inside a goto, where an ordinary failure would merely be logged and counted under
  // "failed".
  page->on_call = [](const std::string& op, int n) {
    if (op == "goto" && n == 2) throw Interrupted();
  };
  ExecContext ctx;
  ctx.browser = page;
  ctx.scratchpad()["links"] = details(3);
  ctx.scratchpad()["child_pages"] = "previous";
  EXPECT_THROW(op_visit_each(ctx, Json::object()), Interrupted);
  // The list is not written page by page: the interrupted call leaves the old value untouched,
  // with no partial result.
  EXPECT_EQ(ctx.scratchpad()["child_pages"], "previous");
}

TEST_F(VisitEachTest, InputThatIsNoAddressListEndsTheCallAndKeepsThePreviousRecords) {
  struct Case {
    Json links;
    Json params;
  };
  // A text limit is fine if it reads as a number, as "3" does above, but "two" throws.
  const Case cases[] = {
      // the third entry is no address: nothing of the first two is stored
      {Json{detail(1), detail(2), 42, detail(3)}, Json::object()},
      {Json{{"a", detail(1)}}, Json::object()},  // not a list
      {details(2), {{"limit", "two"}}},          // a limit that is no number
  };
  for (const Case& c : cases) {
    pad()["links"] = c.links;
    pad()["child_pages"] = Json{{"kept", true}};
    EXPECT_THROW(op_visit_each(ctx_, c.params), std::invalid_argument) << c.links;
    EXPECT_EQ(pad()["child_pages"], (Json{{"kept", true}})) << c.links;
  }
}

TEST_F(VisitEachTest, WithAnOpenerEveryPageIsOpenedThroughIt) {
  // The opener owns a driver of its own on the same browser and restarts it for each page.
  auto opener_driver =
      std::make_shared<browser::DevtoolsDriver>(testing::shared_chromium().endpoint());
  opener_ = std::make_shared<crawler::DocumentOpener>(opener_driver);
  ctx_.fetcher = opener_;
  // With no browser in the context, the pages can only have come through the opener.
  ctx_.browser = nullptr;
  pad()["links"] = details(2);
  testing::LogCapture log;
  // Neither parameter has an effect on this path: the unknown wait value causes no failure, and
  // the markup is captured despite need_html being false.
  const Json result = op_visit_each(ctx_, {{"need_html", false}, {"wait", "bogus"}});
  EXPECT_EQ(result, (Json{{"visited", 2}, {"as", "child_pages"}, {"failed", 0}}));
  EXPECT_EQ(stored_urls(), details(2));
  // The opener's own options apply: markup and DOM are captured.
  for (const Json& page : pad()["child_pages"]) {
    EXPECT_TRUE(page["html"].is_string());
    EXPECT_TRUE(page["dom_serialized"].is_object());
  }
  std::vector<std::string> visiting;
  for (const std::string& line : log.texts("info")) {
    if (line.find("Visiting") != std::string::npos) visiting.push_back(line);
  }
  EXPECT_EQ(visiting, (std::vector<std::string>{
                          "[op_visit_each] Visiting " + detail(1) + " via DocumentOpener...",
                          "[op_visit_each] Visiting " + detail(2) + " via DocumentOpener..."}));
}

TEST_F(VisitEachTest, RunsAsAStepAfterTheLinksWereCollected) {
  auto registry = std::make_shared<ActionRegistry>();
  registry->register_all(VISIT_SPECS);
  ActionExecutor executor(registry);
  pad()["links"] = details(3);
  // Both steps share ctx_. The first stops after 2 of the 3 links; the second reads a key that was
  // never set, reports 0 and writes to its own key.
  const Json reports = executor.execute(
      Json::array({{{"name", "op_visit_each"}, {"params", {{"limit", 2}, {"need_html", true}}}},
                   {{"name", "op_visit_each"}, {"params", {{"from", "none"}, {"as", "other"}}}}}),
      ctx_);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["result"], (Json{{"visited", 2}, {"as", "child_pages"}, {"failed", 0}}));
  EXPECT_EQ(reports[1]["result"], (Json{{"visited", 0}, {"as", "other"}, {"failed", 0}}));
  EXPECT_EQ(stored_urls(), details(2));
}

}  // namespace
}  // namespace gleanstack::actions
