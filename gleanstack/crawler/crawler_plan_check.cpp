// The check a plan passes before the default strategy runs or caches it.
#include <string>
#include <vector>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/crawler/crawler.h"

namespace gleanstack::crawler {
namespace {

// Checks the kind of each plan field and gathers readable problems, so that a malformed plan is
// turned down before a step is sent. `check_plan` walks the plan part by part and hands each value
// to a `Problems` collector together with the `Kind` it must have. The collector tests the value
// with `has_kind` and words a mismatch with `kind_text` and `shown`. Checking goes on after a
// mismatch, so one pass reports all the problems it finds, and an empty result means the plan is
// accepted.
enum class Kind { text, optional_text, integer, optional_integer, boolean, map, text_list };

// The wording completes the sentence "field must be ..." that `Problems::expect` builds.
const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "text";
    case Kind::optional_text:
      return "text or null";
    case Kind::integer:
      return "an integer";
    case Kind::optional_integer:
      return "an integer or null";
    case Kind::boolean:
      return "true or false";
    case Kind::map:
      return "a map";
    case Kind::text_list:
      return "a list of texts";
  }
  // Reached only by a value outside the enumerators. As the switch has no default case, compilers
  // can warn when a new `Kind` lacks its text.
  return "";
}

bool has_kind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::text:
      return value.is_string();
    case Kind::optional_text:
      return value.is_null() || value.is_string();
    case Kind::integer:
      // Goes by the stored JSON type, not the numeric value: 3 passes, while 3.0 and true do not.
      return value.is_number_integer();
    case Kind::optional_integer:
      return value.is_null() || value.is_number_integer();
    case Kind::boolean:
      return value.is_boolean();
    case Kind::map:
      return value.is_object();
    case Kind::text_list:
      if (!value.is_array()) return false;
      // One entry of another kind fails the whole list; an empty list passes.
      for (const Json& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

// A value as a problem names it, cut short.
std::string shown(const Json& value) {
  constexpr std::size_t kShownChars = 80;
  const std::string text = repr_form(value);
  // The limit applies to the printed form, quotes included. A form of 81 characters shows its
  // first 80 plus "...", so at most 83 characters reach the message.
  return char_count(text) <= kShownChars ? text : cut_chars(text, kShownChars) + "...";
}

// Keeps the problems in the order they were found. The registry is borrowed and may be null, which
// turns off the check of operation names.
class Problems {
 public:
  explicit Problems(const actions::ActionRegistry* registry) : registry_(registry) {}

  void expect(const char* field, const Json& value, Kind kind) {
    if (has_kind(value, kind)) return;
    list_.push_back(std::string(field) + " must be " + kind_text(kind) + ", not " +
                    type_name(value) + " " + shown(value));
  }

  // A step the run sends: its operator must name an operation of the registry.
  void expect_operation(const char* field, const Json& value) {
    expect(field, value, Kind::text);
    // A value that is not a text has just been reported by `expect`, and reading it as a string
    // below would throw.
    if (registry_ == nullptr || !value.is_string()) return;
    const std::string& name = value.get_ref<const std::string&>();
    if (!registry_->contains(name)) {
      list_.push_back(std::string(field) + " " + shown(value) + " is not a registered operation");
    }
  }

  void add(std::string problem) { list_.push_back(std::move(problem)); }
  // Moves the list out, so it is to be called once, after the last check.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  const actions::ActionRegistry* registry_;
  std::vector<std::string> list_;
};

}  // namespace

std::vector<std::string> check_plan(const llm::PlanConfig& plan,
                                    const actions::ActionRegistry* registry) {
  Problems problems(registry);
  const Json& type = plan.strategy_type;
  // `strategy_type` is a JSON value, so comparing it with a text is simply false for a number or
  // null. Such a value is reported below instead of raising.
  const bool list_detail = type == "list_detail";
  if (type != "list_only" && !list_detail) {
    problems.add("strategy_type " + shown(type) + " is not 'list_only' or 'list_detail'");
  }

  const llm::ListConfig& list = plan.list;
  problems.expect_operation("list.operator", list.operator_);
  problems.expect("list.as_key", list.as_key, Kind::text);
  problems.expect("list.item_selector", list.item_selector, Kind::text);
  problems.expect("list.fields", list.fields, Kind::text_list);
  problems.expect("list.item_limit", list.item_limit, Kind::optional_integer);

  const llm::DetailConfig& detail = plan.detail;
  // The detail step is sent only by the `list_detail` strategy. For other plans its operator need
  // not be registered, only be a text.
  if (list_detail) {
    problems.expect_operation("detail.operator", detail.operator_);
  } else {
    problems.expect("detail.operator", detail.operator_, Kind::text);
  }
  problems.expect("detail.from_key", detail.from_key, Kind::text);
  problems.expect("detail.params", detail.params, Kind::map);

  const llm::PaginationConfig& pagination = plan.pagination;
  problems.expect("pagination.enabled", pagination.enabled, Kind::boolean);
  // Only the boolean true matches. The text "true" is reported by the check above, and the
  // operator is then checked just for being a text.
  if (pagination.enabled == true) {
    problems.expect_operation("pagination.operator", pagination.operator_);
  } else {
    problems.expect("pagination.operator", pagination.operator_, Kind::text);
  }
  problems.expect("pagination.strategy", pagination.strategy, Kind::text);
  // Null is allowed because the step builders fall back from `mode` to `strategy` and then to
  // "auto".
  problems.expect("pagination.mode", pagination.mode, Kind::optional_text);
  problems.expect("pagination.next_selector", pagination.next_selector, Kind::optional_text);
  problems.expect("pagination.load_more_selector", pagination.load_more_selector,
                  Kind::optional_text);
  problems.expect("pagination.click_next_selector", pagination.click_next_selector,
                  Kind::optional_text);
  problems.expect("pagination.click_load_more_selector", pagination.click_load_more_selector,
                  Kind::optional_text);
  problems.expect("pagination.url_param", pagination.url_param, Kind::optional_text);
  problems.expect("pagination.scroll_repeat", pagination.scroll_repeat, Kind::integer);
  problems.expect("pagination.params", pagination.params, Kind::map);

  problems.expect("scratch_keys", plan.scratch_keys, Kind::map);
  // A value that is not a map was reported on the line above and has no keys to walk.
  if (plan.scratch_keys.is_object()) {
    for (auto it = plan.scratch_keys.begin(); it != plan.scratch_keys.end(); ++it) {
      const std::string field = "scratch_keys[" + repr_form(it.key()) + "]";
      // These values become scratchpad keys, and `scratch_key` raises TypeError on anything but a
      // text. Checking here finds that before the run starts.
      problems.expect(field.c_str(), it.value(), Kind::text);
    }
  }
  return problems.take();
}

}  // namespace gleanstack::crawler
