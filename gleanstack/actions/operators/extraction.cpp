/*
 * Reads item previews, item records and links from a list page through one shared page script.
 * Each operator fills a PageRequest from its parameters, read_page runs the script with it, and
 * the operator shapes the answer. Links are resolved against the browser's current address, while
 * host and substring filters apply just to op_extract_links. The full lists go to the scratchpad
 * under names the caller may choose, and the returned map carries counts and those names. The
 * scratchpad is written last, so a failure while reading or shaping leaves its earlier entries
 * alone.
 */
#include "gleanstack/actions/operators/extraction.h"

#include <string>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::actions {
namespace {

// Shared by the log calls and the spec table, so the logged name and the registered one cannot
// drift apart.
constexpr const char* kSelect = "op_select_items";
constexpr const char* kLinks = "op_extract_links";
constexpr const char* kItems = "op_extract_items";

// Selectors joined by "||": each piece trimmed, empty pieces dropped, repeats kept.
Json split_selectors(const std::string& text) {
  // For "a||b" the first pass takes "a" and sets start to 3; the second finds no bar, takes "b"
  // and sets start to 6, past the size of 4, which ends the loop. A single "|" does not split, so
  // a CSS test such as [lang|=en] survives. Blank text gives an empty list.
  Json out = Json::array();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto bar = text.find("||", start);
    if (bar == std::string::npos) bar = text.size();
    std::string piece = strip(std::string_view(text).substr(start, bar - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = bar + 2;
  }
  return out;
}

// The required "item_selector" as its list of selectors.
Json item_selectors_of(const Json& p) {
  if (!p.contains("item_selector")) throw KeyError("'item_selector'");
  const Json& value = p["item_selector"];
  // Null gets its own error before require_text sees it, distinct from the KeyError for a missing
  // key.
  if (value.is_null()) throw AttributeError("'NoneType' object has no attribute 'split'");
  return split_selectors(require_text(value, "item_selector"));
}

// Called for its type check; the result of text_or_none is dropped. The value stays Json so that a
// null can be passed on to the page script as null.
Json checked_text(const Json& p, const char* key, Json fallback) {
  Json value = value_or(p, key, std::move(fallback));
  text_or_none(value, key);
  return value;
}

// What the list program reads from the page; the link collector's template does the same work.
struct PageRequest {
  // Not owned: the callers pass string literals, which live as long as the program. The other
  // members have defaults, so an operator sets just what its mode needs.
  const char* mode;  // "links", "items" or "preview"
  Json selectors = Json::array();
  Json link_selector = nullptr;
  Json attr = "href";
  Json attrs = Json::array();
  Json text_selectors = Json::array();
  Json iframe_selector = nullptr;
  bool allow_root_fallback = true;
  Json max_items = nullptr;
};

// Sends the same set of keys in each mode, with unset members at their defaults, so a new member
// of PageRequest must also be copied here to reach the script.
Json read_page(const ExecContext& ctx, const PageRequest& request) {
  Json params = Json::object();
  params["item_selector"] = request.selectors;
  params["link_selector"] = request.link_selector;
  params["attr"] = request.attr;
  params["attrs"] = request.attrs;
  params["text_selectors"] = request.text_selectors;
  params["iframe_selector"] = request.iframe_selector;
  params["allow_root_fallback"] = request.allow_root_fallback;
  params["max_items"] = request.max_items;
  params["mode"] = request.mode;
  const std::string program = utils::load_js_with_params("collect_links", params);
  // op_extract_links has already passed get_base_url_and_host by now, which tolerates a missing
  // browser, so this is where such a call fails.
  if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
  return ctx.browser->eval_js(program);
}

// The number of samples of a preview: the length of its "samples" (0 when falsy).
std::size_t sample_count(const Json& samples) {
  // Follows Python's len(): entries for a list or map, characters rather than bytes for a text,
  // and a TypeError for a number or true.
  if (!truthy(samples)) return 0;
  if (samples.is_array() || samples.is_object()) return samples.size();
  if (samples.is_string()) return char_count(samples.get_ref<const std::string&>());
  throw TypeError("object of type '" + type_name(samples) + "' has no len()");
}

}  // namespace

Json op_select_items(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kSelect, p);

  PageRequest request{.mode = "preview"};
  request.selectors = item_selectors_of(p);
  request.iframe_selector = checked_text(p, "iframe_selector", nullptr);
  // Here the limit goes to the page with the request. The other two operators leave
  // request.max_items null and apply their limit to the answer.
  request.max_items = to_int(value_or(p, "max_items", 20));
  const Json as = value_or(p, "as", "selected_items");

  Json preview = read_page(ctx, request);
  // Any answer that is not a filled object is replaced, so the scratchpad entry has both keys even
  // then.
  if (!truthy(preview) || !preview.is_object()) {
    preview = Json{{"total", 0}, {"samples", Json::array()}};
  }
  const Json total = value_or(preview, "total", nullptr);
  Json result{{"total", truthy(total) ? total : Json(0)},
              {"samples", sample_count(value_or(preview, "samples", nullptr))},
              {"as", as}};
  // Moved only after result has read its counts from preview. The key is the text form of the
  // name, while the answer returns the name as given.
  ctx.scratchpad()[text_form(as)] = std::move(preview);
  return result;
}

