/*
 * Turns a model's free-form answer into a list of operation steps and back into JSON. parse_plan
 * drives the reading: the fenced block is taken out, cut to its outer braces and parsed, then
 * step_entries walks "steps" and read_step checks each entry. The first bad entry raises and no
 * partial plan is returned.
 */
#include "gleanstack/llm/views.h"

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::llm {
namespace {

constexpr std::string_view kFence = "```";

std::size_t code_point_length(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  next_code_point(text, next);
  return next - pos;
}

// The end of the run of white space that starts at `pos`.
std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_space(next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// The start of the code point that ends at `pos`.
std::size_t previous_code_point(std::string_view text, std::size_t pos) {
  // Needs pos > 0. Steps back over UTF-8 continuation bytes (binary 10xxxxxx): for the three-byte
  // blank E3 80 80 ending at 3, start goes 2, 1, 0.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// What iterating over a "steps" value yields, as the format's reader walks it.
std::vector<Json> step_entries(const Json& steps) {
  std::vector<Json> out;
  if (steps.is_array()) {
    out.assign(steps.begin(), steps.end());
  } else if (steps.is_string()) {
    const auto& text = steps.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      next_code_point(text, pos);
      out.emplace_back(text.substr(start, pos - start));
    }
  } else if (steps.is_object()) {
    // Walking a map yields its keys and walking a text its characters. read_step refuses both as
    // strings, so only an empty map or text gets through, as a plan without steps.
    for (auto it = steps.begin(); it != steps.end(); ++it) out.emplace_back(it.key());
  } else {
    throw TypeError("'" + type_name(steps) + "' object is not iterable");
  }
  return out;
}

PlanStep read_step(const Json& entry) {
  if (entry.is_string()) throw TypeError("string indices must be integers, not 'str'");
  if (entry.is_array()) throw TypeError("list indices must be integers or slices, not str");
  if (!entry.is_object()) throw TypeError("'" + type_name(entry) + "' object is not subscriptable");
  const auto name = entry.find("name");
  if (name == entry.end()) throw KeyError("'name'");
  return PlanStep{.name = *name, .params = value_or(entry, "params", Json::object())};
}

}  // namespace

// The first match of ```(?:json)?\s*([\s\S]+?)``` : leftmost fence, the word json taken when
// the rest still matches, the shortest non-empty capture before the next fence.
std::string _strip_code_fence(std::string_view text) {
  for (std::size_t i = text.find(kFence); i != std::string_view::npos;
       i = text.find(kFence, i + 1)) {
    // The second try without the word json matters for "```json```": after skipping json no
    // closing fence is left, so the retry captures "json" itself.
    for (const bool with_json : {true, false}) {
      std::size_t begin = i + kFence.size();
      if (with_json) {
        if (text.substr(begin, 4) != "json") continue;
        begin += 4;
      }
      const std::size_t start = skip_space(text, begin);
      if (start < text.size()) {
        // Searching from one code point past start keeps the capture non-empty. In "```\n{}```"
        // start is 4, the search begins at 5 and finds the fence at 6, giving "{}".
        const std::size_t close = text.find(kFence, start + code_point_length(text, start));
        if (close != std::string_view::npos) return std::string(text.substr(start, close - start));
      }
      // Only a fence right after the white space is left: the capture takes the last blank.
      if (start > begin && text.substr(start, kFence.size()) == kFence) {
        const std::size_t blank = previous_code_point(text, start);
        return std::string(text.substr(blank, start - blank));
      }
    }
  }
  return std::string(text);
}

std::string _extract_json_blob(std::string_view text) {
  const std::string inner = strip(_strip_code_fence(text));
  const std::size_t open = inner.find('{');
  const std::size_t close = inner.rfind('}');
  // Prose around the object is cut away, so 'Plan: {"steps": []} ok' gives '{"steps": []}'. With
  // the braces reversed, as in "}{", the trimmed text is returned whole.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    return inner.substr(open, close - open + 1);
  }
  return inner;
}

Plan parse_plan(const Json& text) {
  const Json data = parse_json_lenient(_extract_json_blob(require_text(text, "text")));
  if (!data.is_object()) {
    throw AttributeError("'" + type_name(data) + "' object has no attribute 'get'");
  }
  Plan plan;
  // A missing "steps" gives an empty plan, but an explicit null raises TypeError. step_entries
  // returns copies, so the loop does not depend on the temporary fallback list.
  for (const Json& entry : step_entries(value_or(data, "steps", Json::array()))) {
    plan.steps.push_back(read_step(entry));
  }
  plan.child_key = value_or(data, "child_key", "child_pages");
  return plan;
}

Json plan_to_steps_dict(const Plan& plan) {
  Json steps = Json::array();
  for (const PlanStep& step : plan.steps) {
    Json entry = Json::object();
    entry["name"] = step.name;
    entry["params"] = step.params;
    steps.push_back(std::move(entry));
  }
  return steps;
}

}  // namespace gleanstack::llm
