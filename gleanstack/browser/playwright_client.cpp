/*
 * Turns method calls on light handles into requests to the Playwright driver. A handle is a shared
 * connection plus a guid: RemoteObject::call sends the guid, a method name and parameters, and a
 * guid found in the answer becomes the next handle. Names and addresses are read from initializers
 * that the connection holds, without a request of their own. Page passes navigation, clicks and
 * typing on to its main frame, and Locator builds a Frame anew for each action. Playwright::start
 * has to come first, since it makes the connection that the handles share until stop closes it.
 */
#include "gleanstack/browser/playwright_client.h"

#include <filesystem>

namespace gleanstack::browser::playwright {
namespace {

// The guid of the channel under `key` of a result; "" when there is none.
std::string channel_guid(const Json& result, const char* key) {
  // An absent key, a value that is no object and a guid that is no text all end as "", which
  // callers turn into an empty handle or an error.
  auto it = result.find(key);
  if (it == result.end() || !it->is_object()) return {};
  auto guid = it->find("guid");
  return guid != it->end() && guid->is_string() ? guid->get<std::string>() : std::string();
}

// For answers that must carry an object. A "newPage" answer without a page raises "Playwright
// driver answered newPage without a page" instead of yielding a handle with an empty guid.
std::string required_guid(const Json& result, const char* key, const char* method) {
  std::string guid = channel_guid(result, key);
  if (guid.empty()) {
    throw PlaywrightError(std::string("Playwright driver answered ") + method + " without a " +
                          key);
  }
  return guid;
}

// The text under "value" of a result, moved out.
std::string text_value(Json result) {
  // The result is taken by value, so its text can be moved out of this function's own object. That
  // spares a second copy of the HTML when content() returns a large page.
  auto it = result.find("value");
  return it != result.end() && it->is_string() ? std::move(it->get_ref<std::string&>())
                                               : std::string();
}

// Lets the close methods tell a target that is already gone, which they accept, from a real
// failure, which they rethrow.
bool is_target_closed(const PlaywrightError& e) { return e.name() == "TargetClosedError"; }

// The expression is sent as plain source, not as a function to call. The argument is still filled
// in, as a serialized undefined with an empty handle list.
Json evaluate_params(const std::string& expression) {
  return Json{{"expression", expression},
              {"isFunction", false},
              {"arg", Json{{"value", Json{{"v", "undefined"}}}, {"handles", Json::array()}}}};
}

}  // namespace

// ---- RemoteObject -------------------------------------------------------------------------

RemoteObject::RemoteObject(std::shared_ptr<Connection> connection, std::string guid)
    : connection_(std::move(connection)), guid_(std::move(guid)) {}

// Requests and initializer reads pass through here, so using a default-constructed handle raises
// PlaywrightError instead of dereferencing a null pointer.
Connection& RemoteObject::conn() const {
  if (!connection_) throw PlaywrightError("Playwright object is none");
  return *connection_;
}

Json RemoteObject::call(const std::string& method, Json params,
                        std::optional<double> timeout_ms) const {
  return conn().call(guid_, method, std::move(params), timeout_ms);
}

const Json& RemoteObject::initializer() const { return conn().initializer(guid_); }

std::optional<double> RemoteObject::action_timeout() const {
  // Zero or a negative setting gives nullopt, so the call is made without a time-out argument.
  const double t = conn().options().default_timeout_ms;
  if (t > 0) return t;
  return std::nullopt;
}

// ---- ElementHandle, Locator -----------------------------------------------------------------

Frame ElementHandle::content_frame() const {
  const std::string guid = channel_guid(call("contentFrame"), "frame");
  return guid.empty() ? Frame() : Frame(connection(), guid);
}

void ElementHandle::dispose() const { call("dispose"); }

// Keeps the frame's guid and the selector, not an element. The selector is therefore looked up
// again at each action and finds the element present at that moment.
Locator::Locator(const Frame& frame, std::string selector)
    : connection_(frame.connection()), frame_guid_(frame.guid()), selector_(std::move(selector)) {}

void Locator::click() const { Frame(connection_, frame_guid_).click(selector_, true); }

ElementHandle Locator::element_handle(std::optional<double> timeout_ms) const {
  // Asks for "attached" because the driver's default state is visible, which would keep waiting on
  // an element that exists but is hidden.
  return Frame(connection_, frame_guid_)
      .wait_for_selector(selector_, timeout_ms, std::string("attached"), true);
}

// ---- Frame --------------------------------------------------------------------------------

std::string Frame::url() const {
  // The address comes from the initializer held by the connection, not from a request. Pending
  // events are polled first, as a navigation since the last call could otherwise go unnoticed.
  conn().poll_events();
  return value_or(initializer(), "url", "").get<std::string>();
}

std::string Frame::name() const { return value_or(initializer(), "name", "").get<std::string>(); }

Frame Frame::parent_frame() const {
  const std::string guid = channel_guid(initializer(), "parentFrame");
  return guid.empty() ? Frame() : Frame(connection(), guid);
}

// The connection no longer holding the guid is the sign of a detached frame; the driver is not
// asked.
bool Frame::is_detached() const { return !conn().has_object(guid()); }

void Frame::goto_url(const std::string& url, const std::optional<std::string>& wait_until) const {
  Json params{{"url", url}};
  // Left out when not given, so that the driver applies its own default.
  if (wait_until) params["waitUntil"] = *wait_until;
  call("goto", std::move(params), action_timeout());
}

std::string Frame::title() const { return text_value(call("title")); }

std::string Frame::content() const { return text_value(call("content")); }

void Frame::click(const std::string& selector, bool strict) const {
  Json params{{"selector", selector}};
  if (strict) params["strict"] = true;
  call("click", std::move(params), action_timeout());
}

void Frame::fill(const std::string& selector, const std::string& value) const {
  call("fill", Json{{"selector", selector}, {"value", value}}, action_timeout());
}

void Frame::type(const std::string& selector, const std::string& text) const {
  call("type", Json{{"selector", selector}, {"text", text}}, action_timeout());
}

Json Frame::evaluate(const std::string& expression) const {
  // An answer without "value" is parsed as null, so it ends as none and not as an error.
  return parse_serialized_value(
      value_or(call("evaluateExpression", evaluate_params(expression)), "value", Json()));
}

ElementHandle Frame::wait_for_selector(const std::string& selector,
                                       std::optional<double> timeout_ms,
                                       const std::optional<std::string>& state, bool strict) const {
  Json params{{"selector", selector}};
  if (strict) params["strict"] = true;
  if (state) params["state"] = *state;
  // The test is whether a time-out was given, not whether it is above zero. With a default of
  // 30000, a given 500 is sent as 500 and a given 0 as 0; only nullopt falls back to 30000. An
  // answer without an element becomes an empty handle, which callers must test.
  const std::string guid = channel_guid(
      call("waitForSelector", std::move(params), timeout_ms ? timeout_ms : action_timeout()),
      "element");
  return guid.empty() ? ElementHandle() : ElementHandle(connection(), guid);
}

bool Frame::is_visible(const std::string& selector) const {
  const Json result = call("isVisible", Json{{"selector", selector}});
  const auto value = result.find("value");
  return value != result.end() && value->is_boolean() && value->get<bool>();
}

Locator Frame::locator(const std::string& selector) const { return Locator(*this, selector); }

// ---- Page ---------------------------------------------------------------------------------

Frame Page::main_frame() const {
  return Frame(connection(), channel_guid(initializer(), "mainFrame"));
}

std::vector<Frame> Page::frames() const {
  std::vector<Frame> out;
  // Wraps the guids that the connection lists for this page, keeping their order. frame() and
  // frame_by_url() return the first match, so this order decides between frames with equal names
  // or addresses.
  for (const auto& guid : conn().page_frames(this->guid())) out.emplace_back(connection(), guid);
  return out;
}

Frame Page::frame(const std::string& name) const {
  for (const auto& f : frames()) {
    if (f.name() == name) return f;
  }
  return Frame();
}

Frame Page::frame_by_url(const std::string& url) const {
  for (const auto& f : frames()) {
    if (f.url() == url) return f;
  }
  return Frame();
}

BrowserContext Page::context() const {
  const std::string& parent = conn().parent_of(guid());
  // The parent must still be known before its type is read, and it must be a context. Otherwise
  // the caller gets an empty handle that tests false.
  if (conn().has_object(parent) && conn().object_type(parent) == "BrowserContext") {
    return BrowserContext(connection(), parent);
  }
  return BrowserContext();
}

bool Page::is_closed() const {
  // Checked first because a page that the connection has dropped has no initializer left to read.
  // A page still held counts as closed only when its "isClosed" is true.
  if (!conn().has_object(guid())) return true;
  return value_or(initializer(), "isClosed", false) == true;
}

std::string Page::url() const { return main_frame().url(); }

void Page::goto_url(const std::string& url, const std::optional<std::string>& wait_until) const {
  main_frame().goto_url(url, wait_until);
}

std::string Page::title() const { return main_frame().title(); }

std::string Page::content() const { return main_frame().content(); }

// Sends both requests to the same frame and then collects the replies, so the two waits overlap.
// Each started call must end in either finish_call or forget_call, also when an exception leaves
// this method.
std::pair<std::string, std::string> Page::title_and_content() const {
  Connection& c = conn();
  const std::string frame = main_frame().guid();
  const std::int64_t title_id = c.start_call(frame, "title");
  std::int64_t content_id = 0;
  try {
    content_id = c.start_call(frame, "content");
  } catch (...) {
    // The title request is already out, but nobody will collect its reply once this exception
    // leaves, so its id is given up first.
    c.forget_call(title_id);
    throw;
  }
  std::pair<std::string, std::string> out;
  try {
    out.first = text_value(c.finish_call(title_id));
  } catch (...) {
    // The same holds for the content request when the title fails. Once the title is in, content
    // is the last open call and finish_call settles it, so no further guard follows.
    c.forget_call(content_id);
    throw;
  }
  out.second = text_value(c.finish_call(content_id));
  return out;
}

std::string Page::screenshot(bool full_page) const {
  const Json result = call("screenshot", Json{{"fullPage", full_page}}, action_timeout());
  return base64_decode(value_or(result, "binary", "").get<std::string>());
}

void Page::click(const std::string& selector) const { main_frame().click(selector); }

void Page::fill(const std::string& selector, const std::string& value) const {
  main_frame().fill(selector, value);
}

void Page::type(const std::string& selector, const std::string& text) const {
  main_frame().type(selector, text);
}

Json Page::evaluate(const std::string& expression) const {
  return main_frame().evaluate(expression);
}

ElementHandle Page::wait_for_selector(const std::string& selector,
                                      std::optional<double> timeout_ms) const {
  return main_frame().wait_for_selector(selector, timeout_ms);
}

bool Page::is_visible(const std::string& selector) const {
  return main_frame().is_visible(selector);
}

Locator Page::locator(const std::string& selector) const { return main_frame().locator(selector); }

void Page::close() const {
  try {
    call("close");
  } catch (const PlaywrightError& e) {
    // The page being gone already is the outcome wanted here, so only other errors go on to the
    // caller.
    if (!is_target_closed(e)) throw;
  }
}

// ---- BrowserContext -----------------------------------------------------------------------

Page BrowserContext::new_page() const {
  return Page(connection(), required_guid(call("newPage"), "page", "newPage"));
}

std::vector<Page> BrowserContext::pages() const {
  std::vector<Page> out;
  for (const auto& child : conn().children_of(guid())) {
    // A context's children can be objects of other types, so these are filtered out before a Page
    // handle is made. Pages already marked closed are left out too.
    if (conn().object_type(child) != "Page") continue;
    Page page(connection(), child);
    if (!page.is_closed()) out.push_back(page);
  }
  return out;
}

Browser BrowserContext::browser() const {
  const std::string& parent = conn().parent_of(guid());
  if (conn().has_object(parent) && conn().object_type(parent) == "Browser") {
    return Browser(connection(), parent);
  }
  return Browser();
}

void BrowserContext::add_cookies(const Json& cookies) const {
  call("addCookies", Json{{"cookies", cookies}});
}

void BrowserContext::clear_cookies() const { call("clearCookies"); }

void BrowserContext::close_dialogs(DialogObserver on_dialog) const {
  Connection* c = &conn();  // the handler lives in the connection itself
  // Captures a raw pointer on purpose: a shared_ptr stored in the connection's own handler would
  // make the connection keep itself alive forever. The context's guid is copied because this
  // handle may be gone when an event arrives.
  c->add_event_handler([c, context = guid(), on_dialog = std::move(on_dialog)](
                           const std::string& guid, const std::string& method, const Json& params) {
    // The handler also receives events of other objects, so it acts only on dialogs of this
    // context.
    if (guid != context || method != "dialog") return;
    const std::string dialog = channel_guid(params, "dialog");
    if (dialog.empty() || !c->has_object(dialog)) return;
    const Json& info = c->initializer(dialog);
    const std::string type = value_or(info, "type", "").get<std::string>();
    // Accepting a "beforeunload" dialog lets the page be left. Dismissing it would keep the page
    // in place and hold up the navigation or close that raised it.
    const bool accept = type == "beforeunload";
    if (on_dialog) on_dialog(type, value_or(info, "message", "").get<std::string>(), accept);
    // The observer has been told before the answer is sent, and its own exceptions are not caught
    // here. Only a PlaywrightError from sending is dropped. Forgetting the call id at once means
    // that no one has to collect the reply.
    try {
      // Sent without waiting: the call being answered may be the one the dialog holds.
      c->forget_call(c->start_call(dialog, accept ? "accept" : "dismiss"));
    } catch (const PlaywrightError&) {  // the page or the driver went away meanwhile
    }
  });
  // Comes after the handler is added. In the reverse order a dialog could open while nothing is
  // there to answer it, and it would block its page.
  call("updateSubscription", Json{{"event", "dialog"}, {"enabled", true}});
}

Json BrowserContext::cookies() const {
  // An empty url list sets no filter, so cookies of every site are returned.
  return value_or(call("cookies", Json{{"urls", Json::array()}}), "cookies", Json::array());
}

void BrowserContext::close() const {
  try {
    call("close");
  } catch (const PlaywrightError& e) {
    if (!is_target_closed(e)) throw;
  }
}

// ---- Browser, BrowserType -----------------------------------------------------------------

BrowserContext Browser::new_context(const Json& options) const {
  ProtocolOptions p = protocol_options(options, "options");
  return BrowserContext(
      connection(), required_guid(call("newContext", std::move(p.params), p.timeout_ms), "context",
                                  "newContext"));
}

std::string Browser::version() const {
  return value_or(initializer(), "version", "").get<std::string>();
}

void Browser::close() const {
  try {
    call("close");
  } catch (const PlaywrightError& e) {
    if (!is_target_closed(e)) throw;
  }
}

std::string BrowserType::name() const {
  return value_or(initializer(), "name", "").get<std::string>();
}

namespace {

// Launch parameters: the converted options, Debian's Chromium when no browser is named.
ProtocolOptions launch_params(const Connection& connection, const Json& options) {
  ProtocolOptions p = protocol_options(options, "options");
  const std::string& exe = connection.options().chromium_executable;
  // A named "channel" already selects a browser, so the default path must not override it. An
  // empty default leaves the choice to the driver.
  if (!p.params.contains("executablePath") && !p.params.contains("channel") && !exe.empty()) {
    p.params["executablePath"] = exe;
  }
  // Fills in only a missing time-out: with a launch default of 60000, an option of 5000 stays
  // 5000.
  if (!p.timeout_ms && connection.options().launch_timeout_ms > 0) {
    p.timeout_ms = connection.options().launch_timeout_ms;
  }
  return p;
}

}  // namespace

Browser BrowserType::launch(const Json& options) const {
  ProtocolOptions p = launch_params(conn(), options);
  return Browser(connection(), required_guid(call("launch", std::move(p.params), p.timeout_ms),
                                             "browser", "launch"));
}

BrowserContext BrowserType::launch_persistent_context(const std::string& user_data_dir,
                                                      const Json& options) const {
  ProtocolOptions p = launch_params(conn(), options);
  // The driver is a separate process that would resolve a relative path against its own working
  // folder, so the path is made absolute here: "profiles/a" under "/work" becomes
  // "/work/profiles/a". An empty name stays empty, which Playwright takes as a request for a
  // temporary profile.
  p.params["userDataDir"] =
      user_data_dir.empty() ? std::string() : std::filesystem::absolute(user_data_dir).string();
  return BrowserContext(connection(), required_guid(call("launchPersistentContext",
                                                         std::move(p.params), p.timeout_ms),
                                                    "context", "launchPersistentContext"));
}

// ---- Playwright ---------------------------------------------------------------------------

Playwright::Playwright(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

std::unique_ptr<Playwright> Playwright::start(PlaywrightOptions options) {
  auto connection = std::make_shared<Connection>(std::move(options));
  // Has to run before any initializer is read: it returns the guid of the root object, whose
  // initializer names the browser types.
  const std::string root = connection->initialize();
  const std::string chromium = channel_guid(connection->initializer(root), "chromium");
  if (chromium.empty()) throw PlaywrightError("Playwright driver offers no chromium browser type");
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Playwright> pw(new Playwright(connection));
  pw->chromium_ = BrowserType(connection, chromium);
  return pw;
}

Playwright::~Playwright() {
  // An exception leaving a destructor would end the program, so failures of stopping are dropped
  // here. Call stop() directly to see them.
  try {
    stop();
  } catch (...) {
  }
}

void Playwright::stop() {
  // The pointer is kept, so the destructor closes the connection once more after an explicit
  // stop(). Connection::close therefore has to bear being called twice.
  if (connection_) connection_->close();
}

std::exception_ptr close_all(BrowserContext& context, Browser& browser,
                             std::unique_ptr<Playwright>& pw) {
  std::exception_ptr failure;
  if (context) {
    try {
      context.close();
    } catch (...) {
      failure = std::current_exception();
    }
    // Emptied whether or not the close failed, so a repeated close_all skips it. Handles that are
    // empty from the start are skipped in the same way.
    context = {};
  }
  if (browser) {
    try {
      browser.close();
    } catch (...) {
      // Replaces a failure kept from the context: if both closes fail, the caller gets the
      // browser's.
      failure = std::current_exception();
    }
    browser = {};
  }
  if (pw) {
    pw->stop();
    pw.reset();
  }
  return failure;
}

}  // namespace gleanstack::browser::playwright
