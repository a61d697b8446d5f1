// op_click_each with its own waits, as the registry runs it: a click without effect is given
// up after the 8 s address poll and the 300 ms pause.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gleanstack/actions/base.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/actions/registry.h"
#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"

namespace gleanstack::actions {
namespace {

TEST(ClickEachSlow, AClickWithoutEffectCostsTheFullAddressPoll) {
  GLEANSTACK_REQUIRE_CHROMIUM();
  testing::TestServer server;
  server.start();
  auto driver = std::make_shared<browser::DevtoolsDriver>(testing::shared_chromium().endpoint());
  driver->start();
  ExecContext ctx;
  ctx.browser = driver;
  driver->goto_url(server.url("/visit/spa.html"), "load");

  ActionRegistry registry;
  registry.register_all(VISIT_SPECS);
  const auto start = std::chrono::steady_clock::now();
  // The hidden detail heading takes the click and nothing happens.
  const Json result = registry.get("op_click_each")
                          .handler(ctx, {{"item_selector", "#detail h1"}, {"retries_per_item", 0}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result, (Json{{"visited", 0}, {"as", "child_pages"}}));
  EXPECT_GE(took, std::chrono::milliseconds(8300));
  EXPECT_LT(took, std::chrono::milliseconds(14000));
  driver->close();
}

}  // namespace
}  // namespace gleanstack::actions
