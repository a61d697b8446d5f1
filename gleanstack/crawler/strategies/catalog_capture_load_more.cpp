// Load more through the page number of the address: XXXLutz's load-more link, and the history
// push of the next page's address for Venture Design and Vig Furniture.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "gleanstack/utils/script_library.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::crawler {

namespace catalog {
namespace {

// A whole number plus one, or 2 for anything else (numbers out of range included).
std::int64_t next_number(const std::string& text) {
  // Text that is no whole number makes to_int raise and falls through to 2. The largest 64-bit
  // value does too, since adding one would overflow. So "7" gives 8 and "abc" gives 2.
  try {
    const std::int64_t n = to_int(Json(text));
    if (n < std::numeric_limits<std::int64_t>::max()) return n + 1;
  } catch (const std::exception&) {
  }
  return 2;
}

}  // namespace

// Worked example with key "p": "/list?p=3&sort=a&p=9#top" is cut into "/list", the query and
// "top"; the second p is dropped, the first becomes 4, and the answer is "/list?p=4&sort=a#top".
std::optional<std::string> next_page_address(const std::string& url, const std::string& key) {
  try {
    // Serves purely as a check, its result being dropped. The pieces are cut by hand below, so
    // that path and fragment aren't rewritten by a split and rejoin.
    utils::urlsplit(url);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string before = url;
  std::string fragment;
  // The fragment must come off before the query is looked for, because a '?' after the '#' belongs
  // to the fragment.
  if (const auto hash = before.find('#'); hash != std::string::npos) {
    fragment = before.substr(hash + 1);
    before.resize(hash);
  }
  std::string query;
  if (const auto mark = before.find('?'); mark != std::string::npos) {
    query = before.substr(mark + 1);
    before.resize(mark);
  }

  // Fields in the order of their first appearance; only the first value of each is kept.
  utils::QueryPairs fields;
  for (auto& [name, value] : utils::parse_qsl(query)) {
    const bool seen = std::any_of(fields.begin(), fields.end(), [&name = name](const auto& field) {
      return field.first == name;
    });
    if (!seen) fields.emplace_back(std::move(name), std::move(value));
  }
  auto page = std::find_if(fields.begin(), fields.end(),
                           [&key](const auto& field) { return field.first == key; });
  if (page == fields.end()) {
    // An address without the field counts as page one, so the next is 2, added after the existing
    // fields.
    fields.emplace_back(key, "2");
  } else {
    page->second = std::to_string(next_number(page->second));
  }

  std::string next = before + "?" + utils::urlencode(fields);
  if (!fragment.empty()) next += "#" + fragment;
  return next;
}

std::string vig_fallback_address(const std::string& url) {
  if (url.find("p=") == std::string::npos) {
    return url + (url.find('?') != std::string::npos ? "&p=2" : "?p=2");
  }
  std::int64_t next = 2;
  // The leading [?&] keeps a field such as "shop=5" from being taken for p. With "?p=3&x=1&p=7"
  // the first match gives 4, and the replacement below writes 4 into both p fields.
  if (const auto first = Regex(R"([?&]p=(\d+))").search(url)) next = next_number(first->str(1));
  const std::string number = std::to_string(next);
  return Regex(R"(([?&]p=)\d+)").replace(url, [&number](const Regex::Match& m) {
    return m.str(1) + number;
  });
}

std::string venture_fallback_address(const std::string& url) {
  return url + (url.find('?') != std::string::npos ? "&page=2" : "?page=2");
}

}  // namespace catalog

namespace {

using catalog::browser_of;

enum class Site { kVenture, kVig };

// Pushes the next page's address into the history (Vig Furniture also scrolls to the bottom),
// then waits. False without an address or when a script or the wait fails.
bool push_next_address(actions::ExecContext& ctx, const Json& p, Site site) {
  require_map(p, "p");
  const bool vig = site == Site::kVig;
  // The two sites read different parameter names and defaults. A value that is no whole number
  // raises here, before the page is touched, and isn't turned into false.
  const std::int64_t wait =
      vig ? to_int(value_or(p, "wait_after_click", 3000)) : to_int(value_or(p, "wait_after", 2000));

  // The address comes from the live page on each call, so repeated calls move on from wherever the
  // last push left it.
  const Json url_value = value_or(catalog::light_snapshot(ctx), "url", nullptr);
  if (!truthy(url_value) || !url_value.is_string()) return false;
  const std::string& url = url_value.get_ref<const std::string&>();

  std::string next;
  if (auto address = catalog::next_page_address(url, vig ? "p" : "page")) {
    next = std::move(*address);
  } else {
    next = vig ? catalog::vig_fallback_address(url) : catalog::venture_fallback_address(url);
  }

  // Scripts are loaded ahead of the try: one that can't be loaded raises, whereas one that fails
  // in the browser makes the operation answer false.
  const std::string push_script = utils::load_js_with_params(
      "catalog_push_address", Json{{"address", single_quoted_script_text(next)}});
  const std::string bottom_script = vig ? utils::load_js("catalog_scroll_bottom") : "";
  try {
    browser_of(ctx).eval_js(push_script);
    if (vig) browser_of(ctx).eval_js(bottom_script);
    // Still inside the try, so a negative wait, which sleep_checked_ms refuses, also comes out as
    // false.
    catalog::sleep_checked_ms(wait);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool op_load_more_via_url_param_xxxlutz(actions::ExecContext& ctx, const Json& p) {
  require_map(p, "p");
  const std::int64_t wait = to_int(value_or(p, "wait_after_click", 3000));
  const std::string script = utils::load_js("catalog_load_more_xxxlutz");
  Json answer;
  try {
    answer = browser_of(ctx).eval_js(script);
  } catch (const std::exception&) {
    // A failed evaluation is treated as an empty answer, which click_answer turns into {"success":
    // false}; the operation then returns false without pausing.
    answer = nullptr;
  }
  if (!truthy(value_or(catalog::click_answer(answer), "success", nullptr))) return false;
  // Outside any try, unlike the pause in push_next_address: a negative wait raises ValueError to
  // the caller, after the click has been made.
  catalog::sleep_checked_ms(wait);
  return true;
}

bool op_load_more_via_url_param_venture(actions::ExecContext& ctx, const Json& p) {
  return push_next_address(ctx, p, Site::kVenture);
}

bool op_load_more_via_url_param_vig(actions::ExecContext& ctx, const Json& p) {
  return push_next_address(ctx, p, Site::kVig);
}

}  // namespace gleanstack::crawler
