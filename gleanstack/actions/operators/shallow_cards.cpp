/*
 * Extracts card records from the open list page with a single script evaluation and keeps them in
 * the context's scratchpad. The parameters are read first and turned into a program by
 * resolve_card_fields and build_card_program; the browser runs it and answers the items and the
 * selector that matched. The items then replace or extend the list under the chosen key, or a few
 * are returned as samples without storing. Only the stage after the program is built turns
 * exceptions into a result map.
 */
#include "gleanstack/actions/operators/shallow_cards.h"

#include <cstdint>
#include <optional>
#include <string>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::actions {
namespace {

constexpr const char* kName = "op_list_shallow";

// The requested field names: texts that are not blank, trimmed, in order. A text counts as
// the sequence of its characters and a map as the sequence of its keys.
std::vector<std::string> read_fields(const Json& p) {
  const Json value = value_or(p, "fields", Json::array());
  std::vector<std::string> names;
  for (const std::string& entry : iterate_texts(value)) {
    std::string name = strip(entry);
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Blank names alone lead to the same defaults as no names at all.
  if (names.empty()) names = {"title", "cover", "link"};
  return names;
}

// Any falsy value, an empty text included, means automatic card selection.
std::optional<std::string> read_item_selector(const Json& p) {
  const Json value = value_or(p, "item_selector", nullptr);
  if (!truthy(value)) return std::nullopt;
  return require_text(value, "item_selector");
}

// The count is passed in as a number because the items may already have been moved into the
// scratchpad.
Json stored_result(std::size_t count, const Json& as, const Json& matched) {
  return Json{{"ok", true}, {"extracted", count}, {"as", as}, {"matched_selector", matched}};
}

}  // namespace

Json op_list_shallow(ExecContext& ctx, const Json& p) {
  require_params(p);
  const std::vector<std::string> fields = read_fields(p);
  const std::optional<std::string> item_selector = read_item_selector(p);
  const std::int64_t item_limit = to_int(value_or(p, "item_limit", 50));
  const Json as = value_or(p, "as", "child_pages");
  // The scratchpad needs a text key, while the answer returns `as` in the form it was given.
  const std::string key = as.is_string() ? as.get<std::string>() : text_form(as);
  const bool append = truthy(value_or(p, "append", false));
  const bool verify_only = truthy(value_or(p, "verify_only", false));

  // Built outside the try block, so errors up to here reach the caller as exceptions.
  const std::string program =
      build_card_program(resolve_card_fields(fields), item_selector, item_limit);

  Json& pad = ctx.scratchpad();
  try {
    log_operator_start(kName, p);
    if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
    Json value = ctx.browser->eval_js(program);
    // An answer that is not a filled map counts as a page without cards: the call succeeds with 0
    // extracted.
    if (!truthy(value) || !value.is_object()) {
      value = Json{{"items", Json::array()}, {"matched_selector", nullptr}};
    }
    Json items = value_or(value, "items", nullptr);
    if (!truthy(items) || !items.is_array()) items = Json::array();
    const Json matched = value_or(value, "matched_selector", nullptr);
    const std::string counts =
        "extracted=" + std::to_string(items.size()) + " matched=" + text_form(matched);

    // Returns before any write to the scratchpad. `extracted` gives the full count while `samples`
    // holds at most the first five, so 12 items report 12 with 5 samples.
    if (verify_only) {
      logging::get_logger().info(std::string("[op_list_shallow] verify_only ") + counts);
      Json result = stored_result(items.size(), as, matched);
      Json samples = Json::array();
      for (std::size_t i = 0; i < items.size() && i < 5; ++i) samples.push_back(items[i]);
      result["samples"] = std::move(samples);
      result["verify_only"] = true;
      return result;
    }

    // Taken now, since both branches below move the items away.
    const std::size_t count = items.size();
    if (append) {
      const Json prev = value_or(pad, key, nullptr);
      Json combined = Json::array();
      if (truthy(prev)) {
        if (prev.is_array()) {
          combined = prev;
        } else {
          // A single value already under the key becomes the first element: one map plus two new
          // items gives a list of three.
          combined.push_back(prev);
        }
      }
      for (Json& item : items) combined.push_back(std::move(item));
      pad[key] = std::move(combined);
    } else {
      // Without append the old list is replaced, even when no items were found.
      pad[key] = std::move(items);
    }
    logging::get_logger().info(std::string("[op_list_shallow] ") + counts);
    return stored_result(count, as, matched);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    logging::get_logger().error("[op_list_shallow] failed: " + message);
    // Records gathered by earlier calls under the key stay; a key never set gets an empty list.
    if (!verify_only && pad.is_object() && !pad.contains(key)) pad[key] = Json::array();
    return Json{{"ok", false}, {"error", message}, {"extracted", 0}, {"as", as}};
  }
}

// Each parameter is optional because op_list_shallow supplies a fallback, such as 50 for the limit
// and "child_pages" for the key.
const std::vector<ActionSpec> SHALLOW_CARDS_SPECS{
    ActionSpec{kName,
               "CORE \u2013 Shallow list extraction (no detail visit).\n"
               "Use for product/article/video cards when list-page fields are enough.",
               Json{{"fields?", "list[str]"},
                    {"item_selector?", "str"},
                    {"item_limit?", "int"},
                    {"as?", "str"},
                    {"append?", "bool"},
                    {"verify_only?", "bool"}},
               op_list_shallow},
};

}  // namespace gleanstack::actions
