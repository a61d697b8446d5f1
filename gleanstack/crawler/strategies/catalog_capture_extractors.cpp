// The per-site list extractors: one in-page script per site, its records kept in the scratchpad.
#include <string>
#include <string_view>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/strategies/catalog_capture.h"
#include "gleanstack/crawler/strategies/catalog_capture_internal.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/script_library.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::crawler {
namespace {

using catalog::browser_of;

// Turns the listing page now in the browser into an array of item records. Each extractor writes
// the item limit into its site's script, evaluates it, reduces a failed or empty answer to an
// empty array, stores the result under save_as and returns it. Seven sites pass the script's
// records on unchanged through extract_cards, while Amazon and Douyin rebuild each card with a
// fixed set of fields and resolve its link against the page address. The C++ here neither scrolls
// nor clicks, so the crawls expand the page before calling in and merge the returned arrays
// afterwards.
std::string tag(std::string_view function) { return "[" + std::string(function) + "] "; }

// The site's list script with its item limit written in.
std::string list_script(const char* name, std::int64_t item_limit) {
  // The limit is only handed to the script; the extractors do not trim what comes back, and the
  // crawl loops apply their own limit when merging.
  return utils::load_js_with_params(name, Json{{"max_items", item_limit}});
}

// Runs the script; a failure is logged and counts as an empty answer.
Json evaluate(actions::ExecContext& ctx, std::string_view function, const std::string& script) {
  try {
    Json raw = browser_of(ctx).eval_js(script);
    // Null and other falsy answers become an empty array, but a truthy non-array passes through,
    // so each caller must still check the type.
    return truthy(raw) ? raw : Json::array();
  } catch (const std::exception& e) {
    logging::get_logger().error(tag(function) + "JS exec failed: " + e.what());
    return Json::array();
  }
}

// The body the seven card-list extractors share: the script's array is the item list.
Json extract_cards(actions::ExecContext& ctx, std::string_view function, std::string_view label,
                   const char* script_name, std::int64_t item_limit, const std::string& save_as) {
  const auto& log = logging::get_logger();
  log.info(tag(function) + "Extracting up to " + std::to_string(item_limit) + " " +
           std::string(label) + " items...");
  const std::string script = list_script(script_name, item_limit);
  Json items = evaluate(ctx, function, script);
  // A truthy answer of another type, such as a single object, is dropped here and counts as 0
  // items.
  if (!items.is_array()) items = Json::array();
  log.info(tag(function) + "extracted=" + std::to_string(items.size()));
  catalog::store(ctx, save_as, items);
  return items;
}

// The page's own address for resolving links; empty when the snapshot has none.
std::string page_address(actions::ExecContext& ctx) {
  const Json url = value_or(catalog::light_snapshot(ctx), "url", nullptr);
  // An address that is not a string counts as none; an exception from the snapshot itself goes on
  // to the caller.
  return truthy(url) && url.is_string() ? url.get<std::string>() : std::string();
}

// Truthy values keep their type, so a number 12 stays a number, while null, false, 0 and a missing
// key all become empty text.
Json text_or_empty(const Json& record, const char* key) {
  const Json value = value_or(record, key, nullptr);
  return truthy(value) ? value : Json("");
}

}  // namespace

// paged passes the same save_as for every page, so each call stores that page's records alone; the
// merged list is held by the crawl.
Json extract_jd_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                           const std::string& save_as) {
  return extract_cards(ctx, "extract_jd_list_items", "JD", "catalog_list_jd", item_limit, save_as);
}

Json extract_tb_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                           const std::string& save_as) {
  return extract_cards(ctx, "extract_tb_list_items", "TB", "catalog_list_tb", item_limit, save_as);
}

// expand_once calls this a single time and returns the array without merging, so duplicates in the
// script's answer stay in the result.
Json extract_xhs_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                            const std::string& save_as) {
  return extract_cards(ctx, "extract_xhs_list_items", "XHS", "catalog_list_xhs", item_limit,
                       save_as);
}

// scroll_and_more uses one key for the first extraction and another for later turns, then rewrites
// the first with the merged list.
Json extract_jysk_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                             const std::string& save_as) {
  return extract_cards(ctx, "extract_jysk_list_items", "JYSK", "catalog_list_jysk", item_limit,
                       save_as);
}

Json extract_xxxlutz_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                                const std::string& save_as) {
  return extract_cards(ctx, "extract_xxxlutz_list_items", "XXXLutz", "catalog_list_xxxlutz",
                       item_limit, save_as);
}

Json extract_vig_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                            const std::string& save_as) {
  return extract_cards(ctx, "extract_vig_list_items", "VigFurniture", "catalog_list_vig",
                       item_limit, save_as);
}

