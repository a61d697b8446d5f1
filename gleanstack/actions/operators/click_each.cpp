// op_click_each: opens the detail view of each list item by a click inside the page.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/actions/operators/visit.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/script_library.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::actions {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "op_click_each";

// A text parameter that may be none: absent gives `fallback`; another kind is a TypeError.
std::optional<std::string> text_or_none(const Json& p, const char* key,
                                        std::optional<std::string> fallback = std::nullopt) {
  const auto it = p.find(key);
  if (it == p.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  return require_text(*it, key);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A text as a script literal; none as null.
std::string literal(const std::optional<std::string>& text) {
  return text ? quoted_text(*text, /*script_escapes=*/true) : std::string("null");
}

struct Params {
  std::optional<std::string> item_selector;
  std::optional<std::int64_t> limit;
  std::int64_t pre_wait_ms = 0;
  std::int64_t post_wait_ms = 0;
  bool force_same_tab = true;
  std::optional<std::string> wait_target_selector;
  bool wait_url_change = true;
  std::optional<std::string> back_strategy;
  std::optional<std::string> back_selector;
  std::int64_t retries_per_item = 2;
  std::optional<std::string> iframe_selector;
  std::optional<std::string> click_via;
  Json as = "child_pages";
};

// Reads the parameters in schema order; the first bad one raises.
Params read_params(const Json& p) {
  if (!p.contains("item_selector")) throw KeyError("'item_selector'");
  Params r;
  r.item_selector = text_or_none(p, "item_selector");
  if (const Json limit = value_or(p, "limit", nullptr); !limit.is_null()) {
    r.limit = int_arg(limit, "limit");
  }
  r.pre_wait_ms = to_int(value_or(p, "pre_wait_ms", 0));
  r.post_wait_ms = to_int(value_or(p, "post_wait_ms", 0));
  r.force_same_tab = truthy(value_or(p, "force_same_tab", true));
  r.wait_target_selector = text_or_none(p, "wait_target_selector");
  r.wait_url_change = truthy(value_or(p, "wait_url_change", true));
  r.back_strategy = text_or_none(p, "back_strategy", "history");
  r.back_selector = text_or_none(p, "back_selector");
  r.retries_per_item = to_int(value_or(p, "retries_per_item", 2));
  r.iframe_selector = text_or_none(p, "iframe_selector");
  r.click_via = text_or_none(p, "click_via", "js");
  const std::optional<std::string> as = text_or_none(p, "as", "child_pages");
  r.as = as ? Json(*as) : Json(nullptr);
  return r;
}

std::string program(const std::string& name, const Json& params) {
  return utils::load_js_with_params("click_each_" + name, params);
}

// One call: the page work on the context's browser with the call's parameters.
class ClickRun {
 public:
  ClickRun(browser::BrowserAdapter& b, const Params& p, const ClickEachOptions& o)
      : b_(b), p_(p), o_(o) {}

  Json run() {
    if (non_empty(p_.iframe_selector)) {
      try {
        b_.select_frame(Json(*p_.iframe_selector));
        in_frame_ = true;
      } catch (const std::exception&) {
        // The driver cannot switch frames: the work stays in the top-level document.
      }
    }
    root_url_ = page_address("");
    std::int64_t total = count_items();
    if (p_.limit) total = std::min(total, *p_.limit);

    Json pages = Json::array();
    const std::int64_t attempts = p_.retries_per_item > 0 ? p_.retries_per_item + 1 : 1;
    for (std::int64_t i = 0; i < total; ++i) {
      const std::string prev_url = page_address(root_url_);
      sleep_in_page(p_.pre_wait_ms);
      bool success = false;
      for (std::int64_t attempt = 0; attempt < attempts && !success; ++attempt) {
        const Json clicked = click_index(i);
        const bool click_failed =
            clicked.is_object() && truthy(value_or(clicked, "error", nullptr));
        if (!click_failed && wait_after_click(prev_url)) {
          success = true;
        } else {
          sleep_in_page(o_.retry_pause.count());
        }
      }
      if (!success) continue;
      pages.push_back(capture_detail());
      if (!go_back_to_list(root_url_)) reload_list();
    }
    return pages;
  }

 private:
  // Waits in the page; when a navigation takes the page away meanwhile, the rest of the wait
  // happens here.
  void sleep_in_page(std::int64_t ms) {
    if (ms <= 0) return;
    wait_in_page(b_, program("sleep", Json{{"ms", ms}}), ms);
  }

  std::int64_t count_items() {
    const Json n = b_.eval_js(program("count", Json{{"selector", literal(p_.item_selector)}}));
    return truthy(n) ? to_int(n) : 0;
  }

  // The click script's answer, decoded from the JSON text that the script hands back (whole,
  // even when the click loads another page).
  Json click_index(std::int64_t i) {
    std::optional<Json> reply = eval_navigating(
        b_, program("click", Json{{"selector", literal(p_.item_selector)},
                                  {"index", i},
                                  {"force", p_.force_same_tab ? "true" : "false"}}));
    // The click's navigation took the page away before the answer: it was clicked.
    if (!reply) return Json{{"ok", true}};
    Json answer = std::move(*reply);
    if (answer.is_string()) {
      if (auto decoded = try_parse_json(answer.get_ref<const std::string&>())) answer = *decoded;
    }
    return answer;
  }

  // The address of the document the scripts run in: the driver's snapshot address (or
  // `fallback` when it has none), or the selected frame's own address.
  std::string page_address(const std::string& fallback) {
    if (in_frame_) {
      const Json href = b_.eval_js("location.href");
      return href.is_string() ? href.get<std::string>() : fallback;
    }
    const TreeCapture capture = b_.get_tree_capture({.html = false, .dom = false});
    const Json url = value_or(capture, "url", nullptr);
    return url.is_null() ? fallback : text_form(url);
  }

  // The current address for the poll fallback; "" when it cannot be read.
  std::string current_address() {
    if (!in_frame_) return b_.current_url();
    const Json href = b_.eval_js("location.href");
    return href.is_string() ? href.get<std::string>() : std::string();
  }

  // Polls in the page until the address differs from (or, with `equal`, equals) `reference`.
  // A full navigation takes the polling page away with it; the watch then goes on from here
  // with the driver's current address until the same time-out.
  bool poll_address(const std::string& reference, bool equal) {
    const auto deadline = Clock::now() + o_.poll_timeout;
    bool arrived = false;
    try {
      arrived = truthy(b_.eval_js(
          program("wait_address", Json{{"reference", literal(reference)},
                                       {"mode", literal(std::string(equal ? "equal" : "change"))},
                                       {"interval_ms", o_.poll_interval.count()},
                                       {"timeout_ms", o_.poll_timeout.count()}})));
    } catch (const std::exception&) {
      arrived = watch_until(deadline, [&] {
        const std::string now = current_address();
        return !now.empty() && (now == reference) == equal;
      });
    }
    if (!arrived) return false;
    // The new document is read next: let it finish parsing first, with a wait of its own. The
    // poll may have run in the new document itself, started while it was still loading.
    watch_until(Clock::now() + o_.poll_timeout,
                [&] { return b_.eval_js("document.readyState") != "loading"; });
    return true;
  }

  // Checks `test` now and then at every poll interval until it holds (true) or the deadline
  // passes (false); a check that fails counts as not holding yet.
  template <class Test>
  bool watch_until(Clock::time_point deadline, Test test) {
    for (;;) {
      try {
        if (test()) return true;
      } catch (const std::exception&) {
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      sleep_for(std::min(left, o_.poll_interval));
    }
  }

  bool wait_after_click(const std::string& prev_url) {
    bool ok = false;
    if (non_empty(p_.wait_target_selector)) {
      try {
        if (b_.wait_for_selector(*p_.wait_target_selector, o_.target_timeout.count())) ok = true;
      } catch (const std::exception&) {
      }
    }
    if (p_.wait_url_change) {
      try {
        if (poll_address(prev_url, /*equal=*/false)) ok = true;
      } catch (const std::exception&) {
      }
    }
    if (p_.post_wait_ms != 0) sleep_in_page(p_.post_wait_ms);
    return ok;
  }

  bool go_back_to_list(const std::string& list_url) {
    if (p_.back_strategy == "selector" && non_empty(p_.back_selector)) {
      try {
        b_.click(*p_.back_selector);
        return true;
      } catch (const std::exception&) {
      }
    }
    eval_navigating(b_, program("history_back", Json::object()));
    return poll_address(list_url, /*equal=*/true);
  }

  void reload_list() {
    if (!utils::is_web_url(root_url_)) {
      logging::get_logger().warning(
          "[op_click_each] not reloading an address that is not http(s): " + root_url_);
      return;
    }
    eval_navigating(b_, program("reload", Json{{"url", literal(root_url_)}}));
    sleep_in_page(o_.reload_pause.count());
  }

  // The detail page's snapshot; in a selected frame its address, title and markup are the
  // frame's own.
  Json capture_detail() {
    TreeCapture capture = b_.get_tree_capture({.html = true, .dom = false, .screenshot = false});
    if (in_frame_) {
      Json page = b_.eval_js(program("frame_page", Json::object()));
      if (page.is_string())
        page = try_parse_json(page.get_ref<const std::string&>()).value_or(Json());
      if (page.is_object()) {
        for (const char* key : {"url", "title", "html"}) capture[key] = value_or(page, key, "");
      }
    }
    return capture;
  }

  browser::BrowserAdapter& b_;
  const Params& p_;
  const ClickEachOptions& o_;
  bool in_frame_ = false;
  std::string root_url_;
};

}  // namespace

Json op_click_each(ExecContext& ctx, const Json& p) { return op_click_each(ctx, p, {}); }

Json op_click_each(ExecContext& ctx, const Json& p, const ClickEachOptions& options) {
  require_params(p);
  log_operator_start(kName, p);
  const Params params = read_params(p);
  if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
  Json pages = ClickRun(*ctx.browser, params, options).run();
  const std::size_t visited = pages.size();
  const std::string key =
      params.as.is_string() ? params.as.get<std::string>() : text_form(params.as);
  ctx.scratchpad()[key] = std::move(pages);
  return Json{{"visited", visited}, {"as", params.as}};
}

}  // namespace gleanstack::actions
