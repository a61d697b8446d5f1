// The older list-page operators: item preview, item extractor and link extractor. All three
// are hidden from the model's tool list and run by name.
#pragma once

#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// 条目选择器预览（诊断用，不提取数据）: counts the elements that "item_selector" (required; several
// selectors joined by "||" add up their matches) matches in the page, or in the document of the
// frame "iframe_selector", and describes the first "max_items" (20) of them as {"index",
// "selector", "text_preview"}. Stores the preview {"total", "samples"} under "as"
// ("selected_items") and answers {"total", "samples": number of samples, "as"}.
Json op_select_items(ExecContext& ctx, const Json& p);

// 结构化条目提取（不做域名过滤）: reads one record {"link", "attrs", "texts", "rawText"} per item
// element of "item_selector" (required; "||" joins selectors): the "href" of its first
// "link_selector" (else "a[href]") element resolved against the page's address, the item's own
// "attrs", the first text under each of "text_selectors" and its whole text. With no item and a
// link selector, the link elements are the items ("allow_root_fallback", true). Stores the
// first "max_items" (all) records under "as" ("items") and their links under "links_as"
// ("links"); answers {"count", "as", "links", "links_as"}.
Json op_extract_items(ExecContext& ctx, const Json& p);

// 链接提取（仅返回 URL 列表）: reads the "attr" ("href") values of the links in the containers of
// "list_selector" ("||" joins selectors; none: the whole page), or of the "link_selector"
// elements in them, resolves them against the page's address, filters them by host
// ("same_host_only" true, "host_mode" "registrable") and "require_substring", drops repeats
// ("dedupe") and stores the first "max_items" (all) under "as" ("links"); answers {"count", "as"}.
Json op_extract_links(ExecContext& ctx, const Json& p);

// The module's operation specs: "op_select_items", "op_extract_links", "op_extract_items".
extern const std::vector<ActionSpec> EXTRACTION_SPECS;

}  // namespace gleanstack::actions