// venture passes up to three different keys, so the second extraction of a turn does not share a
// key with the first.
Json extract_venture_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                                const std::string& save_as) {
  return extract_cards(ctx, "extract_venture_list_items", "VentureDesign", "catalog_list_venture",
                       item_limit, save_as);
}

// Unlike the card-list extractors, this builds new records, so a field the script adds reaches the
// crawl only if it is copied below.
Json extract_amazon_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                               const std::string& save_as) {
  constexpr std::string_view kFunction = "extract_amazon_list_items";
  const auto& log = logging::get_logger();
  log.info(tag(kFunction) + "Extracting up to " + std::to_string(item_limit) + " Amazon items...");
  const std::string script = list_script("catalog_list_amazon", item_limit);
  Json raw = evaluate(ctx, kFunction, script);
  if (!raw.is_array()) raw = Json::array();

  std::string base;
  try {
    base = page_address(ctx);
  } catch (const std::exception&) {
    // Without a page address the cards are still kept, and their links are resolved against an
    // empty base.
    base.clear();
  }

  Json items = Json::array();
  for (const Json& card : raw) {
    // Entries that are not objects are skipped, so the result can be shorter than the script's
    // array.
    if (!card.is_object()) continue;
    const Json link_value = value_or(card, "link", nullptr);
    Json link = truthy(link_value) ? link_value : Json("");
    if (truthy(link)) {
      if (!link.is_string()) {
        // A truthy link that is no string, such as 5, abandons the extraction before anything is
        // stored, while 0 or null has already become empty text.
        throw TypeError("Cannot mix str and non-str arguments");
      }
      // Resolved here because amazon uses the link as the merge key for a card without an ASIN.
      link = utils::urljoin(base, link.get_ref<const std::string&>());
    }
    Json item = Json::object();
    // A missing ASIN becomes empty text, which key_part treats as unset; amazon then merges by
    // link and skips the card when that is empty too.
    item["asin"] = value_or(card, "asin", "");
    item["title"] = value_or(card, "title", "");
    item["link"] = std::move(link);
    item["cover"] = value_or(card, "cover", "");
    item["price"] = value_or(card, "price", "");
    item["rating"] = value_or(card, "rating", "");
    item["rating_count"] = value_or(card, "rating_count", "");
    item["badge"] = value_or(card, "badge", "");
    item["delivery"] = value_or(card, "delivery", "");
    item["coupon"] = value_or(card, "coupon", "");
    // Stored as a real boolean, so a missing or null flag reads as false.
    item["is_prime"] = truthy(value_or(card, "is_prime", nullptr));
    items.push_back(std::move(item));
  }

  log.info(tag(kFunction) + "extracted=" + std::to_string(items.size()));
  catalog::store(ctx, save_as, items);
  return items;
}

Json extract_dy_list_items(actions::ExecContext& ctx, std::int64_t item_limit,
                           const std::string& save_as) {
  constexpr std::string_view kFunction = "extract_dy_list_items";
  const auto& log = logging::get_logger();
  log.info(tag(kFunction) + "Extracting up to " + std::to_string(item_limit) + " DY items...");
  const std::string script = list_script("catalog_list_dy", item_limit);
  Json raw = evaluate(ctx, kFunction, script);
  if (!raw.is_array()) {
    log.warning(tag(kFunction) + "JS returned non-list, wrapping to list");
    // A lone object becomes a one-card list and is kept; a wrapped string is dropped by the object
    // check in the loop, leaving 0 items.
    raw = Json::array({std::move(raw)});
  }

  // Not guarded as in the Amazon extractor: a failed snapshot raises here, before anything is
  // stored.
  const std::string base = page_address(ctx);

  Json items = Json::array();
  for (const Json& card : raw) {
    if (!card.is_object()) continue;
    const Json rel = text_or_empty(card, "link");
    std::string link;
    // A link that is not a string is treated as absent and ends up as empty text, where the Amazon
    // extractor raises.
    if (rel.is_string() && !rel.get_ref<const std::string&>().empty()) {
      const std::string& relative = rel.get_ref<const std::string&>();
      try {
        link = utils::urljoin(base, relative);
      } catch (const std::exception&) {
        // A link that cannot be resolved is kept as the script gave it, so one bad link loses
        // neither its card nor the rest of the list.
        link = relative;
      }
    }
    Json item = Json::object();
    for (const char* key :
         {"title", "author", "likes", "cover", "publish_time", "duration", "content_type"}) {
      // Each listed key is written even when the card lacks it, so the records share one set of
      // fields.
      item[key] = text_or_empty(card, key);
    }
    item["link"] = link;
    item["rawText"] = text_or_empty(card, "rawText");
    items.push_back(std::move(item));
  }

  catalog::store(ctx, save_as, items);
  log.info(tag(kFunction) + "extracted=" + std::to_string(items.size()));
  return items;
}

}  // namespace gleanstack::crawler
