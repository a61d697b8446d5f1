/*
 * Gathers links or records from the open page through an in-page script, and narrows link lists
 * that are already on the scratchpad. Both operations read their parameters first, then take the
 * page's base address and host, and then put links through host, substring, duplicate and count
 * rules. The shape of the script's first entry, not the requested mode, decides whether the
 * collector handles plain links or records. Results go to the context's scratchpad, so by default
 * the filter reads the key "links" that the collector writes.
 */
#include "gleanstack/actions/operators/collect.h"

#include <string>
#include <unordered_set>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::actions {
namespace {

constexpr const char* kCollect = "op_collect_links";
constexpr const char* kFilter = "op_filter_links";
// Upper bound for the "samples" of a verify-only answer.
constexpr std::size_t kSamples = 5;

// The first truthy of "item_selector" and "list_selector", which must be a text; "a" without one.
std::string choose_item_selector(const Json& p) {
  // The order of the names is the precedence: with "item_selector" null and "list_selector"
  // "li.row" the answer is "li.row", but with both set the second one is not even checked.
  for (const char* name : {"item_selector", "list_selector"}) {
    const Json value = value_or(p, name, nullptr);
    if (truthy(value)) return require_text(value, name);
  }
  return "a";
}

// "links" or "items": any other mode is "auto", which means "items" when attributes or text
// selectors are asked for.
std::string resolve_mode(const Json& p, const std::vector<std::string>& attrs,
                         const std::vector<std::string>& text_selectors) {
  // A mode of none equals neither name and so takes the automatic path as well. An explicit
  // "links" wins over the other parameters: with attrs ["title"], "auto" gives "items" while
  // "links" stays "links".
  const std::optional<std::string> mode = text_or_none(value_or(p, "mode", "auto"), "mode");
  if (mode == "links" || mode == "items") return *mode;
  return attrs.empty() && text_selectors.empty() ? "links" : "items";
}

std::string host_mode_of(const Json& p) {
  return text_form(value_or(p, "host_mode", "registrable"));
}

// A list of 3 entries comes back whole, one of 12 is cut to its first 5.
Json first_entries(const Json& list) {
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < kSamples; ++i) out.push_back(list[i]);
  return out;
}

// Stores `entries` under `key`, after what is stored there already when `append`.
void store(Json& pad, const std::string& key, Json entries, bool append) {
  // Older entries keep their place in front. Duplicates are not looked for across the two lists:
  // ["a"] stored and ["a", "b"] appended gives ["a", "a", "b"], even with "dedupe" on, which
  // covers a single call.
  if (append) {
    Json combined = previous_list(pad, key);
    for (Json& entry : entries) combined.push_back(std::move(entry));
    entries = std::move(combined);
  }
  pad[key] = std::move(entries);
}

}  // namespace

