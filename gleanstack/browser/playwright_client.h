// A synchronous C++ client of the Playwright driver: it runs
// `node <playwright-core>/cli.js run-driver` and drives Chromium through the driver's objects
// (browser type, browser, context, page, frame, element handle), as Playwright's own
// non-JavaScript clients do. Option maps take snake_case keys and become the protocol's
// camelCase fields. Errors answered by the driver raise PlaywrightError with its message.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gleanstack/browser/playwright_client_connection.h"
#include "gleanstack/core/json.h"

namespace gleanstack::browser::playwright {

// "executable_path" -> "executablePath"; a key without "_" stays as it is.
std::string camel_case(std::string_view key);

// An option map converted for the protocol: camelCase keys, none values left out, the
// protocol's forms for "env", "extra_http_headers", "ignore_default_args", "viewport" none,
// "accept_downloads" and "http_credentials"; "timeout" moves into the call's metadata.
struct ProtocolOptions {
  Json params = Json::object();
  std::optional<double> timeout_ms;
};
// `options` must be a map or none (TypeError naming `name` otherwise).
ProtocolOptions protocol_options(const Json& options, std::string_view name = "options");

// Bytes of base64 text (the protocol's form of binary data).
std::string base64_decode(std::string_view text);

// A value serialized by the driver (numbers, texts, lists, maps, dates, ...) as plain data:
// undefined and null become none, NaN and the infinities floats, dates and URLs texts.
Json parse_serialized_value(const Json& value);

// A handle on one object of the driver; a default-constructed handle is none (false).
class RemoteObject {
 public:
  RemoteObject() = default;
  RemoteObject(std::shared_ptr<Connection> connection, std::string guid);

  const std::string& guid() const { return guid_; }
  explicit operator bool() const { return connection_ != nullptr; }
  bool operator==(const RemoteObject& other) const { return guid_ == other.guid_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 protected:
  Json call(const std::string& method, Json params = Json::object(),
            std::optional<double> timeout_ms = std::nullopt) const;
  const Json& initializer() const;
  // The default time-out of actions and navigation (none when it is 0).
  std::optional<double> action_timeout() const;
  Connection& conn() const;

 private:
  std::shared_ptr<Connection> connection_;
  std::string guid_;
};

class Frame;
class Page;
class BrowserContext;
class Browser;

// A DOM element held by the driver.
class ElementHandle : public RemoteObject {
 public:
  using RemoteObject::RemoteObject;
  // The frame of an iframe element; none for other elements or a document not ready.
  Frame content_frame() const;
  // Releases the handle in the page.
  void dispose() const;
};

// A selector bound to a frame, resolved when acted on (strict: one element must match).
class Locator {
 public:
  Locator(const Frame& frame, std::string selector);
  void click() const;
  // Waits for the element to be attached and answers its handle.
  ElementHandle element_handle(std::optional<double> timeout_ms = std::nullopt) const;
  const std::string& selector() const { return selector_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::string frame_guid_;
  std::string selector_;
};

class Frame : public RemoteObject {
 public:
  using RemoteObject::RemoteObject;

  std::string url() const;
  std::string name() const;
  Frame parent_frame() const;
  bool is_detached() const;

  // Navigates; `wait_until` is "load", "domcontentloaded", "networkidle" or "commit".
  void goto_url(const std::string& url, const std::optional<std::string>& wait_until = {}) const;
  std::string title() const;
  // The serialized HTML of the document.
  std::string content() const;
  // Clicks the first match; with `strict`, more than one match is an error.
  void click(const std::string& selector, bool strict = false) const;
  void fill(const std::string& selector, const std::string& value) const;
  void type(const std::string& selector, const std::string& text) const;
  // Evaluates `expression` (not called as a function); a promise is awaited.
  Json evaluate(const std::string& expression) const;
  // Waits for the selector in `state` (Playwright's default: visible); answers the element, or
  // none when the state needs none. `timeout_ms` none means the default time-out.
  ElementHandle wait_for_selector(const std::string& selector,
                                  std::optional<double> timeout_ms = std::nullopt,
                                  const std::optional<std::string>& state = {},
                                  bool strict = false) const;
  // Whether the first match is visible now (false without a match); no waiting.
  bool is_visible(const std::string& selector) const;
  Locator locator(const std::string& selector) const;
};

class Page : public RemoteObject {
 public:
  using RemoteObject::RemoteObject;

