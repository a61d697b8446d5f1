// Page-state summary, the in-page page counter and short log renderings.
#include <algorithm>
#include <string>

#include "gleanstack/actions/operators/pagination_steps.h"
#include "gleanstack/browser/page_height.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/script_library.h"

namespace gleanstack::actions::pagination {
namespace {

// The first truthy entry among `keys`, as an integer; 0 when none is.
std::int64_t first_count(const Json& snapshot, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority, and a count of 0 is passed over like a missing one.
  for (const char* key : keys) {
    const Json value = value_or(snapshot, key, nullptr);
    if (truthy(value)) return to_int(value);
  }
  return 0;
}

void write_page_index(const ExecContext& ctx, std::int64_t page) {
  // Failures are swallowed, so losing the counter does not turn a click that worked into an error.
  try {
    if (!ctx.browser) return;
    ctx.browser->eval_js("window.__op_paginate_page = " + std::to_string(page) + ";");
  } catch (const std::exception&) {
  }
}

}  // namespace

// Decodes JSON text only: a value that is already a map gives an empty map, as do broken JSON and
// a JSON list. Callers can therefore look up keys without checking the type.
Json decode_answer(const Json& raw) {
  const Json text = truthy(raw) ? raw : Json("{}");
  if (!text.is_string()) return Json::object();
  auto decoded = try_parse_json(text.get_ref<const std::string&>());
  if (!decoded || !decoded->is_object()) return Json::object();
  return std::move(*decoded);
}

Json get_snapshot(const ExecContext& ctx) {
  Json snapshot = Json::object();
  try {
    if (ctx.browser) {
      Json taken = ctx.browser->get_tree_capture({.html = false, .dom = false});
      if (truthy(taken)) snapshot = std::move(taken);
    }
  } catch (const std::exception&) {
    snapshot = Json::object();
  }
  // Stands outside the try, so a capture of the wrong type reaches the caller, whereas a failed
  // capture is treated as an empty snapshot.
  if (!snapshot.is_object()) {
    throw AttributeError("'" + type_name(snapshot) + "' object has no attribute 'get'");
  }
  // Scroll height stands in when neither node count is present, so "nodes" is then a length;
  // compare it only with a snapshot that used the same key.
  const std::int64_t nodes = first_count(snapshot, {"total_nodes", "nodes", "scrollHeight"});
  const Json url = value_or(snapshot, "url", nullptr);
  const std::int64_t height = browser::page_height(ctx.browser.get(), snapshot);
  Json summary = Json::object();
  summary["raw"] = snapshot;
  summary["nodes"] = nodes;
  summary["url"] = truthy(url) ? url : Json("");
  summary["scroll_height"] = height;
  return summary;
}

std::int64_t get_or_init_page_index(const ExecContext& ctx, std::int64_t default_page) {
  try {
    if (ctx.browser) {
      const Json answer =
          decode_answer(ctx.browser->eval_js(utils::load_js("paginate_page_index")));
      const Json page = value_or(answer, "page", nullptr);
      // Only a number of at least 1 is accepted. A stored 0 falls through to the default, which is
      // written back so that the next read finds it.
      if (page.is_number()) {
        const std::int64_t value = to_int(page);
        if (value >= 1) return value;
      }
    }
  } catch (const std::exception&) {
  }
  const std::int64_t page = std::max<std::int64_t>(default_page, 1);
  write_page_index(ctx, page);
  return page;
}

void set_page_index(const ExecContext& ctx, std::int64_t page) {
  write_page_index(ctx, std::max<std::int64_t>(page, 1));
}

std::string truncate_log_value(const Json& value, std::int64_t limit) {
  std::string text;
  try {
    text = json_text(value, /*ensure_ascii=*/false);
  } catch (const std::exception&) {
    text = text_form(value);
  }
  // The limit counts characters, not bytes, and excludes the dots: a limit of 5 turns "abcdefgh"
  // into "abcde...". A limit of zero or less leaves just the dots of any non-empty text.
  const std::size_t cap = limit > 0 ? static_cast<std::size_t>(limit) : 0;
  if (char_count(text) > cap) return cut_chars(text, cap) + "...";
  return text;
}

}  // namespace gleanstack::actions::pagination
