// The parsing steps on a page open in Chromium, with the scripted chat service as the model.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gleanstack/actions/parsing.h"
#include "gleanstack/browser/devtools_driver.h"
#include "tests/support/chat_server.h"
#include "tests/support/chromium.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_env.h"

namespace gleanstack::actions {
namespace {

using gleanstack::testing::ChatServer;
using gleanstack::testing::ScopedEnv;
using gleanstack::testing::TestServer;

// Takes a page open in Chromium through both parsing steps: rules are generated from the live
// page, then applied to a snapshot of that same page. The chat server answers with a prepared
// table, so the test controls the rules while the prompt shows what the step sent. Both steps meet
// in the scratchpad, where the first leaves its table and the second looks for it along with the
// stored pages.
class ParsingBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLEANSTACK_REQUIRE_CHROMIUM();
    server_.start();
    driver_ = std::make_shared<browser::DevtoolsDriver>(
        gleanstack::testing::shared_chromium().endpoint());
    driver_->start();
    ctx_.browser = driver_;
  }
  void TearDown() override {
    if (driver_) driver_->close();
    server_.stop();
  }
  Json& pad() { return ctx_.scratchpad(); }

  TestServer server_;
  ChatServer chat_;
  // The initialiser calls chat_.base_url(), so env_ must stay declared after chat_; members are
  // constructed in declaration order.
  ScopedEnv env_{
      {"OPENAI_BASE_URL", chat_.base_url()}, {"OPENAI_API_KEY", "k"}, {"OPENAI_MODEL", "m"}};
  std::shared_ptr<browser::DevtoolsDriver> driver_;
  ExecContext ctx_;
};

TEST_F(ParsingBrowserTest, RulesFromTheCurrentPageAppliedToItsSnapshot) {
  const std::string url = server_.url("/parser/products.html");
  driver_->goto_url(url, "load");
  // The live page, not the file: an element added after loading reaches the model.
  driver_->eval_js(
      "document.body.insertAdjacentHTML('beforeend', '<p id=\"late\">added late</p>')");

  // The table comes wrapped in prose and a code fence, so the step has to pick the JSON out of the
  // answer.
  chat_.reply_text(R"(Rules:
```json
{"fields": {
  "name": {"css": "li.product a.name", "attr": "text", "multi": true},
  "link": {"css": "li.product a.name", "attr": "href", "multi": true},
  "featured": {"xpath": "//li[contains(@class, 'featured')]", "attr": "data-sku"},
  "note": {"css": "#late", "attr": "text"}},
 "fallback": []}
```)");
  EXPECT_EQ(act_gen_parse_rules(ctx_, {{"what", "商品名称和链接"}}),
            Json::parse(R"({"ok": true, "as": "parse_rules", "field_count": 4})"));
  const std::string prompt = chat_.last_request().json["messages"][1]["content"];
  EXPECT_NE(prompt.find("需求：\n商品名称和链接\n"), std::string::npos);
  EXPECT_NE(prompt.find("data-sku=\"B2\""), std::string::npos);
  EXPECT_NE(prompt.find("<p id=\"late\">added late</p>"), std::string::npos);
  EXPECT_NE(prompt.find("- 列表项选择器：无\n- URL 需要包含：无"), std::string::npos);

  // The snapshot is taken after the insertion, so it too holds the late paragraph that the "note"
  // rule selects. One stored page gives a count of 1.
  pad()["child_pages"] = Json::array({driver_->get_tree_capture({.html = true, .dom = false})});
  EXPECT_EQ(
      act_apply_markup_reader(ctx_, {{"wanted_fields", {"name", "link", "featured", "note"}}}),
      Json::parse(R"({"ok": true, "count": 1, "as": "items"})"));
  // Rules with multi set yield lists, the two without it a single value. Links are expected as
  // absolute addresses.
  const Json expected = {{"name", {"Teak chair", "Bench & table", "Parasol"}},
                         {"link",
                          {server_.url("/parser/item/1"), server_.url("/item/2?ref=list"),
                           "https://other.example.org/c3"}},
                         {"featured", "B2"},
                         {"note", "added late"}};
  EXPECT_EQ(pad()["items"], Json::array({expected}));
}

}  // namespace
}  // namespace gleanstack::actions
