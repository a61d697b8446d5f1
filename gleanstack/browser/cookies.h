// The cookie source: the cookies that a login profile supplies to a browser.
#pragma once

#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser {

// Turns a login profile into the list of cookie maps to put into a browser. Only "cookie_jar"
// profiles supply cookies; "chrome_profile" and "cloud_profile" are extension points and
// supply none.
class CookieVault {
 public:
  CookieVault() = default;

  // The cookie list of a "cookie_jar" profile with cookies, unchanged; an empty list for
  // every other profile. Non-empty cookies that are not a list raise TypeError.
  Json resolve(const LoginProfile& source) const;
};

}  // namespace gleanstack::browser
