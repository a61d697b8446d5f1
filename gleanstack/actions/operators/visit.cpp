#include "gleanstack/actions/operators/visit.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::actions {
namespace {

constexpr const char* kVisitName = "op_visit_each";

std::string pad_key(const Json& key) {
  return key.is_string() ? key.get<std::string>() : text_form(key);
}

// The leading part of `list` up to `limit` with slice rules: a negative limit drops that many
// from the end.
Json leading(const Json& list, std::int64_t limit) {
  const auto size = static_cast<std::int64_t>(list.size());
  std::int64_t end = limit >= 0 ? std::min(limit, size) : std::max<std::int64_t>(size + limit, 0);
  Json out = Json::array();
  for (std::int64_t i = 0; i < end; ++i) out.push_back(list[static_cast<std::size_t>(i)]);
  return out;
}

// After an address that did not open, brings the browser to a blank page, so that the error
// page still on its way cannot take the next address's navigation with it. False when the
// browser no longer answers (or was never started).
bool recover_browser(browser::BrowserAdapter* browser) {
  if (browser == nullptr) return false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      browser->goto_url("about:blank", "load");
      return true;
    } catch (const std::exception&) {
      sleep_for(std::chrono::milliseconds(300));
    }
  }
  try {
    browser->eval_js("true");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Json op_visit_each(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kVisitName, p);
  const Json from = value_or(p, "from", "links");
  const std::string wait = require_text(value_or(p, "wait", "networkidle"), "wait");
  const Json limit = value_or(p, "limit", nullptr);
  const bool need_html = truthy(value_or(p, "need_html", true));
  const bool need_dom = truthy(value_or(p, "need_dom", false));

  Json urls = ctx.scratch_get(pad_key(from), Json::array());
  if (!truthy(urls)) urls = Json::array();
  if (!urls.is_array()) {
    throw TypeError("scratchpad[" + repr_form(from) + "] must be list, not " + type_name(urls));
  }
  const bool use_opener = ctx.fetcher != nullptr;
  if (truthy(limit)) urls = leading(urls, to_int(limit));

  const auto& log = logging::get_logger();
  Json pages = Json::array();
  std::int64_t failed = 0;
  for (const Json& entry : urls) {
    const std::string& url = require_text(entry, "url");
    if (!utils::is_web_url(url)) {
      log.warning("[op_visit_each] skipping an address that is not http(s): " + url);
      continue;
    }
    if (use_opener) log.info("[op_visit_each] Visiting " + url + " via DocumentOpener...");
    // One address that does not open costs only its own page; an interrupt ends the call.
    try {
      if (use_opener) {
        pages.push_back(ctx.fetcher->open(url, nullptr));
      } else {
        if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
        ctx.browser->goto_url(url, wait);
        pages.push_back(ctx.browser->get_tree_capture(
            {.html = need_html, .dom = need_dom, .screenshot = false}));
      }
    } catch (const std::exception& e) {
      // A browser that no longer answers (or was never started) fails the whole call.
      if (!use_opener && !recover_browser(ctx.browser.get())) throw;
      ++failed;
      log.error("[op_visit_each] Failed to visit " + url + ": " + e.what());
    }
  }

  const Json as = value_or(p, "as", "child_pages");
  const std::size_t visited = pages.size();
  ctx.scratchpad()[pad_key(as)] = std::move(pages);
  return Json{{"visited", visited}, {"as", as}, {"failed", failed}};
}

const std::vector<ActionSpec> VISIT_SPECS{
    ActionSpec{kVisitName,
               "HEAVY \u2013 Visit each URL and snapshot detail pages.\n"
               "Use only when detail-page data is required; pair with "
               "op_collect_links/op_filter_links.",
               Json{{"from?", "str"},
                    {"wait?", "str"},
                    {"limit?", "int"},
                    {"need_html?", "bool"},
                    {"need_dom?", "bool"},
                    {"as?", "str"}},
               op_visit_each},
    ActionSpec{"op_click_each",
               "HEAVY \u2013 Real clicks to open detail when no href is available (front-end "
               "routing).",
               Json{{"item_selector", "str"},
                    {"limit?", "int"},
                    {"pre_wait_ms?", "int"},
                    {"post_wait_ms?", "int"},
                    {"force_same_tab?", "bool"},
                    {"wait_target_selector?", "str"},
                    {"wait_url_change?", "bool"},
                    {"back_strategy?", "str"},
                    {"back_selector?", "str"},
                    {"retries_per_item?", "int"},
                    {"iframe_selector?", "str"},
                    {"click_via?", "str"},
                    {"as?", "str"}},
               [](ExecContext& ctx, const Json& p) { return op_click_each(ctx, p); }},
};

}  // namespace gleanstack::actions
