/*
 * Probes the open page to help choose selectors: one operation examines a given selector, the
 * others look for node patterns that could be list items. Each probe checks its parameters, runs
 * an in-page script template through the context and turns an unusable answer into an empty result
 * of the usual shape. probe_dom is a front that picks one of the two pattern probes by name and
 * adds that name to the answer. Results are only returned, not stored on the scratchpad.
 */
#include "gleanstack/actions/operators/diagnostics.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "gleanstack/actions/operators/operator_utils.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::actions {
namespace {

// Used both for a blank selector and for an unusable script answer, so a caller cannot tell the
// two apart from the result.
Json fallback_answer() { return Json{{"ok", false}, {"count", 0}, {"samples", Json::array()}}; }

// The truthy entries of an "attrs" value as texts: a list's elements, a text's characters or a
// map's keys; anything else cannot be iterated.
Json attribute_names(const Json& value) {
  Json names = Json::array();
  // Falsy entries vanish without an error: ["href", null] gives ["href"].
  auto keep = [&](const Json& entry) {
    if (truthy(entry)) names.push_back(text_form(entry));
  };
  if (value.is_array()) {
    for (const Json& entry : value) keep(entry);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) keep(Json(it.key()));
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // next_code_point moves `pos` forward, which is why the loop header has no increment. Going by
    // code points keeps multi-byte characters whole; "href" given as a plain text becomes ["h",
    // "r", "e", "f"], not one name.
    for (std::size_t pos = 0; pos < text.size();) {
      std::string one;
      append_utf8(one, next_code_point(text, pos));
      keep(Json(one));
    }
  } else {
    // Numbers, booleans and null end up here.
    throw TypeError("'" + type_name(value) + "' object is not iterable");
  }
  return names;
}

// A template answer that is a non-empty list, else the empty list.
Json candidate_list(const Json& answer) {
  // An answer of another kind, such as an object, counts as no candidates, so the callers can take
  // size() as the number of patterns.
  return truthy(answer) && answer.is_array() ? answer : Json::array();
}

// Refuses parameter map entries that the probe `name` does not take.
const Json& keyword_arguments(const char* name, const Json& p,
                              std::initializer_list<std::string_view> accepted) {
  require_params(p);
  for (auto it = p.begin(); it != p.end(); ++it) {
    // With an empty accepted list this stays false, so the first key of a non-empty map raises,
    // while an empty map passes.
    bool known = false;
    for (std::string_view key : accepted) known = known || it.key() == key;
    if (!known) {
      throw TypeError(std::string(name) + "() got an unexpected keyword argument '" + it.key() +
                      "'");
    }
  }
  // This is the caller's own object and not a copy, so the returned reference is good only as long
  // as `p` lives.
  return p;
}

}  // namespace

Json selector_diagnose(ExecContext& ctx, const Json& p) {
  require_params(p);
  log_operator_start("selector_diagnose", p);
  const std::string selector = strip(require_text(value_or(p, "selector", ""), "selector"));
  // Checked after the trimming, so a selector of blanks is answered here without running a script.
  if (selector.empty()) return fallback_answer();

  // Values are converted before the script sees them: whole numbers, booleans and a list of texts.
  // Only "iframe_selector" is passed on as it came. A value that cannot be converted raises before
  // the page is touched.
  Json params = Json::object();
  params["selector"] = selector;
  params["sample"] = to_int(value_or(p, "sample", 10));
  params["attrs"] = attribute_names(value_or(p, "attrs", Json::array()));
  params["include_outer_html"] = truthy(value_or(p, "include_outer_html", false));
  params["include_text"] = truthy(value_or(p, "include_text", true));
  params["visibility_metrics"] = truthy(value_or(p, "visibility_metrics", true));
  params["trim_html"] = to_int(value_or(p, "trim_html", 400));
  params["trim_text"] = to_int(value_or(p, "trim_text", 200));
  params["iframe_selector"] = value_or(p, "iframe_selector", nullptr);

  Json answer = ctx.run_js_template("selector_diagnose", params);
  // Covers only an answer that is empty or not an object. An exception from the script call is not
  // caught and reaches the caller.
  if (!truthy(answer) || !answer.is_object()) return fallback_answer();
  return answer;
}

Json find_repeated_nodes(ExecContext& ctx, const Json& min_count) {
  const std::int64_t n = int_arg(min_count, "min_count");
  log_operator_start("find_repeated_nodes", Json{{"min_count", n}});
  Json candidates =
      candidate_list(ctx.run_js_template("probe_repeated_nodes", Json{{"min_count", n}}));
  // Must be read before the list is moved into the result below; afterwards `candidates` no longer
  // holds the entries.
  const std::size_t total = candidates.size();
  logging::get_logger().info("[find_repeated_nodes] found " + std::to_string(total) +
                             " patterns (min_count=" + std::to_string(n) + ")");
  return Json{{"candidates", std::move(candidates)}, {"total_patterns", total}, {"min_count", n}};
}

