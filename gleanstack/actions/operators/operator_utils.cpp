/*
 * Gives the operators their common groundwork: turning loosely typed JSON into texts, choosing
 * which links to keep, and running scripts on a page that may navigate away. For links,
 * accept_links resolves each candidate with resolve_link, tests it with accept_url, then drops
 * repeats and applies the limit. For waiting, wait_in_page builds on eval_navigating and sleeps
 * off the time that a lost page left over. The functions share no state, so whatever they need
 * arrives as arguments.
 */
#include "gleanstack/actions/operators/operator_utils.h"

#include <chrono>
#include <exception>
#include <unordered_set>

#include "gleanstack/core/interrupt.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::actions {

// The message is built inside the try as well, so parameters that fail to serialise cost the log
// line and not the operation.
void log_operator_start(std::string_view name, const Json& params) {
  try {
    logging::get_logger().info("[" + std::string(name) +
                               "] start params=" + json_text(params, /*ensure_ascii=*/false));
  } catch (const std::exception&) {
  }
}

// Fills at most one half of the pair. Array entries are taken literally: neither a "regex:" prefix
// nor a "|" has a meaning inside them.
std::pair<std::vector<std::string>, std::optional<Regex>> parse_require_substring(
    const Json& spec) {
  std::vector<std::string> parts;
  if (spec.is_null()) return {parts, std::nullopt};
  if (spec.is_array()) {
    for (const auto& item : spec) {
      std::string s = strip(text_form(item));
      if (!s.empty()) parts.push_back(std::move(s));
    }
    return {parts, std::nullopt};
  }
  const std::string text = strip(text_form(spec));
  if (text.empty()) return {parts, std::nullopt};
  if (text.starts_with("regex:")) {
    // Skips the six characters of "regex:". This test comes before the split, so a "|" inside the
    // expression keeps its regex meaning.
    return {parts, Regex(text.substr(6))};
  }
  std::size_t start = 0;
  // The "<=" lets blank or bar-ended text run one more pass with an empty piece, which is dropped:
  // "news||blog|" gives "news" and "blog".
  while (start <= text.size()) {
    auto bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    std::string piece = strip(std::string_view(text).substr(start, bar - start));
    if (!piece.empty()) parts.push_back(std::move(piece));
    start = bar + 1;
  }
  return {parts, std::nullopt};
}

std::pair<std::string, std::string> get_base_url_and_host(const ExecContext& ctx) {
  // The empty pair switches off two later steps: resolve_link returns links unchanged, and
  // accept_url skips its host test.
  if (!ctx.browser) return {"", ""};
  std::string url = ctx.browser->current_url();
  std::string host = utils::url_host(url);
  return {std::move(url), std::move(host)};
}

bool accept_url(const std::string& url, const std::string& base_host, bool same_host_only,
                const std::string& host_mode, const std::vector<std::string>& substrings,
                const std::optional<Regex>& regex) {
  if (same_host_only && !base_host.empty()) {
    const std::string host = utils::url_host(url);
    const std::string base = ascii_lower(base_host);
    bool same = false;
    if (host_mode == "exact") {
      same = host == base;
    } else if (host_mode == "prefix") {
      // The added dot keeps the match on a label boundary: base site.test accepts shop.site.test
      // but not mysite.test.
      same = host == base || host.ends_with("." + base);
    } else {
      // Any other mode, unknown ones included, lands here. The empty check turns away addresses
      // without a host before domains are compared.
      same = !host.empty() && utils::registrable_domain(host) == utils::registrable_domain(base);
    }
    if (!same) return false;
  }
  if (!substrings.empty()) {
    bool found = false;
    // The substrings are alternatives, so one hit is enough, and case matters. A regex, if also
    // given, must match as well.
    for (const auto& s : substrings) {
      if (url.find(s) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (regex && !regex->contains(url)) return false;
  return true;
}

std::optional<std::string> text_or_none(const Json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) raise_kind_error(name, "str or None", value);
  return value.get<std::string>();
}

// Follows Python iteration: a list gives its entries (non-texts dropped), a map its keys, and a
// text its single characters.
std::vector<std::string> iterate_texts(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const Json& entry : value) {
      if (entry.is_string()) out.push_back(entry.get<std::string>());
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) out.push_back(it.key());
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < text.size();) {
      std::string one;
      // next_code_point moves pos forward, which is why the for statement has no step of its own.
      // Whole code points are taken, so a multi-byte character stays in one piece.
      append_utf8(one, next_code_point(text, pos));
      out.push_back(std::move(one));
    }
  } else {
    throw TypeError("'" + type_name(value) + "' object is not iterable");
  }
  return out;
}

