// Cookies: written one Network.setCookie at a time, read with Network.getCookies.
#include <array>
#include <string_view>

#include "gleanstack/browser/devtools_driver.h"
#include "gleanstack/browser/driver_input.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/core/warnings.h"

namespace gleanstack::browser {
namespace {

// The parameters of Network.setCookie that are passed on.
constexpr std::array<std::string_view, 9> kCookieKeys = {
    "name", "value", "url", "domain", "path", "secure", "httpOnly", "sameSite", "expires"};

bool is_cookie_key(std::string_view key) {
  for (const auto k : kCookieKeys) {
    if (k == key) return true;
  }
  return false;
}

// DevtoolsDriver takes every map as name-to-value, drops keys without a value and refuses
// input that is neither form.
constexpr CookieInputRules kCookieRules{.drop_none_values = true, .other_input_raises = true};

// The cookies to send: name-to-value cookies carry the target address and no path; list
// cookies get the target address when they name no domain or address, and path "/".
Json build_cookies(const Json& cookies, const std::string& target) {
  Json out = Json::array();
  for (CookieEntry& entry : read_cookie_input(cookies, kCookieRules)) {
    Json& cookie = entry.cookie;
    if (entry.needs_address) cookie["url"] = target;
    if (!entry.from_map && !cookie.contains("path")) cookie["path"] = "/";
    out.push_back(std::move(cookie));
  }
  return out;
}

}  // namespace

std::string DevtoolsDriver::cookie_target_url() {
  std::string target = !last_url_.empty() ? last_url_ : current_url();
  if (!target.empty() && !target.starts_with("http")) {
    const auto first = target.find_first_not_of('/');
    target = "https://" + (first == std::string::npos ? std::string() : target.substr(first));
  }
  return target;
}

void DevtoolsDriver::set_cookies(const Json& cookies) {
  ensure();
  if (!truthy(cookies)) return;
  const std::string target = cookie_target_url();
  const Json list = build_cookies(cookies, target);

  std::int64_t set = 0;
  Json failed = Json::array();
  for (const Json& cookie : list) {
    Json params = Json::object();
    for (auto it = cookie.begin(); it != cookie.end(); ++it) {
      if (is_cookie_key(it.key())) params[it.key()] = it.value();
    }
    if (!params.contains("name") || !params.contains("value")) continue;
    try {
      tab_->call_method("Network.setCookie", params);
      ++set;
    } catch (const std::exception&) {
      failed.push_back(params["name"]);
    }
  }

  Json sample = Json::array();
  for (std::size_t i = 0; i < failed.size() && i < 10; ++i) sample.push_back(failed[i]);
  if (set == 0) {
    warn_user("DevtoolsDriver 未成功设置任何 cookie; failed=" + text_form(sample));
  } else if (!failed.empty()) {
    warn_user("DevtoolsDriver 部分 cookie 设置失败 total=" + std::to_string(set) +
              " failed=" + std::to_string(failed.size()) + " sample=" + text_form(sample));
  }
}

Json DevtoolsDriver::export_cookies() {
  ensure();
  try {
    const Json answer = tab_->call_method("Network.getCookies", Json::object());
    if (!answer.is_object()) return Json::array();
    const Json cookies = value_or(answer, "cookies", Json::array());
    return cookies.is_array() ? cookies : Json::array();
  } catch (const std::exception&) {
    return Json::array();
  }
}

Json DevtoolsDriver::get_cookies_sync() { return export_cookies(); }

}  // namespace gleanstack::browser
