// The cookie operations of AgenticWebDriver, on the browser context of its session.
#include "gleanstack/browser/agentic_web_driver.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser {

// Prefers the session's own Playwright context and falls back to context() when that one is absent
// or null. Callers get a non-null pointer or an AttributeError, so they use it unchecked.
agent::ContextPtr AgenticWebDriver::find_context() const {
  ensure();
  agent::ContextPtr context;
  if (const auto own = s_->playwright_context(); own && *own) {
    context = *own;
  } else if (const auto other = s_->context()) {
    context = *other;
  }
  if (!context)
    throw AttributeError("未找到 Playwright BrowserContext（playwright_context/context）");
  return context;
}

void AgenticWebDriver::set_cookies(const Json& cookies) {
  const agent::ContextPtr context = find_context();
  Json batch = Json::array();
  if (cookies.is_object()) {
    // A map of whole cookie maps is no name-to-value map: nothing is set from it.
    if (cookies.empty() || !cookies.begin()->is_object()) {
      // Each entry becomes one cookie on the default domain and path "/", with non-string values
      // turned into text: {"n": 7} yields name "n" and value "7".
      for (auto it = cookies.begin(); it != cookies.end(); ++it) {
        Json cookie = Json::object();
        cookie["name"] = it.key();
        cookie["value"] = it.value().is_string() ? it.value() : Json(text_form(it.value()));
        cookie["domain"] = default_cookie_domain_;
        cookie["path"] = "/";
        batch.push_back(std::move(cookie));
      }
    }
  } else if (cookies.is_array()) {
    // A list goes out as given; no default domain or path is filled in.
    batch = cookies;
  }
  agent::run_to_completion(context->add_cookies(batch));
}

Json AgenticWebDriver::get_cookies_sync() {
  const agent::ContextPtr context = find_context();
  Json cookies = agent::run_to_completion(context->cookies());
  // Null passes this check and is returned as it is, so callers must expect null as well as a
  // list.
  if (!cookies.is_array() && !cookies.is_null()) {
    throw TypeError("expected a list of cookies, got " + type_name(cookies));
  }
  return cookies;
}

Json AgenticWebDriver::export_cookies() { return get_cookies_sync(); }

}  // namespace gleanstack::browser
