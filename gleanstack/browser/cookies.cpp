/*
 * Picks the cookies a login profile hands to a browser, testing for emptiness before type so that
 * empty cookies give an empty list, not TypeError.
 */
#include "gleanstack/browser/cookies.h"

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {

Json CookieVault::resolve(const LoginProfile& source) const {
  if (source.kind == "cookie_jar" && truthy(source.cookies)) {
    if (!source.cookies.is_array()) {
      throw TypeError("cookie_jar cookies must be list, not " + type_name(source.cookies));
    }
    return source.cookies;
  }
  return Json::array();
}

}  // namespace gleanstack::browser
