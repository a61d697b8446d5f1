// The link and item collector and the link list filter.
#pragma once

#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// 链接/条目收集算子: runs the in-page template "collect_links" on the open list page.
// "links" mode stores the item elements' links, resolved, filtered by host ("same_host_only",
// true in this mode; "host_mode" "registrable") and "require_substring", without repeats
// ("dedupe") and cut at "max_items", under "as" ("links"). "items" mode stores one record
// {"link", "attrs", "texts", "rawText"} per item under "as" ("items") and their links under
// "links_as" ("links"). "mode" "auto" is "items" when "attrs" or "text_selectors" are given.
// "append" adds to the stored lists; "verify_only" stores nothing and answers samples.
Json op_collect_links(ExecContext& ctx, const Json& p);

// 链接列表过滤算子: filters the link list stored under "from" ("links") without touching the
// page: trimmed, resolved against the page's address, filtered by host ("same_host_only",
// false here) and "require_substring", without repeats ("dedupe") and cut at "max_items";
// stores the result under "as" ("filtered_links"). Answers {"count", "as"}.
Json op_filter_links(ExecContext& ctx, const Json& p);

// The module's operation specs: "op_collect_links", "op_filter_links", both offered to the model.
extern const std::vector<ActionSpec> COLLECT_SPECS;

}  // namespace gleanstack::actions