Json op_extract_items(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kItems, p);

  PageRequest request{.mode = "items"};
  request.selectors = item_selectors_of(p);
  request.link_selector = checked_text(p, "link_selector", nullptr);
  request.attrs = Json(clean_text_list(value_or(p, "attrs", Json::array())));
  request.text_selectors = Json(clean_text_list(value_or(p, "text_selectors", Json::array())));
  request.iframe_selector = checked_text(p, "iframe_selector", nullptr);
  const Json max_items = value_or(p, "max_items", nullptr);
  request.allow_root_fallback = truthy(value_or(p, "allow_root_fallback", true));
  const Json as = value_or(p, "as", "items");
  const Json links_as = value_or(p, "links_as", "links");

  // answer_list lets the loop below treat a lone record or an empty answer as a list.
  const Json raw_items = answer_list(read_page(ctx, request));
  const std::string base_url = get_base_url_and_host(ctx).first;

  Json items = Json::array();
  Json links = Json::array();
  for (const Json& entry : raw_items) {
    if (!entry.is_object()) continue;
    const Json raw_link = value_or(entry, "link", nullptr);
    std::string link;
    if (truthy(raw_link) && raw_link.is_string()) {
      link = resolve_link(base_url, raw_link.get<std::string>()).value_or("");
    }
    // A record is kept even when its link is missing or does not resolve; its link is then empty
    // and is left out of links. Three records with one such link give count 3 and links 2.
    items.push_back(item_record(entry, link));
    if (!link.empty()) links.push_back(link);
    // Checked after the push, so a limit of 2 stops right after the second record. Entries skipped
    // as non-objects do not use up the limit.
    if (limit_reached(items.size(), max_items)) break;
  }

  // The sizes must be taken before the lists are moved into the scratchpad below.
  Json result{{"count", items.size()}, {"as", as}, {"links", links.size()}, {"links_as", links_as}};
  Json& pad = ctx.scratchpad();
  pad[text_form(as)] = std::move(items);
  pad[text_form(links_as)] = std::move(links);
  return result;
}

Json op_extract_links(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start(kLinks, p);

  PageRequest request{.mode = "links"};
  const Json list_selector = checked_text(p, "list_selector", nullptr);
  request.link_selector = checked_text(p, "link_selector", nullptr);
  request.attr = checked_text(p, "attr", "href");
  request.iframe_selector = checked_text(p, "iframe_selector", nullptr);
  const bool same_host_only = truthy(value_or(p, "same_host_only", true));
  const std::string host_mode = text_form(value_or(p, "host_mode", "registrable"));
  const Json require_substring = value_or(p, "require_substring", nullptr);
  const Json max_items = value_or(p, "max_items", nullptr);
  const bool dedupe = truthy(value_or(p, "dedupe", true));
  request.allow_root_fallback = truthy(value_or(p, "allow_root_fallback", true));
  const Json as = value_or(p, "as", "links");

  auto [req_list, req_regex] = parse_require_substring(require_substring);
  // Both parts are needed later: the address to resolve relative links, the host for the same-host
  // test.
  auto [base_url, base_host] = get_base_url_and_host(ctx);
  if (list_selector.is_string())
    request.selectors = split_selectors(list_selector.get<std::string>());

  // answer_list wraps a lone answer, link_texts drops blanks and non-texts, and accept_links then
  // resolves, filters and cuts the list. The limit therefore counts accepted links: with max_items
  // 10, rejected ones take no place.
  const std::vector<std::string> hrefs = link_texts(answer_list(read_page(ctx, request)));
  const Json urls = Json(accept_links(hrefs, LinkRules{.base_url = base_url,
                                                       .base_host = base_host,
                                                       .same_host_only = same_host_only,
                                                       .host_mode = host_mode,
                                                       .substrings = std::move(req_list),
                                                       .regex = std::move(req_regex),
                                                       .dedupe = dedupe,
                                                       .max_items = max_items}));
  // Copied, not moved, because the answer below still needs the size.
  ctx.scratchpad()[text_form(as)] = urls;
  return Json{{"count", urls.size()}, {"as", as}};
}

// The operators that throw without "item_selector" list it unmarked; for op_extract_links each key
// is optional.
const std::vector<ActionSpec> EXTRACTION_SPECS{
    ActionSpec{kSelect, "[LEGACY] List preview helper; prefer selector_diagnose + op_list_shallow.",
               Json{{"item_selector", "str"},
                    {"iframe_selector?", "str"},
                    {"max_items?", "int"},
                    {"as?", "str"}},
               op_select_items, /*expose_to_llm=*/false},
    ActionSpec{kLinks, "[LEGACY] Equivalent to op_collect_links(mode='links').",
               Json{{"list_selector?", "str"},
                    {"link_selector?", "str"},
                    {"attr?", "str"},
                    {"iframe_selector?", "str"},
                    {"same_host_only?", "bool"},
                    {"host_mode?", "str"},
                    {"require_substring?", "str"},
                    {"max_items?", "int"},
                    {"dedupe?", "bool"},
                    {"allow_root_fallback?", "bool"},
                    {"as?", "str"}},
               op_extract_links, /*expose_to_llm=*/false},
    ActionSpec{kItems, "[LEGACY] Equivalent to op_collect_links(mode='items').",
               Json{{"item_selector", "str"},
                    {"link_selector?", "str"},
                    {"attrs?", "list[str]"},
                    {"text_selectors?", "list[str]"},
                    {"iframe_selector?", "str"},
                    {"max_items?", "int"},
                    {"allow_root_fallback?", "bool"},
                    {"as?", "str"},
                    {"links_as?", "str"}},
               op_extract_items, /*expose_to_llm=*/false},
};

}  // namespace gleanstack::actions