Json find_ecom_product_nodes(ExecContext& ctx) {
  log_operator_start("find_ecom_product_nodes", Json::object());
  Json candidates = candidate_list(ctx.run_js_template("probe_ecom_products", Json::object()));
  // Taken ahead of the move for the same reason as in find_repeated_nodes.
  const std::size_t total = candidates.size();
  logging::get_logger().info("[find_ecom_product_nodes] found " + std::to_string(total) +
                             " product patterns");
  return Json{{"candidates", std::move(candidates)}, {"total_patterns", total}};
}

Json probe_dom(ExecContext& ctx, const Json& pattern, const Json& min_count) {
  const std::string& name = require_text(pattern, "pattern");
  // Checked for each pattern, so a bad count raises even for "ecom_products", whose probe takes no
  // count.
  const std::int64_t n = int_arg(min_count, "min_count");
  log_operator_start("probe_dom", Json{{"pattern", name}, {"min_count", n}});
  Json result;
  std::string reported = name;
  // "items" runs the same probe as "repeated" but is reported under its own name. An unknown name
  // such as "cards" runs it too and is reported as "repeated", so the answer names the probe that
  // really ran.
  if (name == "repeated" || name == "items") {
    result = find_repeated_nodes(ctx, n);
  } else if (name == "ecom_products") {
    result = find_ecom_product_nodes(ctx);
  } else {
    logging::get_logger().warning("[probe_dom] unknown pattern '" + name +
                                  "', fallback to 'repeated'");
    result = find_repeated_nodes(ctx, n);
    reported = "repeated";
  }
  // Added last, to the object the chosen probe returned, next to its "candidates" and
  // "total_patterns".
  result["pattern"] = reported;
  return result;
}

// selector_diagnose already has the handler's signature. The other probes take separate values, so
// small lambdas refuse unknown keys, fill in the defaults and then call them.
const std::vector<ActionSpec> DIAGNOSTIC_SPECS{
    ActionSpec{"selector_diagnose",
               "CORE \u2013 Validate a CSS selector and return samples.\n"
               "Use this to confirm item/next/load-more selectors before real extraction.",
               Json{{"selector", "str"},
                    {"sample?", "int"},
                    {"attrs?", "list[str]"},
                    {"include_outer_html?", "bool"},
                    {"include_text?", "bool"},
                    {"visibility_metrics?", "bool"},
                    {"trim_html?", "int"},
                    {"trim_text?", "int"},
                    {"iframe_selector?", "str"}},
               selector_diagnose, true},
    ActionSpec{"find_repeated_nodes",
               "探查页面中重复出现的DOM节点模式。返回高频选择器（优先data-*属性），"
               "帮助定位列表项、商品卡片等重复结构。",
               Json{{"min_count?", "int  # 最小重复次数，默认10"}},
               [](ExecContext& ctx, const Json& p) {
                 // A misspelt key raises here instead of quietly leaving the default of 10 in
                 // force.
                 const Json& args = keyword_arguments("find_repeated_nodes", p, {"min_count"});
                 return find_repeated_nodes(ctx, value_or(args, "min_count", 10));
               },
               true},
    ActionSpec{"find_ecom_product_nodes",
               "探查页面中可能是电商商品的DOM节点。查找同时包含图片和价格的节点，"
               "返回按频次排序的选择器候选。",
               Json::object(),
               [](ExecContext& ctx, const Json& p) {
                 // Called only for its check: this probe takes no parameters, so one entry in the
                 // map is enough to raise.
                 keyword_arguments("find_ecom_product_nodes", p, {});
                 return find_ecom_product_nodes(ctx);
               },
               true},
    ActionSpec{
        "probe_dom",
        "通用DOM探查工具。支持多种探查模式：'repeated'(查找重复节点)、"
        "'ecom_products'(查找商品节点)。返回候选选择器列表。",
        Json{{"pattern?", "str  # 探查模式: 'repeated', 'ecom_products', 'items'，默认'repeated'"},
             {"min_count?", "int  # 对于repeated模式的最小重复次数，默认10"}},
        [](ExecContext& ctx, const Json& p) {
          const Json& args = keyword_arguments("probe_dom", p, {"pattern", "min_count"});
          // Without parameters this runs the "repeated" probe with a minimum count of 10.
          return probe_dom(ctx, value_or(args, "pattern", "repeated"),
                           value_or(args, "min_count", 10));
        },
        true},
};

}  // namespace gleanstack::actions
