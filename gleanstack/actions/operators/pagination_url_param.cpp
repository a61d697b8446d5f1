// The URL-parameter strategy: navigates to the address of the next page.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::actions::pagination {
namespace {

// Order matters when the address is searched: the first of these names whose first value is a page
// number wins, so "?pn=7&p=2" gives 2.
const std::vector<std::string> kDefaultCandidates = {"page",   "p",         "pg",     "pn",
                                                     "pageNo", "pageIndex", "offset", "start"};

// Query fields in the order of their first occurrence, each with all its values.
using QueryMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Groups repeated fields: "a=1&b=2&a=3" becomes a with {1, 3}, then b with {2}. Blank values are
// kept, so rewriting the page field does not drop the others from the next address.
QueryMap decode_query(const std::string& query) {
  QueryMap fields;
  for (auto& pair : utils::parse_qsl(query, /*keep_blank_values=*/true)) {
    const std::string& name = pair.first;
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&name](const auto& field) { return field.first == name; });
    if (it == fields.end()) {
      // `name` refers into the pair, so it must not be read after this move.
      fields.emplace_back(std::move(pair.first), std::vector<std::string>{std::move(pair.second)});
    } else {
      it->second.push_back(std::move(pair.second));
    }
  }
  return fields;
}

// Writes one pair per value, which puts repeats together: the fields of "a=1&b=2&a=3" come back as
// "a=1&a=3&b=2".
std::string encode_query(const QueryMap& fields) {
  utils::QueryPairs pairs;
  for (const auto& [name, values] : fields) {
    for (const auto& value : values) pairs.emplace_back(name, value);
  }
  return utils::urlencode(pairs);
}

