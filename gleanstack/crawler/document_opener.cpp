/*
 * Opens a page in a freshly started browser and returns its snapshot, putting a login profile's
 * cookies and web storage in place on the way. open() closes a running driver, starts it again,
 * navigates and waits in settle(); for a "cookie_jar" profile whose cookies were not set
 * beforehand it then writes the login state and navigates a second time. snapshot() reads the page
 * open at that moment without moving it. The flag opened_ ties the calls together:
 * ensure_browser_started() sets it, is_browser_started() falls back on it, and close() does
 * nothing while it is false.
 */
#include "gleanstack/crawler/document_opener.h"

#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {
namespace {

// A script string literal of a text.
std::string text_literal(const std::string& text) {
  return quoted_text(text, /*script_escapes=*/true);
}

}  // namespace

// Lists and maps are built by recursion: for [1, [2, 3]] the inner list comes from a nested call
// and is joined in with ", ". Map keys go through the same quoting as text values.
std::string storage_literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return text_literal(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ", ";
        out += storage_literal(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += text_literal(it.key()) + ": " + storage_literal(it.value());
      }
      return out + "}";
    }
    default:
      return repr_form(value);
  }
}

DocumentOpener::DocumentOpener(std::shared_ptr<browser::BrowserAdapter> browser,
                               std::shared_ptr<browser::CookieVault> cookie_vault,
                               DocumentOpenerOptions options)
    : browser_(std::move(browser)),
      cookie_vault_(cookie_vault ? std::move(cookie_vault)
                                 : std::make_shared<browser::CookieVault>()),
      options_(options) {
  // The member is tested rather than the parameter, which was moved from in the initializer list
  // and is null by now.
  if (!browser_) throw ValueError("DocumentOpener needs a browser driver");
}

bool DocumentOpener::is_browser_started() {
  try {
    // The driver's answer wins over opened_, so a browser that reports itself stopped counts as
    // not started even though this opener started it.
    if (const std::optional<bool> running = browser_->is_running()) return *running;
    return opened_;
  } catch (const std::exception&) {
    return false;
  }
}

void DocumentOpener::ensure_browser_started() {
  if (is_browser_started()) {
    logging::get_logger().info("[DocumentOpener] 浏览器已启动，跳过启动步骤。");
    return;
  }
  logging::get_logger().info("[DocumentOpener] 浏览器未启动，正在启动...");
  try {
    browser_->start(std::nullopt);
    browser_->goto_url("about:blank", "load");
    opened_ = true;
    logging::get_logger().info("[DocumentOpener] 浏览器启动成功。");
  } catch (const std::exception& e) {
    logging::get_logger().error(std::string("[DocumentOpener] 浏览器启动失败: ") + e.what());
    throw;
  }
}

// Two waits in a row: the plain pause, then the human-check wait. A length given in the options
// wins over the flag: 500 sleeps 500 ms with or without wait_human_verification, 0 with the flag
// takes the opener's default (3000 ms unless changed), and a negative length skips the wait even
// with the flag set.
void DocumentOpener::settle(const CrawlOptions& options) {
  if (options.pause_after_open_ms > 0) {
    try {
      sleep_ms(static_cast<double>(options.pause_after_open_ms));
    } catch (const std::exception&) {
    }
  }
  std::int64_t human_wait = options.human_verification_wait_ms;
  if (human_wait == 0) {
    human_wait = options.wait_human_verification ? options_.human_verification_wait.count() : 0;
  }
  if (human_wait > 0) {
    try {
      sleep_ms(static_cast<double>(human_wait));
    } catch (const std::exception&) {
    }
  }
}

TreeCapture DocumentOpener::open(const std::string& url, std::shared_ptr<CrawlOptions> options) {
  if (!options) options = std::make_shared<CrawlOptions>();
  const CrawlOptions& opts = *options;

  if (is_browser_started()) {
    try {
      browser_->close();
    } catch (...) {  // a failed close must not stop the restart
    }
    // Needed for a driver that gives no answer from is_running(): with the flag still true,
    // is_browser_started() would say yes and the start below would be skipped.
    opened_ = false;
  }
  ensure_browser_started();

  const std::optional<LoginProfile>& profile = opts.profile;
  const bool cookie_jar = profile && profile->kind == "cookie_jar";

  // A driver that takes a cookie list before the first request gets it then.
  bool cookies_preset = false;
  // Only a non-empty list qualifies. Cookies in map form, or a list the driver refuses here, are
  // tried again after the first navigation.
  if (cookie_jar && browser_->capabilities().cookies_before_navigation &&
      profile->cookies.is_array() && !profile->cookies.empty()) {
    try {
      browser_->set_cookies(profile->cookies);
      cookies_preset = true;
    } catch (const std::exception&) {
    }
  }

  // A failure of this navigation reaches the caller, unlike one of the repeat navigation further
  // down.
  browser_->goto_url(url, opts.wait_for);
  settle(opts);

  if (cookie_jar && !cookies_preset) {
    bool injected = false;
    if (truthy(profile->cookies)) {
      try {
        browser_->set_cookies(profile->cookies);
        injected = true;
      } catch (const std::exception&) {
      }
    }
    const Json storage = truthy(profile->storage) ? profile->storage : Json::object();
    if (!storage.is_object()) {
      throw AttributeError("'" + type_name(storage) + "' object has no attribute 'get'");
    }
    const Json local_value = value_or(storage, "localStorage", nullptr);
    const Json session_value = value_or(storage, "sessionStorage", nullptr);
    const Json local = truthy(local_value) ? local_value : Json::object();
    const Json session = truthy(session_value) ? session_value : Json::object();
    // setItem writes into the storage of the current page's origin, so this has to follow the
    // first navigation. The first failing write ends the rest, session items included.
    if (truthy(local) || truthy(session)) {
      try {
        const auto write_all = [this](const Json& items, const char* kind) {
          if (!items.is_object()) {
            throw AttributeError("'" + type_name(items) + "' object has no attribute 'items'");
          }
          for (auto it = items.begin(); it != items.end(); ++it) {
            browser_->eval_js(std::string(kind) + ".setItem(" + text_literal(it.key()) + ", " +
                              storage_literal(it.value()) + ")");
          }
        };
        write_all(local, "localStorage");
        write_all(session, "sessionStorage");
      } catch (const std::exception&) {
      }
      // Set even after a failed write, because some items may already be stored and the page must
      // load again to see them.
      injected = true;
    }
    if (injected) {
      try {
        browser_->goto_url(url, opts.wait_for);
      } catch (const std::exception&) {
      }
      settle(opts);
    }
  }

  return snapshot(opts);
}

TreeCapture DocumentOpener::snapshot(const CrawlOptions& options) {
  return browser_->get_tree_capture(
      {.html = options.need_html, .dom = options.need_dom, .screenshot = options.need_screenshot});
}

void DocumentOpener::close() {
  if (!opened_) return;
  // Clears the flag when the scope ends, even if the driver's close() throws; the error still
  // reaches the caller, and a second close() returns at once.
  struct ClearFlag {
    bool& flag;
    ~ClearFlag() { flag = false; }
  } clear{opened_};
  browser_->close();
}

}  // namespace gleanstack::crawler