std::vector<std::string> clean_text_list(const Json& value) {
  std::vector<std::string> out;
  for (const std::string& entry : iterate_texts(value)) {
    if (!entry.empty()) out.push_back(strip(entry));
  }
  return out;
}

Json answer_list(const Json& answer) {
  if (!truthy(answer)) return Json::array();
  if (answer.is_array()) return answer;
  return Json::array({answer});
}

std::vector<std::string> link_texts(const Json& candidates) {
  std::vector<std::string> out;
  auto keep = [&out](const Json& value) {
    if (!value.is_string()) return;
    std::string text = strip(value.get_ref<const std::string&>());
    if (!text.empty()) out.push_back(std::move(text));
  };
  for (const Json& entry : candidates) {
    if (entry.is_string()) {
      keep(entry);
    } else if (entry.is_object()) {
      const Json href = value_or(entry, "href", nullptr);
      // "url" is consulted when "href" is falsy. A truthy "href" that is not text yields nothing,
      // without falling back.
      keep(truthy(href) ? href : value_or(entry, "url", nullptr));
    }
  }
  return out;
}

std::optional<std::string> resolve_link(const std::string& base_url, const std::string& link) {
  if (base_url.empty()) return link;
  try {
    // An address whose host part cannot be read (an unclosed "[") does not resolve.
    (void)utils::urlsplit(link);
    std::string resolved = utils::urljoin(base_url, link);
    (void)utils::urlsplit(resolved);
    return resolved;
  } catch (const std::exception&) {
    // Reported as nullopt instead of thrown, so accept_links can skip one bad link and keep the
    // rest.
    return std::nullopt;
  }
}

bool limit_reached(std::size_t count, const Json& max_items) {
  // Null and 0 both mean no limit. Callers ask after adding an entry, so a limit of 3 turns true
  // with the third.
  if (!truthy(max_items)) return false;
  return static_cast<std::int64_t>(count) >= to_int(max_items);
}

std::vector<std::string> accept_links(const std::vector<std::string>& candidates,
                                      const LinkRules& rules) {
  std::vector<std::string> urls;
  std::unordered_set<std::string> seen;
  for (const std::string& candidate : candidates) {
    std::optional<std::string> url = resolve_link(rules.base_url, candidate);
    if (!url) continue;
    if (!accept_url(*url, rules.base_host, rules.same_host_only, rules.host_mode, rules.substrings,
                    rules.regex)) {
      continue;
    }
    // Compares resolved addresses, so a relative and an absolute form of the same link count as
    // one. The insert copies the text and must come before the move below.
    if (rules.dedupe && !seen.insert(*url).second) continue;
    urls.push_back(std::move(*url));
    if (limit_reached(urls.size(), rules.max_items)) break;
  }
  return urls;
}

// The caller's resolved link replaces the raw one, and falsy parts get empty defaults, so each
// record has the same four keys.
Json item_record(const Json& entry, const std::string& link) {
  auto or_default = [&entry](const char* key, Json fallback) {
    Json value = value_or(entry, key, nullptr);
    return truthy(value) ? value : fallback;
  };
  return Json{{"link", link},
              {"attrs", or_default("attrs", Json::object())},
              {"texts", or_default("texts", Json::object())},
              {"rawText", or_default("rawText", "")}};
}

Json previous_list(const Json& scratchpad, const std::string& key) {
  return answer_list(value_or(scratchpad, key, nullptr));
}

std::optional<Json> eval_navigating(browser::BrowserAdapter& browser, const std::string& script) {
  // Keeps the script's own error, so that it, and not the error of a later probe, is thrown if the
  // browser stays silent.
  std::exception_ptr failed;
  try {
    return browser.eval_js(script);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  // A page that is just being replaced may not answer at once: the browser is asked a few times.
  for (int attempt = 0;; ++attempt) {
    // A probe that answers means the browser is alive, so the lost script is reported as nullopt.
    // Up to three probes run, with 100 ms between them.
    try {
      browser.eval_js("true");
      return std::nullopt;
    } catch (const std::exception&) {
      if (attempt == 2) std::rethrow_exception(failed);  // the browser is gone, not the page
    }
    sleep_for(std::chrono::milliseconds(100));
  }
}

void wait_in_page(browser::BrowserAdapter& browser, const std::string& script, std::int64_t ms) {
  const auto start = std::chrono::steady_clock::now();
  // Tests whether an answer came back, not its value, so a script that returns false still counts
  // as a finished wait.
  if (eval_navigating(browser, script)) return;
  const auto left =
      std::chrono::milliseconds(ms) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start);
  // Sleeps just the rest: if the page went away 300 ms into an 800 ms wait, about 500 ms remain,
  // less the time spent probing.
  if (left.count() > 0) sleep_for(left);
}

}  // namespace gleanstack::actions
