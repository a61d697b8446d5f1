/*
 * Answers browser operations without a browser: page actions drop their arguments, state and
 * script calls give fixed values, and navigate() writes its address into the session's own fields.
 * Cookies are not kept per session: set_many() and get_all() work on one process-wide list behind
 * a mutex. No order of calls is needed; get_all() before any set_many() gives an empty list.
 */
#include "gleanstack/browser/agent_session_shim.h"

#include <mutex>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::browser::agent_session_shim {
namespace {

// The process-wide cookie list, guarded as sessions may live on several threads.
struct SharedCookies {
  std::mutex mutex;
  Json data = Json::array();
};

SharedCookies& shared_cookies() {
  // Built on the first call, and once even when threads race for it, so the mutex exists before
  // anyone locks it.
  static SharedCookies cookies;
  return cookies;
}

// The items that going through `value` yields: list items, map keys, the characters of a text,
// the bytes of a byte string.
Json items_of(const Json& value) {
  Json out = Json::array();
  // Tested before the kind is looked at, so none gives an empty list instead of the TypeError at
  // the end.
  if (!truthy(value)) return out;
  if (value.is_array()) return value;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) out.push_back(it.key());
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // The loop has no step of its own: next_code_point() moves pos past a whole character, so "é1"
    // gives two items although it holds three bytes.
    for (std::size_t pos = 0; pos < text.size();) {
      std::string one;
      append_utf8(one, next_code_point(text, pos));
      out.push_back(std::move(one));
    }
    return out;
  }
  if (value.is_binary()) {
    for (const std::uint8_t byte : value.get_binary()) out.push_back(byte);
    return out;
  }
  throw TypeError("'" + type_name(value) + "' object is not iterable");
}

}  // namespace

Json BrowserSession::DomService::get_state(bool html, bool dom) {
  Json state = Json::object();
  state["html"] = html ? Json("<html></html>") : Json(nullptr);
  state["dom"] = dom ? Json::object() : Json(nullptr);
  return state;
}

void BrowserSession::DomActions::click(const std::string& selector) { (void)selector; }
void BrowserSession::DomActions::click_xpath(const std::string& xpath) { (void)xpath; }
void BrowserSession::DomActions::type(const std::string& selector, const std::string& text,
                                      bool clear) {
  (void)selector, (void)text, (void)clear;
}
void BrowserSession::DomActions::scroll(const Json& to) { (void)to; }
void BrowserSession::DomActions::select_frame(const Json& selector_or_index) {
  (void)selector_or_index;
}

void BrowserSession::Cookies::set_many(const Json& cookies) {
  // Converted before the lock is taken, so a TypeError leaves the old list as it was.
  Json items = items_of(cookies);
  SharedCookies& shared = shared_cookies();
  std::lock_guard lock(shared.mutex);
  shared.data = std::move(items);
}

Json BrowserSession::Cookies::get_all() {
  SharedCookies& shared = shared_cookies();
  std::lock_guard lock(shared.mutex);
  // The copy is made before the guard unlocks, so another thread's set_many() cannot change the
  // list halfway through.
  return shared.data;
}

bool BrowserSession::Runtime::evaluate(const std::string& script) {
  (void)script;
  return true;
}

void BrowserSession::navigate(const std::string& url, const std::string& wait) {
  (void)wait;
  current_url = url;
  title = url;
}

std::string BrowserSession::screenshot(const Json& fullpage) const {
  (void)fullpage;
  return {};
}

std::shared_ptr<BrowserSession> make_session(const std::optional<LoginProfile>& profile) {
  return std::make_shared<BrowserSession>(profile);
}

}  // namespace gleanstack::browser::agent_session_shim