// Takes an array of names or one text split at '|': "p| pn ||" gives p and pn. A blank text or a
// value of another type selects the defaults.
std::vector<std::string> candidate_names(const Json& spec) {
  std::vector<std::string> names;
  if (spec.is_array()) {
    for (const Json& entry : spec) {
      std::string name = strip(truthy(entry) ? text_form(entry) : std::string());
      if (!name.empty()) names.push_back(std::move(name));
    }
    // An array is final even when nothing in it is usable; the empty list then matters to the
    // query rewrite below.
    return names;
  }
  if (spec.is_string() && !strip(spec.get_ref<const std::string&>()).empty()) {
    const std::string& text = spec.get_ref<const std::string&>();
    std::size_t start = 0;
    for (;;) {
      const std::size_t bar = text.find('|', start);
      std::string piece = strip(std::string_view(text).substr(
          start, bar == std::string::npos ? std::string::npos : bar - start));
      if (!piece.empty()) names.push_back(std::move(piece));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return names;
  }
  return kDefaultCandidates;
}

// The value as a page number of at least 1, else nothing.
std::optional<std::int64_t> page_number(const std::string& value) {
  // A text that does not convert is treated like one below 1, so the search moves on to the next
  // candidate instead of failing the call.
  try {
    const std::int64_t n = to_int(Json(value));
    if (n >= 1) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// `attempted` is true only once the navigation script has been tried; the refusals before that
// point answer false.
Json url_result(bool attempted, const std::string& reason, const std::string& diagnostic) {
  Json result = Json::object();
  result["strategy"] = "url_param";
  result["attempted"] = attempted;
  result["stopped_reason"] = reason;
  result["diagnostic"] = diagnostic;
  return result;
}

// The address the page is on: location.href, else the snapshot's, else url_before.
std::string current_address(const ExecContext& ctx, const std::string& url_before) {
  std::string current;
  try {
    if (ctx.browser) {
      const Json href = ctx.browser->eval_js("window.location.href");
      if (truthy(href)) current = text_form(href);
    }
  } catch (const std::exception&) {
  }
  if (!current.empty()) return current;
  // Reached when the script failed or answered nothing. Errors that get_snapshot raises itself are
  // not caught here.
  const Json url = get_snapshot(ctx)["url"];
  if (truthy(url)) return text_form(url);
  return url_before;
}

}  // namespace

Json do_url_param_paginate(const ExecContext& ctx, const Json& p, const std::string& url_before) {
  require_params(p);
  const auto& log = logging::get_logger();
  Json increment = value_or(p, "url_increment", 1);
  // Zero, null and other falsy steps count as 1, while a negative step is kept and pages
  // backwards.
  if (!truthy(increment)) increment = 1;
  const std::int64_t step = to_int(increment);
  const std::int64_t wait_ms = to_int(value_or(p, "wait_after_click", 2000));

  const std::string current = current_address(ctx, url_before);
  if (current.empty()) return url_result(false, "no_url", "无法获取当前 URL，URL 参数翻页未执行");

  std::optional<utils::UrlParts> parts;
  QueryMap query;
  try {
    parts = utils::urlparse(current);
    query = decode_query(parts->query);
  } catch (const std::exception& e) {
    log.warning(std::string("[_do_url_param_paginate] urlparse error: ") + e.what());
    // A failed parse is not final: a template can still build the next address from the page
    // number alone.
    parts.reset();
    query.clear();
  }

  const std::vector<std::string> candidates = candidate_names(value_or(p, "url_param", nullptr));
  std::optional<std::int64_t> found;
  if (parts) {
    for (const auto& name : candidates) {
      auto it = std::find_if(query.begin(), query.end(),
                             [&name](const auto& field) { return field.first == name; });
      if (it == query.end() || it->second.empty()) continue;
      // Only the first value of a field is tried, so "?page=abc&pn=4" passes over page and finds
      // 4.
      if ((found = page_number(it->second.front()))) break;
    }
  }

  // The in-page counter wins over the address: with a counter of 5 and "?page=2" the current page
  // is 5. The number found, or 1, only serves as the starting value.
  const std::int64_t current_page = get_or_init_page_index(ctx, found.value_or(1));
  std::int64_t next_page = 0;
  // The builtin reports a sum that does not fit 64 bits; a plain signed addition would be
  // undefined there.
  if (__builtin_add_overflow(current_page, step, &next_page)) {
    const std::string sum = std::to_string(current_page) + " + " + std::to_string(step);
    log.warning("[_do_url_param_paginate] page number out of range: page " + sum);
    return url_result(false, "page_overflow", "页码超出范围，无法计算下一页: page " + sum);
  }

  std::string new_url;
  const Json tmpl = value_or(p, "url_next_template", nullptr);
  // A template that is not a text or lacks the placeholder is ignored, and the query is rewritten
  // instead.
  if (tmpl.is_string() && tmpl.get_ref<const std::string&>().find("{page}") != std::string::npos) {
    // Every placeholder is filled: "/list/{page}?p={page}" with page 4 becomes "/list/4?p=4".
    new_url = replace_all(tmpl.get<std::string>(), "{page}", std::to_string(next_page));
  } else {
    if (!parts) return url_result(false, "url_parse_error", "URL 解析失败，无法构造下一页 URL");
    // The list is empty when `url_param` is an array of blank entries or a text such as "|". This
    // raises to the caller instead of giving a result map.
    if (candidates.empty()) throw IndexError("list index out of range");
    const std::string& field = candidates.front();
    const std::vector<std::string> value{std::to_string(next_page)};
    auto it = std::find_if(query.begin(), query.end(),
                           [&field](const auto& entry) { return entry.first == field; });
    if (it == query.end()) {
      query.emplace_back(field, value);
    } else {
      // An existing field keeps its place but loses its repeated values: "page=2&page=9&q=x"
      // becomes "page=3&q=x" for page 3.
      it->second = value;
    }
    utils::UrlParts rewritten = *parts;
    rewritten.query = encode_query(query);
    new_url = utils::urlunparse(rewritten);
  }

  log.info("[_do_url_param_paginate] current_url=" + current +
           ", page=" + std::to_string(current_page) + "\u2192" + std::to_string(next_page) +
           ", new_url=" + new_url);
  // Can happen when the counter lags behind the address, as with counter 2, step 1 and an address
  // already at page=3.
  if (new_url == current) {
    return url_result(false, "no_change", "新旧 URL 一致，未执行跳转（可能站点重写了 URL）");
  }

  // Only web addresses are opened: a template or a page address could name a script.
  const std::string target = utils::urljoin(current, new_url);
  // Tested after joining, because a template such as "/list/4" has no scheme until it takes one
  // from the current address.
  if (!utils::is_web_url(target)) {
    log.warning("[_do_url_param_paginate] not a web address, navigation skipped: " + target);
    return url_result(false, "not_web_url", "下一页 URL 不是 http(s) 网址，未执行跳转: " + target);
  }

  try {
    if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
    // JSON encoding quotes the address as a script string, so quotes or backslashes in it cannot
    // end the literal.
    ctx.browser->eval_js("window.location.assign(" + json_text(Json(target), true) + ");");
  } catch (const std::exception& e) {
    log.warning(std::string("[_do_url_param_paginate] location.assign failed: ") + e.what(),
                /*exc_info=*/true);
    return url_result(true, "assign_failed", std::string("location.assign 执行失败: ") + e.what());
  }
  // Runs only after the script call returned, so a failed navigation does not advance the counter.
  set_page_index(ctx, next_page);
  if (wait_ms > 0) sleep_for(std::chrono::milliseconds(wait_ms));
  // Success means that the script call did not raise; whether the new page has loaded or its
  // content differs is not checked here.
  return url_result(true, "success",
                    "URL 翻页已执行: page " + std::to_string(current_page) + "\u2192" +
                        std::to_string(next_page));
}

}  // namespace gleanstack::actions::pagination