Json op_collect_links(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kCollect, p);

  const std::string item_selector = choose_item_selector(p);
  const Json link_selector = value_or(p, "link_selector", nullptr);
  const Json attr = value_or(p, "attr", "href");
  // Called for its check alone. The result is dropped and the value goes to the script as it was
  // given.
  text_or_none(attr, "attr");
  const std::vector<std::string> attrs = clean_text_list(value_or(p, "attrs", Json::array()));
  const std::vector<std::string> text_selectors =
      clean_text_list(value_or(p, "text_selectors", Json::array()));
  const std::string mode = resolve_mode(p, attrs, text_selectors);
  const Json iframe_selector = value_or(p, "iframe_selector", nullptr);
  // The default follows the resolved mode, so this must come after resolve_mode: true for "links",
  // false for "items", unless the caller sets it.
  const bool same_host_only = truthy(value_or(p, "same_host_only", mode == "links"));
  const std::string host_mode = host_mode_of(p);
  const Json require_substring = value_or(p, "require_substring", nullptr);
  const Json max_items = value_or(p, "max_items", nullptr);
  const bool dedupe = truthy(value_or(p, "dedupe", true));
  const bool allow_root_fallback = truthy(value_or(p, "allow_root_fallback", true));
  const bool verify_only = truthy(value_or(p, "verify_only", false));
  const bool append = truthy(value_or(p, "append", false));

  auto [req_list, req_regex] = parse_require_substring(require_substring);
  // Taken before the script runs, so links are resolved against the address the page has at this
  // point.
  auto [base_url, base_host] = get_base_url_and_host(ctx);

  // The host, substring and duplicate rules are not handed to the script; they are applied below
  // to what it returns. "max_items" is used on both sides, because the final count depends on
  // those later filters.
  Json js_params = Json::object();
  js_params["item_selector"] = item_selector;
  js_params["link_selector"] = link_selector;
  js_params["attr"] = attr;
  js_params["attrs"] = Json(attrs);
  js_params["text_selectors"] = Json(text_selectors);
  js_params["iframe_selector"] = iframe_selector;
  js_params["allow_root_fallback"] = allow_root_fallback;
  js_params["max_items"] = max_items;
  js_params["mode"] = mode;
  const Json raw_items = answer_list(ctx.run_js_template("collect_links", js_params));

  // The substring list and the regex move into the rules here. Code further down must read them
  // from `rules`, as the record loop does, and not from req_list or req_regex.
  const LinkRules rules{.base_url = base_url,
                        .base_host = base_host,
                        .same_host_only = same_host_only,
                        .host_mode = host_mode,
                        .substrings = std::move(req_list),
                        .regex = std::move(req_regex),
                        .dedupe = dedupe,
                        .max_items = max_items};
  Json& pad = ctx.scratchpad();

  // Only the first entry is looked at. An empty answer does not come in here whatever the mode
  // was, and goes through the record path below with no entries.
  if (!raw_items.empty() && !raw_items[0].is_object()) {
    const Json urls = Json(accept_links(link_texts(raw_items), rules));
    const Json as = value_or(p, "as", "links");
    Json result{{"mode", "links"}, {"count", urls.size()}, {"as", as}};
    // The count covers all accepted links, the samples only the first few: 40 links answer a count
    // of 40 with 5 samples.
    if (verify_only) {
      result["samples"] = first_entries(urls);
      result["verify_only"] = true;
      return result;
    }
    // The result was built before this, so its count is that of the current call and not the
    // length of the combined list after an append.
    store(pad, text_form(as), urls, append);
    return result;
  }

  Json items = Json::array();
  Json links = Json::array();
  std::unordered_set<std::string> seen_links;
  for (const Json& entry : raw_items) {
    if (!entry.is_object()) continue;
    const Json raw_link = value_or(entry, "link", nullptr);
    // Stays empty when the entry has no link or the link cannot be resolved. Such an entry skips
    // the host and substring rules and the duplicate check, and is still kept as a record, but
    // adds nothing to `links`.
    std::string link;
    if (truthy(raw_link)) {
      // A link that is not a text cannot be resolved.
      if (raw_link.is_string()) {
        link = resolve_link(base_url, raw_link.get<std::string>()).value_or("");
      }
      if (!link.empty() &&
          !accept_url(link, base_host, same_host_only, host_mode, rules.substrings, rules.regex)) {
        continue;
      }
    }
    // Comes after the filter, so a rejected link is not remembered as seen. Accepted entries with
    // the links A, A and none leave two records and one link, since an entry without a link does
    // not count as a repeat.
    if (dedupe && !link.empty() && !seen_links.insert(link).second) continue;
    items.push_back(item_record(entry, link));
    if (!link.empty()) links.push_back(link);
    // Tested after the push, so the limit counts kept records and not the entries that were
    // skipped on the way.
    if (limit_reached(items.size(), max_items)) break;
  }

  const Json as = value_or(p, "as", "items");
  const Json links_as = value_or(p, "links_as", "links");
  // "count" and "links" are taken before the lists are moved to the scratchpad below. They may
  // differ, as records without a link count only in the first.
  Json result{{"mode", "items"},
              {"count", items.size()},
              {"as", as},
              {"links", links.size()},
              {"links_as", links_as}};
  if (verify_only) {
    result["samples"] = first_entries(items);
    result["verify_only"] = true;
    return result;
  }
  const std::string items_key = text_form(as);
  const std::string links_key = text_form(links_as);
  // Both stored lists are read before either is written. When "as" and "links_as" name the same
  // key, the links are written last and replace the records.
  if (append) {
    Json all_items = previous_list(pad, items_key);
    Json all_links = previous_list(pad, links_key);
    for (Json& item : items) all_items.push_back(std::move(item));
    for (Json& link : links) all_links.push_back(std::move(link));
    pad[items_key] = std::move(all_items);
    pad[links_key] = std::move(all_links);
  } else {
    pad[items_key] = std::move(items);
    pad[links_key] = std::move(links);
  }
  return result;
}

