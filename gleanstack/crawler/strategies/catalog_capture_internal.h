// Pieces of the site list toolkit shared by its sources (not installed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/browser/base.h"
#include "gleanstack/core/json.h"
#include "gleanstack/crawler/context.h"

namespace gleanstack::crawler::catalog {

// The context's driver; RuntimeError when it has none.
browser::BrowserAdapter& browser_of(const actions::ExecContext& ctx);

// Stores `value` in the context's scratchpad under `key`; AttributeError without a scratchpad.
void store(const actions::ExecContext& ctx, const std::string& key, const Json& value);

// A click script's answer as a map. The scripts answer the JSON text of their map, which the
// evaluation's own reply carries whole, so a click that loads another page still counts; a map
// is taken as it is. An empty answer is {"success": false}; an answer that is no map (or no
// JSON text of one) raises AttributeError.
Json click_answer(const Json& answer);

// Sleeps `ms` milliseconds; a negative length raises ValueError. Every pause of the toolkit
// goes through here.
void sleep_checked_ms(std::int64_t ms);

// While it lives, notes the length of every pause that sleep_checked_ms makes, on any thread,
// in the order they begin. One at a time.
class PauseLog {
 public:
  PauseLog();
  ~PauseLog();
  PauseLog(const PauseLog&) = delete;
  PauseLog& operator=(const PauseLog&) = delete;

  // The lengths in milliseconds noted so far.
  std::vector<std::int64_t> lengths() const;

 private:
  friend void sleep_checked_ms(std::int64_t ms);
  std::vector<std::int64_t> lengths_;
};

// A snapshot without markup and DOM, as a map (an empty answer counts as an empty map); a
// snapshot of another kind raises AttributeError.
Json light_snapshot(const actions::ExecContext& ctx);

// The address with the query field `key` set to its first value plus one (2 when absent or not
// a whole number), every other field reduced to its first value and fields without a value
// dropped; path and fragment stay as written. Nothing when the address cannot be split.
std::optional<std::string> next_page_address(const std::string& url, const std::string& key);

// Vig Furniture's address when it cannot be split: every "p=<digits>" field rewritten to the
// first one's number plus one, else "p=2" appended.
std::string vig_fallback_address(const std::string& url);

// Venture Design's address when it cannot be split: "page=2" appended.
std::string venture_fallback_address(const std::string& url);

// What the run frame hands to a site's crawl.
struct CrawlRun {
  std::string prefix;  // "[<class name>] ", the start of every log line
  std::int64_t page_limit;
  std::int64_t item_limit;
  const CrawlerContext& ctx;
  actions::ExecContext& exec_ctx;
  double wait_scale;

  // A site pause of `ms` milliseconds as this run makes it.
  std::int64_t wait(std::int64_t ms) const;
};

// What a site's crawl hands back for the result.
struct Collected {
  Json pages = Json::array();
  Json plan = Json::object();
  Json report = Json::object();
  Json extras = Json::object();
};

}  // namespace gleanstack::crawler::catalog
