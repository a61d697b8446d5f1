/*
 * Pins which login profiles CookieVault::resolve turns into cookies: a cookie_jar holding a list
 * passes it on, the other accepted profiles give an empty array, and a filled map in a cookie_jar
 * raises TypeError.
 */
#include "gleanstack/browser/cookies.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"

namespace gleanstack::browser {
namespace {

TEST(CookieVault, OnlyCookieJarProfilesSupplyCookies) {
  const Json list = Json::array({Json{{"name", "sid"}, {"value", "1"}, {"domain", "a.example"}}});
  // The kind is matched exactly, so "Cookie_Jar" supplies nothing. In a cookie_jar, null and an
  // empty map count as no cookies. A filled map raises no error under another kind, as the last
  // case shows.
  const std::vector<std::pair<LoginProfile, Json>> cases = {
      {{.kind = "cookie_jar", .cookies = list}, list},
      {{.kind = "cookie_jar", .cookies = Json::array()}, Json::array()},
      {{.kind = "cookie_jar", .cookies = nullptr}, Json::array()},
      {{.kind = "cookie_jar", .cookies = Json::object()}, Json::array()},
      {{.kind = "Cookie_Jar", .cookies = list}, Json::array()},
      {{.kind = "chrome_profile", .cookies = list}, Json::array()},
      {{.kind = "cloud_profile", .cookies = list}, Json::array()},
      {{.kind = "", .cookies = {{"sid", "1"}}}, Json::array()},
  };
  const CookieVault vault;
  for (const auto& [profile, expected] : cases) {
    const Json got = vault.resolve(profile);
    EXPECT_EQ(got, expected) << profile.kind << " " << profile.cookies.dump();
    EXPECT_TRUE(got.is_array());
  }
}

TEST(CookieVault, CookieMapIsRejected) {
  const LoginProfile profile{.kind = "cookie_jar", .cookies = {{"sid", "1"}}};
  try {
    CookieVault().resolve(profile);
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "cookie_jar cookies must be list, not dict");
  }
}

}  // namespace
}  // namespace gleanstack::browser
