// The CSS selectors of the translation table, answered by Chromium's querySelectorAll on the
// same page, agree with what the rule-table parser selects.
#include <gtest/gtest.h>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/markup_reader.h"
#include "tests/parser/selector_cases.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace gleanstack::parser {
namespace {

// Puts every selector of the shared case table to Chromium and to MarkupReader and requires the
// same ids in the same order. SetUp starts the HTTP server before the driver, so the browser has a
// page to load, and TearDown closes them in reverse. The markup read from disk and the page served
// over HTTP have to be the same fixture, or the two answers mean nothing.
class CssXPathBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    server_.start();
    driver_ = std::make_unique<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    driver_->start();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed or skipped, and then the driver may not
    // exist yet.
    if (driver_) driver_->close();
    server_.stop();
  }

  gleanstack::testing::TestServer server_;
  std::unique_ptr<browser::DevtoolsDriver> driver_;
};

TEST_F(CssXPathBrowser, SelectionsMatchQuerySelectorAll) {
  const std::string html = gleanstack::testing::read_file(gleanstack::testing::fixtures_dir() /
                                                          "parser" / "selectors.html");
  driver_->goto_url(server_.url("/parser/selectors.html"), "load");
  for (const auto& c : testing::selector_cases()) {
    SCOPED_TRACE(c.selector);
    const Json browser = driver_->eval_js("JSON.stringify(Array.from(document.querySelectorAll(" +
                                          quoted_text(c.selector, true) + "), e => e.id))");
    const Json ours = MarkupReader::_extract_by_css(html, c.selector, "id", true);
    // The script returns its list as JSON text, which is parsed unless the driver has already done
    // so.
    EXPECT_EQ(ours, browser.is_string() ? parse_json_lenient(browser.get<std::string>()) : browser);
  }
}

}  // namespace
}  // namespace gleanstack::parser
