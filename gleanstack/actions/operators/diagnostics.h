// Selector diagnosis and the DOM probes: read-only looks at the live page that report what a
// selector matches and which selectors match repeated structures.
#pragma once

#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// "selector_diagnose": runs the "selector_diagnose" template for the trimmed "selector" with
// "sample" (10), "attrs" ([]), "include_outer_html" (false), "include_text" (true),
// "visibility_metrics" (true), "trim_html" (400), "trim_text" (200) and "iframe_selector"
// (none). Answers the template's map ({"ok", "count", "samples", ...}), or
// {"ok": false, "count": 0, "samples": []} for a blank selector or an empty answer.
Json selector_diagnose(ExecContext& ctx, const Json& p);

// Selectors matching at least `min_count` (an integer or another number, truncated; 10)
// elements, most frequent first. Answers {"candidates", "total_patterns", "min_count"}.
Json find_repeated_nodes(ExecContext& ctx, const Json& min_count = 10);

// Selectors of elements holding both an image and a price, most frequent first.
// Answers {"candidates", "total_patterns"}.
Json find_ecom_product_nodes(ExecContext& ctx);

// One of the two probes by `pattern` (a text): "repeated" and "items" run find_repeated_nodes
// with `min_count`, "ecom_products" runs find_ecom_product_nodes, anything else is logged and
// runs "repeated". Answers the probe's map with "pattern" added last.
Json probe_dom(ExecContext& ctx, const Json& pattern = "repeated", const Json& min_count = 10);

// "selector_diagnose", "find_repeated_nodes", "find_ecom_product_nodes", "probe_dom"; the
// probes' handlers take the parameter map's entries as their named arguments (an entry the
// probe does not take is a TypeError).
extern const std::vector<ActionSpec> DIAGNOSTIC_SPECS;

}  // namespace gleanstack::actions