Json op_filter_links(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kFilter, p);

  const Json from = value_or(p, "from", "links");
  // As with "attr" above, only the check matters here; the key itself is formed from `from` later.
  text_or_none(from, "from");
  const bool same_host_only = truthy(value_or(p, "same_host_only", false));
  const std::string host_mode = host_mode_of(p);
  const Json require_substring = value_or(p, "require_substring", nullptr);
  const bool dedupe = truthy(value_or(p, "dedupe", true));
  const Json max_items = value_or(p, "max_items", nullptr);
  const Json as = value_or(p, "as", "filtered_links");

  const Json raw_links = answer_list(ctx.scratch_get(text_form(from)));
  auto [req_list, req_regex] = parse_require_substring(require_substring);
  auto [base_url, base_host] = get_base_url_and_host(ctx);

  // Only texts that are not blank go on: [" /a ", "", 7] leaves ["/a"]. A stored list of records
  // therefore filters down to nothing, with a count of 0.
  std::vector<std::string> candidates;
  for (const Json& entry : raw_links) {
    if (!entry.is_string()) continue;
    std::string link = strip(entry.get_ref<const std::string&>());
    if (!link.empty()) candidates.push_back(std::move(link));
  }
  const Json urls = Json(accept_links(candidates, LinkRules{.base_url = base_url,
                                                            .base_host = base_host,
                                                            .same_host_only = same_host_only,
                                                            .host_mode = host_mode,
                                                            .substrings = std::move(req_list),
                                                            .regex = std::move(req_regex),
                                                            .dedupe = dedupe,
                                                            .max_items = max_items}));
  // Replaces what is stored under the key, with no append. "as" may equal "from", because the
  // source list was copied out before.
  ctx.scratchpad()[text_form(as)] = urls;
  return Json{{"count", urls.size()}, {"as", as}};
}

// The parameter maps only describe; checks and defaults live in the handlers, so a new parameter
// has to be added in both places. The vector is filled during static initialisation, and static
// initialisers in other source files cannot count on it being ready.
const std::vector<ActionSpec> COLLECT_SPECS{
    ActionSpec{kCollect,
               "ADVANCED \u2013 Collect links (links mode) or structured items (items mode) from "
               "list pages.\n"
               "Prefer op_list_shallow first; use this when finer fields/filters are required.",
               Json{{"item_selector?", "str"},
                    {"list_selector?", "str"},
                    {"mode?", "str"},
                    {"link_selector?", "str"},
                    {"attr?", "str"},
                    {"attrs?", "list[str]"},
                    {"text_selectors?", "list[str]"},
                    {"iframe_selector?", "str"},
                    {"same_host_only?", "bool"},
                    {"host_mode?", "str"},
                    {"require_substring?", "str"},
                    {"max_items?", "int"},
                    {"dedupe?", "bool"},
                    {"allow_root_fallback?", "bool"},
                    {"as?", "str"},
                    {"links_as?", "str"},
                    {"verify_only?", "bool"},
                    {"append?", "bool"}},
               op_collect_links},
    ActionSpec{kFilter,
               "ADVANCED \u2013 Filter/dedupe/limit an existing link list (post-processing).",
               Json{{"from", "str"},
                    {"same_host_only?", "bool"},
                    {"host_mode?", "str"},
                    {"require_substring?", "str"},
                    {"dedupe?", "bool"},
                    {"max_items?", "int"},
                    {"as?", "str"}},
               op_filter_links},
};

}  // namespace gleanstack::actions
