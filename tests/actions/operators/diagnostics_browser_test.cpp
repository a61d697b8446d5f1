// Selector diagnosis and the DOM probes on real Chromium, on a page of repeated product cards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/executor.h"
#include "gleanstack/actions/operators/diagnostics.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

// Runs the selector diagnosis and the two DOM probes against pages served by a local HTTP server
// and checks the returned JSON and the log lines. The server lives for the whole suite, while
// every test gets its own driver, already showing cards.html, and its own context. The context
// holds the same driver the test steers, so a later open() changes what the operations see. The
// last test sends the same operations through the registry and executor, where failures arrive as
// reports instead of results.
class DiagnosticsTest : public ::testing::Test {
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
    open("cards.html");
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp ended early, and then driver_ is still null.
    if (driver_) driver_->close();
  }

  void open(const std::string& page) { driver_->goto_url(server_->url("/visit/" + page), "load"); }
  // The candidate of `selector` in a probe's result, or null.
  static Json candidate(const Json& result, const std::string& selector) {
    // The result must already hold "candidates", because it is read through a const reference and
    // a missing key cannot be added. A null return lets callers index "count" on it and see a
    // failed comparison.
    for (const Json& c : result["candidates"]) {
      if (c["selector"] == selector) return c;
    }
    return nullptr;
  }
  // Gives the keys in the order the object stores them, so tests that compare this list pin the
  // order of the output as well as its content.
  static std::vector<std::string> keys(const Json& map) {
    std::vector<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
    return out;
  }

  static inline std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  ExecContext ctx_;
};

TEST_F(DiagnosticsTest, DiagnosisCountsAndSamplesTheMatches) {
  // The blanks around the selector are trimmed, as the echoed "div.card" shows. The page has 12
  // matches, but without a "sample" parameter 10 are described, so count and samples differ.
  const Json answer = selector_diagnose(ctx_, {{"selector", " div.card "}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["count"], 12);
  EXPECT_EQ(answer["selector"], "div.card");
  ASSERT_EQ(answer["samples"].size(), 10u);
  const Json& first = answer["samples"][0];
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(first["tag"], "div");
  EXPECT_EQ(first["text"], "Chair 1$ 10.00");
  EXPECT_EQ(first["visible"], true);
  EXPECT_GT(first["rect"]["width"].get<int>(), 0);
  // Markup and attributes are opt-in, while text, visibility and size come by default.
  EXPECT_FALSE(first.contains("outer_html"));
  EXPECT_FALSE(first.contains("attrs"));

  // Loose parameter values are converted: "2" is read as a number, and the non-empty text "false"
  // counts as true, so outer_html does appear. The blank and null attribute names are dropped,
  // whereas "title", which the element lacks, stays with a null value.
  const Json narrow = selector_diagnose(ctx_, {{"selector", "div.card"},
                                               {"sample", "2"},
                                               {"attrs", {"data-sku", "", nullptr, "title"}},
                                               {"include_outer_html", "false"},
                                               {"include_text", 0},
                                               {"visibility_metrics", false},
                                               {"trim_html", 24}});
  ASSERT_EQ(narrow["samples"].size(), 2u);
  const Json& second = narrow["samples"][1];
  EXPECT_EQ(second["attrs"], (Json{{"data-sku", "s2"}, {"title", nullptr}}));
  // trim_html 24 cuts after exactly 24 characters: 5 for the tag and blank, 7 up to the opening
  // quote, 12 for "card product". The cut ignores markup, so the result need not be well formed.
  EXPECT_EQ(second["outer_html"], "<div class=\"card product");
  EXPECT_FALSE(second.contains("text"));
  EXPECT_FALSE(second.contains("visible"));
  EXPECT_EQ(
      selector_diagnose(ctx_, {{"selector", "a.name"}, {"trim_text", 5}})["samples"][0]["text"],
      "Chair");
}

TEST_F(DiagnosticsTest, DiagnosisOfSelectorsThatMatchNothingOrAreInvalid) {
  // Matches are not filtered by visibility: the hidden note still counts as 1 and its sample says
  // it is not visible.
  const Json hidden = selector_diagnose(ctx_, {{"selector", "p.note"}});
  EXPECT_EQ(hidden["count"], 1);
  EXPECT_EQ(hidden["samples"][0]["visible"], false);

  // No match gives ok false, yet samples is still present as an empty array, so a reader can loop
  // over it without a check.
  const Json none = selector_diagnose(ctx_, {{"selector", ".nothing"}});
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["samples"], Json::array());

  // A selector the page cannot parse is answered in the result instead of thrown. Just the start
  // of the message is compared, since the rest may carry the browser's own wording.
  const Json invalid = selector_diagnose(ctx_, {{"selector", "div["}});
  EXPECT_EQ(invalid["ok"], false);
  EXPECT_EQ(invalid["count"], 0);
  EXPECT_TRUE(invalid["error"].get<std::string>().starts_with("invalid selector")) << invalid;
}

