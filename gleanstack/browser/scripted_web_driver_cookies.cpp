#include "gleanstack/browser/scripted_web_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {

void ScriptedWebDriver::set_cookies(const Json& cookies) {
  ensure();
  if (!truthy(cookies)) return;
  std::string target_url = current_url();
  if (target_url.empty()) target_url = "about:blank";

  Json batch = Json::array();
  if (cookies.is_object() && !cookies.begin()->is_object()) {
    // name -> value
    for (auto it = cookies.begin(); it != cookies.end(); ++it) {
      if (it.key().empty()) continue;
      const Json& value = it.value();
      Json cookie = Json::object();
      cookie["name"] = it.key();
      cookie["value"] = value.is_string() ? value : Json(text_form(value));
      cookie["url"] = target_url;
      cookie["path"] = "/";
      batch.push_back(std::move(cookie));
    }
  } else if (cookies.is_array()) {
    for (const Json& element : cookies) {
      if (!truthy(element)) continue;
      if (!element.is_object()) {
        throw AttributeError("'" + type_name(element) + "' object has no attribute 'get'");
      }
      if (!truthy(value_or(element, "name", nullptr))) continue;
      Json cookie = element;
      if (!cookie.contains("domain") && !cookie.contains("url")) cookie["url"] = target_url;
      if (!cookie.contains("path")) cookie["path"] = "/";
      batch.push_back(std::move(cookie));
    }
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
