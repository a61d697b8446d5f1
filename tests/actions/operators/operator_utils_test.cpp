#include <gtest/gtest.h>

#include "gleanstack/actions/operators/operator_utils.h"
#include "tests/support/log_capture.h"

namespace gleanstack::actions {
namespace {

TEST(OperatorUtils, RequireSubstringForms) {
  auto [none, no_re] = parse_require_substring(nullptr);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(no_re);
  auto [empty, empty_re] = parse_require_substring("");
  EXPECT_TRUE(empty.empty());
  auto [parts, re] = parse_require_substring("item| /dp/ ||sku");
  EXPECT_EQ(parts, (std::vector<std::string>{"item", "/dp/", "sku"}));
  EXPECT_FALSE(re);
  auto [rparts, regex] = parse_require_substring("regex:/item/\\d+");
  EXPECT_TRUE(rparts.empty());
  ASSERT_TRUE(regex);
  EXPECT_TRUE(regex->contains("https://x/item/12"));
}

TEST(OperatorUtils, AcceptUrlTable) {
  struct Case {
    const char* url;
    const char* base_host;
    bool same_host_only;
    const char* mode;
    const char* require;
    bool expected;
  };
  const Case cases[] = {
      {"https://item.jd.com/1.html", "search.jd.com", true, "registrable", nullptr, true},
      {"https://item.jd.com/1.html", "search.jd.com", true, "exact", nullptr, false},
      {"https://search.jd.com/x", "search.jd.com", true, "exact", nullptr, true},
      {"https://a.search.jd.com/x", "search.jd.com", true, "prefix", nullptr, true},
      {"https://jd.com/x", "search.jd.com", true, "prefix", nullptr, false},
      {"https://other.com/x", "search.jd.com", true, "registrable", nullptr, false},
      {"https://other.com/x", "search.jd.com", false, "exact", nullptr, true},
      {"https://x.example.co.uk/a", "y.example.co.uk", true, "registrable", nullptr, true},
      {"https://a.co.uk/a", "b.co.uk", true, "registrable", nullptr, false},
      {"https://jd.com/item/1", "jd.com", true, "registrable", "a|item", true},
      {"https://jd.com/list/1", "jd.com", true, "registrable", "list|item", true},
      {"https://jd.com/list/1", "jd.com", true, "registrable", "sku|item", false},
      {"https://jd.com/item/12", "jd.com", false, "registrable", "regex:item/\\d+$", true},
      {"https://jd.com/item/x", "jd.com", false, "registrable", "regex:item/\\d+$", false},
      {"http://127.0.0.1:8080/p", "127.0.0.1", true, "registrable", nullptr, true},
  };
  for (const auto& c : cases) {
    auto [subs, re] = parse_require_substring(c.require ? Json(c.require) : Json(nullptr));
    EXPECT_EQ(accept_url(c.url, c.base_host, c.same_host_only, c.mode, subs, re), c.expected)
        << c.url << " " << c.mode << " " << (c.require ? c.require : "");
  }
}

TEST(OperatorUtils, StartLineAndBaseWithoutBrowser) {
  gleanstack::testing::LogCapture logs;
  log_operator_start("op_collect_links", Json{{"mode", "链接"}});
  EXPECT_TRUE(logs.contains("[op_collect_links] start params={\"mode\": \"链接\"}"));
  ExecContext ctx;
  EXPECT_EQ(get_base_url_and_host(ctx), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace gleanstack::actions