TEST_F(DiagnosticsTest, DiagnosisInsideASameOriginFrame) {
  open("framed_cards.html");
  // The script tests for a finished frame first, because a listener added after the load event
  // would wait forever. Without this wait the count inside the frame could be taken before its
  // cards exist.
  driver_->eval_js(
      "new Promise(function (r) { var f = document.getElementById('shop');"
      " if (f.contentDocument && f.contentDocument.readyState === 'complete') r(true);"
      " else f.addEventListener('load', function () { r(true); }); })");
  // The search does not descend into frames by itself, so the 12 cards are found only once
  // iframe_selector names the frame.
  EXPECT_EQ(selector_diagnose(ctx_, {{"selector", "div.card"}})["count"], 0);
  const Json framed =
      selector_diagnose(ctx_, {{"selector", "div.card"}, {"iframe_selector", "#shop"}});
  EXPECT_EQ(framed["ok"], true);
  EXPECT_EQ(framed["count"], 12);
  EXPECT_EQ(framed["iframe_selector"], "#shop");
  // A frame that is not found is an error here. The link extractor instead falls back to the top
  // document.
  const Json missing =
      selector_diagnose(ctx_, {{"selector", "div.card"}, {"iframe_selector", "#nope"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "iframe not found");
}

TEST_F(DiagnosticsTest, RepeatedNodeProbe) {
  testing::LogCapture log;
  const Json result = find_repeated_nodes(ctx_);
  EXPECT_EQ(keys(result), (std::vector<std::string>{"candidates", "total_patterns", "min_count"}));
  EXPECT_EQ(result["min_count"], 10);
  // The total is compared with the list itself, so patterns added to the page do not break this
  // check.
  EXPECT_EQ(result["total_patterns"], result["candidates"].size());
  // Twelve cards pass the default minimum of 10, but the examples stop at the first three texts.
  EXPECT_EQ(candidate(result, "div.card.product")["count"], 12);
  EXPECT_EQ(candidate(result, "div.card.product")["example_texts"],
            (Json{"Chair 1$ 10.00", "Chair 2$ 20.00", "Chair 3$ 30.00"}));
  for (const Json& c : result["candidates"]) EXPECT_GE(c["count"].get<int>(), 10) << c;
  // The nav occurs once, so it is below the minimum here; with a minimum of 1 further down it
  // shows up with count 1, which means that the limit itself is included.
  EXPECT_TRUE(candidate(result, "nav").is_null());
  const std::string found = "[find_repeated_nodes] found " +
                            std::to_string(result["candidates"].size()) +
                            " patterns (min_count=10)";
  EXPECT_TRUE(log.contains(found));
  EXPECT_TRUE(log.contains("[find_repeated_nodes] start params={\"min_count\": 10}"));

  // A fractional minimum is cut; a minimum nothing reaches gives no candidates.
  const Json low = find_repeated_nodes(ctx_, 1.9);
  EXPECT_EQ(low["min_count"], 1);
  EXPECT_EQ(candidate(low, "nav")["count"], 1);
  EXPECT_EQ(find_repeated_nodes(ctx_, 1000),
            (Json{{"candidates", Json::array()}, {"total_patterns", 0}, {"min_count", 1000}}));
  EXPECT_TRUE(log.contains("[find_repeated_nodes] found 0 patterns (min_count=1000)"));
}

TEST_F(DiagnosticsTest, ProductProbe) {
  testing::LogCapture log;
  // This probe has no minimum: section#grid is reported with a count of 1, and the result carries
  // no min_count key.
  const Json result = find_ecom_product_nodes(ctx_);
  EXPECT_EQ(keys(result), (std::vector<std::string>{"candidates", "total_patterns"}));
  // The selector contains the attribute's value, so this candidate stands for one card and has a
  // single example text.
  EXPECT_EQ(candidate(result, "div[data-sku=\"s3\"]")["example_texts"], Json{"Chair 3$ 30.00"});
  EXPECT_EQ(candidate(result, "section#grid")["count"], 1);
  EXPECT_TRUE(log.contains("[find_ecom_product_nodes] found " +
                           std::to_string(result["total_patterns"].get<int>()) +
                           " product patterns"));
  // A page without product nodes gives the same two keys with empty values, not an error.
  open("detail.html");
  EXPECT_EQ(find_ecom_product_nodes(ctx_),
            (Json{{"candidates", Json::array()}, {"total_patterns", 0}}));
}

TEST_F(DiagnosticsTest, ProbeDomChoosesTheProbeByPattern) {
  struct Case {
    Json args;  // named arguments given
    std::string pattern;
    Json min_count;  // null: the result has none
  };
  // The product case passes min_count 3 and expects none back, because that probe takes no
  // minimum. "Repeated" differs from the known name by its capital letter, falls back, and is
  // reported under the name actually used.
  const Case cases[] = {
      {Json::object(), "repeated", 10},
      {{{"pattern", "items"}, {"min_count", 5}}, "items", 5},
      {{{"pattern", "ecom_products"}, {"min_count", 3}}, "ecom_products", nullptr},
      {{{"pattern", "Repeated"}}, "repeated", 10},
  };
  for (const Case& c : cases) {
    // A new capture per case makes info[0] and info[1] the first lines of this run and not of an
    // earlier one.
    testing::LogCapture log;
    const Json result =
        probe_dom(ctx_, value_or(c.args, "pattern", "repeated"), value_or(c.args, "min_count", 10));
    EXPECT_EQ(result["pattern"], c.pattern) << c.args;
    // The pattern is added after the probe has built its result, so it comes last in both shapes.
    EXPECT_EQ(keys(result).back(), "pattern");
    if (c.min_count.is_null()) {
      EXPECT_EQ(keys(result),
                (std::vector<std::string>{"candidates", "total_patterns", "pattern"}));
      // A single section#grid would fall below the minimum of the repeated probe, so finding it
      // shows that the product probe ran.
      EXPECT_FALSE(candidate(result, "section#grid").is_null());
    } else {
      EXPECT_EQ(result["min_count"], c.min_count) << c.args;
      EXPECT_FALSE(candidate(result, "div.card.product").is_null());
    }
    // Its own start line, then the probe's.
    const std::vector<std::string> info = log.texts("info");
    // This must stop the test when it fails, because the next checks index into the list. The
    // fallback warning has its own level and does not shift the positions.
    ASSERT_GE(info.size(), 3u);
    EXPECT_TRUE(info[0].starts_with("[probe_dom] start params=")) << info[0];
    EXPECT_TRUE(info[1].starts_with(c.min_count.is_null() ? "[find_ecom_product_nodes] start"
                                                          : "[find_repeated_nodes] start"))
        << info[1];
  }
  testing::LogCapture log;
  probe_dom(ctx_, "Repeated");
  EXPECT_EQ(
      log.texts("warning"),
      std::vector<std::string>{"[probe_dom] unknown pattern 'Repeated', fallback to 'repeated'"});
}

TEST_F(DiagnosticsTest, TheOperationsRunAsStepsWithTheirParameterMaps) {
  auto registry = std::make_shared<ActionRegistry>();
  // The executor finds operations by name in this registry, so the table has to be registered
  // before the steps run.
  registry->register_all(DIAGNOSTIC_SPECS);
  ActionExecutor executor(registry);
  // The last two steps carry a parameter their operation does not take. Each failure becomes a
  // report with ok false and an error text, and step 5 failing does not keep step 6 from being
  // reported.
  const Json reports = executor.execute(
      Json::array({
          {{"name", "selector_diagnose"}, {"params", {{"selector", "span.price"}, {"sample", 1}}}},
          {{"name", "find_repeated_nodes"}, {"params", {{"min_count", 5}}}},
          {{"name", "find_ecom_product_nodes"}, {"params", Json::object()}},
          {{"name", "probe_dom"}, {"params", {{"pattern", "ecom_products"}}}},
          {{"name", "find_repeated_nodes"}, {"params", {{"selector", "a"}}}},
          {{"name", "find_ecom_product_nodes"}, {"params", {{"min_count", 5}}}},
      }),
      ctx_);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0]["result"]["count"], 12);
  // The sample limit of 1 shortens the samples, not the count of 12 matches.
  EXPECT_EQ(reports[0]["result"]["samples"].size(), 1u);
  EXPECT_EQ(reports[1]["result"]["min_count"], 5);
  EXPECT_EQ(reports[2]["ok"], true);
  EXPECT_EQ(reports[3]["result"]["pattern"], "ecom_products");
  EXPECT_EQ(reports[4]["ok"], false);
  EXPECT_EQ(reports[4]["error"],
            "find_repeated_nodes() got an unexpected keyword argument 'selector'");
  EXPECT_EQ(reports[5]["error"],
            "find_ecom_product_nodes() got an unexpected keyword argument 'min_count'");
}

}  // namespace
}  // namespace gleanstack::actions
