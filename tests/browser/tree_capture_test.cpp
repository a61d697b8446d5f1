/*
 * Pins the dictionary form of a Snapshot and its equality. Key order and the nulls that stand for
 * absent optional fields are checked on a bare instance, then a filled one shows that bytes and
 * nested JSON survive the conversion.
 */
#include "gleanstack/browser/tree_capture.h"

#include <gtest/gtest.h>

namespace gleanstack::browser {
namespace {

TEST(Snapshot, ToDictHasFiveKeysInOrder) {
  const Snapshot bare{.url = "http://x/", .title = "T"};
  const Json d = bare.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"url", "title", "html", "dom_serialized", "screenshot_png"}));
  EXPECT_EQ(d["url"], "http://x/");
  EXPECT_TRUE(d["html"].is_null());
  EXPECT_TRUE(d["dom_serialized"].is_null());
  EXPECT_TRUE(d["screenshot_png"].is_null());

  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  const Snapshot full{.url = "u",
                      .title = "t",
                      .html = "<p>",
                      .dom_serialized = Json{{"nodes", Json::array()}},
                      .screenshot_png = png};
  const Json f = full.to_dict();
  // Asserted rather than expected, because get_binary throws on a value of another kind.
  ASSERT_TRUE(f["screenshot_png"].is_binary());
  EXPECT_EQ(std::vector<std::uint8_t>(f["screenshot_png"].get_binary()), png);
  EXPECT_FALSE(f.contains("scroll_height"));
  EXPECT_EQ(f["dom_serialized"], Json({{"nodes", Json::array()}}));
}

TEST(Snapshot, EqualityByAllFields) {
  Snapshot a{.url = "u", .title = "t"};
  Snapshot b{.url = "u", .title = "t"};
  EXPECT_EQ(a, b);
  // An empty string is a value, so it differs from the absent html of a.
  b.html = "";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace gleanstack::browser
