// op_click_each with its own waits, as the registry runs it: a click without effect is given
// up after the 8 s address poll and the 300 ms pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/script_library.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"

namespace gleanstack::actions {
namespace {

// Notes the scripts it runs.
class NotingDriver : public browser::DevtoolsDriver {
 public:
  using DevtoolsDriver::DevtoolsDriver;
  using DevtoolsDriver::eval_js;
  Json eval_js(const std::string& script) override {
    scripts.push_back(script);
    return DevtoolsDriver::eval_js(script);
  }
  long count(const std::string& script) const {
    return std::count(scripts.begin(), scripts.end(), script);
  }

  std::vector<std::string> scripts;
};

TEST(ClickEachSlow, AClickWithoutEffectCostsTheFullAddressPoll) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  testing::TestServer server;
  server.start();
  auto driver = std::make_shared<NotingDriver>(testing::shared_chromium().endpoint());
  driver->start();
  ExecContext ctx;
  ctx.browser = driver;
  const std::string list = server.url("/visit/spa.html");
  driver->goto_url(list, "load");

  ActionRegistry registry;
  registry.register_all(VISIT_SPECS);
  const auto start = std::chrono::steady_clock::now();
  // The hidden detail heading takes the click and nothing happens.
  const Json result = registry.get("op_click_each")
                          .handler(ctx, {{"item_selector", "#detail h1"}, {"retries_per_item", 0}});
  EXPECT_EQ(result, (Json{{"visited", 0}, {"as", "child_pages"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(8300));
  // One poll in the page for 8 s at 200 ms steps, then one pause of 300 ms.
  const Json poll = {{"reference", quoted_text(list, /*script_escapes=*/true)},
                     {"mode", "'change'"},
                     {"interval_ms", 200},
                     {"timeout_ms", 8000}};
  EXPECT_EQ(driver->count(utils::load_js_with_params("click_each_wait_address", poll)), 1);
  EXPECT_EQ(driver->count(utils::load_js_with_params("click_each_sleep", {{"ms", 300}})), 1);
  driver->close();
}

}  // namespace
}  // namespace gleanstack::actions