  Frame main_frame() const;
  // Every frame of the page: the main frame first, then the attached frames in order.
  std::vector<Frame> frames() const;
  // The first frame with this name, or none.
  Frame frame(const std::string& name) const;
  // The first frame with this address, or none.
  Frame frame_by_url(const std::string& url) const;
  BrowserContext context() const;
  bool is_closed() const;

  std::string url() const;
  void goto_url(const std::string& url, const std::optional<std::string>& wait_until = {}) const;
  std::string title() const;
  std::string content() const;
  // title() and content() with both requests sent before either reply is awaited; the
  // title's error comes first.
  std::pair<std::string, std::string> title_and_content() const;
  // PNG bytes of the viewport, or of the whole scrollable page.
  std::string screenshot(bool full_page = false) const;
  void click(const std::string& selector) const;
  void fill(const std::string& selector, const std::string& value) const;
  void type(const std::string& selector, const std::string& text) const;
  Json evaluate(const std::string& expression) const;
  ElementHandle wait_for_selector(const std::string& selector,
                                  std::optional<double> timeout_ms = std::nullopt) const;
  bool is_visible(const std::string& selector) const;
  Locator locator(const std::string& selector) const;
  void close() const;
};

class BrowserContext : public RemoteObject {
 public:
  using RemoteObject::RemoteObject;

  Page new_page() const;
  std::vector<Page> pages() const;
  // The browser the context belongs to, or none.
  Browser browser() const;
  // Adds cookie maps ("name", "value", "url" or "domain"/"path", ...) as they are.
  void add_cookies(const Json& cookies) const;
  // Every cookie of the context, as the driver reports them.
  Json cookies() const;
  // Removes every cookie of the context.
  void clear_cookies() const;
  // Closes every JavaScript dialog of the context's pages as it opens, as Playwright does when
  // no one listens (a "beforeunload" dialog is accepted, every other one dismissed), after
  // telling `on_dialog` its type and message and whether it is accepted.
  using DialogObserver =
      std::function<void(const std::string& type, const std::string& message, bool accepted)>;
  void close_dialogs(DialogObserver on_dialog) const;
  // Closes the context; a context that is already gone is not an error.
  void close() const;
};

class Browser : public RemoteObject {
 public:
  using RemoteObject::RemoteObject;

  // `options`: context options with snake_case keys ("user_agent", "viewport", ...).
  BrowserContext new_context(const Json& options = Json::object()) const;
  std::string version() const;
  // Closes the browser; a browser that is already gone is not an error.
  void close() const;
};

class BrowserType : public RemoteObject {
 public:
  using RemoteObject::RemoteObject;

  std::string name() const;
  // `options`: launch options with snake_case keys ("headless", "executable_path", "args",
  // ...); without an executable the options' chromium_executable is used.
  Browser launch(const Json& options = Json::object()) const;
  // A browser with a persistent profile folder; `options` holds launch and context options.
  BrowserContext launch_persistent_context(const std::string& user_data_dir,
                                           const Json& options = Json::object()) const;
};

// A running driver: start() launches and initializes it, stop() (or the destructor) ends and
// reaps it. Handles made from it fail with PlaywrightError once it is stopped.
class Playwright {
 public:
  static std::unique_ptr<Playwright> start(PlaywrightOptions options = {});
  ~Playwright();
  Playwright(const Playwright&) = delete;
  Playwright& operator=(const Playwright&) = delete;

  BrowserType chromium() const { return chromium_; }
  void stop();
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  explicit Playwright(std::shared_ptr<Connection> connection);

  std::shared_ptr<Connection> connection_;
  BrowserType chromium_;
};

// Closes the context, then the browser, then stops the driver, and empties all three, each even
// when an earlier close failed. Answers the last close's failure (null when none failed).
std::exception_ptr close_all(BrowserContext& context, Browser& browser,
                             std::unique_ptr<Playwright>& pw);

}  // namespace gleanstack::browser::playwright
