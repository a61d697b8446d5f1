#include "gleanstack/browser/driver_input.h"
#include "gleanstack/browser/scripted_web_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::browser {
namespace {

// Binds a cookie to the page's address. Playwright refuses a cookie that has both "url" and
// "path", so an http(s) address is given as its host ("domain", and "secure" on https) and
// the cookie keeps its "path"; an address without a host goes in as "url".
void bind_to_address(Json& cookie, const std::string& address) {
  const utils::UrlParts parts = utils::urlsplit(address);
  const std::string host = parts.hostname();
  if ((parts.scheme == "http" || parts.scheme == "https") && !host.empty()) {
    cookie["domain"] = host;
    if (parts.scheme == "https" && !cookie.contains("secure")) cookie["secure"] = true;
  } else {
    cookie["url"] = address;
  }
}

// ScriptedWebDriver takes a map as name-to-value only when its first value is plain, skips
// empty list elements and lets other input add nothing.
constexpr CookieInputRules kCookieRules{.map_needs_plain_first_value = true,
                                        .skip_empty_elements = true};

}  // namespace

void ScriptedWebDriver::set_cookies(const Json& cookies) {
  ensure();
  if (!truthy(cookies)) return;
  std::string target_url = current_url();
  if (target_url.empty()) target_url = "about:blank";

  Json batch = Json::array();
  for (CookieEntry& entry : read_cookie_input(cookies, kCookieRules)) {
    Json& cookie = entry.cookie;
    if (entry.needs_address) bind_to_address(cookie, target_url);
    // With an address of its own a list cookie's path comes from that address.
    if (entry.from_map || (!cookie.contains("path") && !cookie.contains("url"))) {
      cookie["path"] = "/";
    }
    batch.push_back(std::move(cookie));
  }
  if (!batch.empty()) context_.add_cookies(batch);
}

Json ScriptedWebDriver::export_cookies() {
  ensure();
  Json cookies = context_.cookies();
  if (!cookies.is_array() && !cookies.is_null()) {
    throw TypeError("expected a list of cookies, got " + type_name(cookies));
  }
  return cookies;
}

Json ScriptedWebDriver::get_cookies_sync() { return export_cookies(); }

}  // namespace gleanstack::browser
