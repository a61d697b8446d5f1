// Helpers shared by the step operators: the start line, address filters, the page's base,
// and the reading of parameters and page answers that several operators share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/browser/base.h"
#include "gleanstack/core/regex.h"

namespace gleanstack::actions {

// Logs "[<name>] start params=<params>" at info level; never fails.
void log_operator_start(std::string_view name, const Json& params);

// Reads a "require_substring" parameter: "a|b|c" (any of the parts) or "regex:<pattern>";
// none or an empty text means no restriction. A bad pattern raises RegexError.
std::pair<std::vector<std::string>, std::optional<Regex>> parse_require_substring(const Json& spec);

// The address of the page open in the context's browser and its host ("" and "" without one).
std::pair<std::string, std::string> get_base_url_and_host(const ExecContext& ctx);

// True when: same_host_only is false or the address's host matches base_host under host_mode
// ("exact": the same host; "registrable": the same registrable domain; "prefix": base_host or
// a subdomain of it; anything else counts as "registrable"), substrings is empty or the address
// holds one of them, and regex is absent or matches somewhere in it. An empty base_host
// accepts every host.
bool accept_url(const std::string& url, const std::string& base_host, bool same_host_only,
                const std::string& host_mode, const std::vector<std::string>& substrings,
                const std::optional<Regex>& regex);

// A parameter that takes a text or none: nullopt for none, TypeError naming `name` otherwise.
std::optional<std::string> text_or_none(const Json& value, std::string_view name);

// The texts a value yields when iterated as a list parameter: a list's text entries (others
// skipped), a map's keys, a text's characters, in order; none, numbers and booleans raise
// TypeError("'<type>' object is not iterable").
std::vector<std::string> iterate_texts(const Json& value);

// The cleaned entries of a list parameter such as "attrs": its truthy texts, trimmed, in order.
// A text counts as the sequence of its characters and a map as that of its keys; none, numbers
// and booleans raise TypeError.
std::vector<std::string> clean_text_list(const Json& value);

// A page's answer as a list: a falsy answer is empty, a list stays, any other value is the one
// entry of a list.
Json answer_list(const Json& answer);

// The link texts among candidates: a text trimmed, a map's "href" (or its "url" when "href" is
// falsy) trimmed when it is a text; empty results and every other entry are left out.
std::vector<std::string> link_texts(const Json& candidates);

// Resolves a link against the page's address (an absolute link, or any link against an empty
// base, stays as it is); nullopt when the result is not a usable address.
std::optional<std::string> resolve_link(const std::string& base_url, const std::string& link);

// Whether `count` entries reach a "max_items" value: never for a falsy value; otherwise the
// value is converted with to_int (ValueError or TypeError when it cannot be). A value below 1
// is reached by the first entry.
bool limit_reached(std::size_t count, const Json& max_items);

// How the link operators accept the links of one run.
struct LinkRules {
  std::string base_url;  // links are resolved against it
  std::string base_host;
  bool same_host_only = true;
  std::string host_mode = "registrable";
  std::vector<std::string> substrings;  // from parse_require_substring
  std::optional<Regex> regex;
  bool dedupe = true;        // drop an address already accepted (exact text)
  Json max_items = nullptr;  // stop once this many are accepted (falsy: no limit)
};

// Resolves each candidate in order, keeps the addresses that accept_url takes, drops repeats
// when rules.dedupe and stops at rules.max_items. A candidate that cannot be resolved is left out.
std::vector<std::string> accept_links(const std::vector<std::string>& candidates,
                                      const LinkRules& rules);

// An item record of the page's item entry: {"link": link, "attrs", "texts", "rawText"}, each of
// the last three the entry's value when truthy, else an empty map, map and text.
Json item_record(const Json& entry, const std::string& link);

// The value under `key` as a list to append to: a falsy or missing value is empty, a list
// stays, any other value is the one entry of a list.
Json previous_list(const Json& scratchpad, const std::string& key);

// Runs `script`, an in-page timer of `ms` milliseconds that the evaluation awaits, so the page
// keeps running its own scripts meanwhile. When a navigation replaces the page during the wait
// (a click just before may have started one) the evaluation fails with the page; if the
// browser still answers, the rest of the wait is spent here. A browser that no longer answers
// raises the wait's error.
void wait_in_page(browser::BrowserAdapter& browser, const std::string& script, std::int64_t ms);

// The answer of `script`, which may start a navigation (a click on a link, history.back(),
// location.assign(...)), or none when the navigation took the page away before the evaluation
// answered: the evaluation then fails with the page while the browser still answers. A browser
// that no longer answers raises the script's error.
std::optional<Json> eval_navigating(browser::BrowserAdapter& browser, const std::string& script);

}  // namespace gleanstack::actions
