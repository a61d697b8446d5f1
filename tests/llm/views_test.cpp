/*
 * Checks how free text from a model becomes a Plan, from cutting the JSON out of prose and code
 * fences to reading steps and child_key. The first test runs both cutting helpers on the same
 * inputs, the second follows whole texts through parse_plan and back out through
 * plan_to_steps_dict, and the third pins the error type for each kind of bad input.
 */
#include "gleanstack/llm/views.h"

#include <gtest/gtest.h>

#include "gleanstack/core/errors.h"

namespace gleanstack::llm {
namespace {

TEST(StepPlan, CodeFenceAndBlob) {
  struct Case {
    std::string text;
    std::string fence;  // _strip_code_fence
    std::string blob;   // _extract_json_blob
  };
  // The fence capture drops white space after the json tag but keeps it before the closing fence.
  // The blob then runs from the first { to the last } and is otherwise trimmed. In "} then {" the
  // first { is at 7 and the last } at 0, so there is no span to cut and the text stays whole.
  const std::vector<Case> cases = {
      {"see ```json\n{\"a\": 1}\n``` done", "{\"a\": 1}\n", "{\"a\": 1}"},
      {"```\n{\"a\": 1}```", "{\"a\": 1}", "{\"a\": 1}"},
      // An upper-case tag stays in the capture; the brace cut removes it.
      {"```JSON\n{\"a\": 1}\n```", "JSON\n{\"a\": 1}\n", "{\"a\": 1}"},
      // A block without braces is read alone, even with braces outside it.
      {"{x} ```json\n[1]\n``` {y}", "[1]\n", "[1]"},
      // An unclosed fence counts as none.
      {"```json {\"a\": 1}", "```json {\"a\": 1}", "{\"a\": 1}"},
      {"  plain words  ", "  plain words  ", "plain words"},
      {"} then {", "} then {", "} then {"},
      // The capture is never empty: a fence right after the word takes "json" itself.
      {"```json```", "json", "json"},
      {"```json \n```", "\n", ""},
      {"``````", "``````", "``````"},
      {"a ```json\u3000{\"k\": \"v\"}\u3000``` b", "{\"k\": \"v\"}\u3000", "{\"k\": \"v\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_strip_code_fence(c.text), c.fence) << c.text;
    EXPECT_EQ(_extract_json_blob(c.text), c.blob) << c.text;
  }
}

TEST(StepPlan, ParsePlan) {
  const Plan plan = parse_plan(
      "Here is the plan:\n```json\n{\"steps\": [{\"name\": \"op_collect_links\", \"params\": "
      "{\"list_selector\": \"#list\"}}, {\"name\": \"op_visit_each\"}, {\"name\": \"x\", "
      "\"params\": null}], \"child_key\": \"pages\"}\n```\nThanks.");
  ASSERT_EQ(plan.steps.size(), 3u);
  // A step without params gets an empty object, while an explicit null stays null. The two remain
  // distinct in plan_to_steps_dict as well.
  EXPECT_EQ(plan.steps[0], (PlanStep{"op_collect_links", {{"list_selector", "#list"}}}));
  EXPECT_EQ(plan.steps[1], (PlanStep{"op_visit_each", Json::object()}));
  EXPECT_TRUE(plan.steps[2].params.is_null());
  EXPECT_EQ(plan.child_key, "pages");
  EXPECT_EQ(plan_to_steps_dict(plan),
            Json::parse(R"([{"name": "op_collect_links", "params": {"list_selector": "#list"}},
                            {"name": "op_visit_each", "params": {}},
                            {"name": "x", "params": null}])"));

  const Plan bare = parse_plan("prose {\"other\": 1} prose");
  EXPECT_TRUE(bare.steps.empty());
  // The default applies only when child_key is absent; an explicit null is kept, as the next check
  // shows.
  EXPECT_EQ(bare.child_key, "child_pages");
  EXPECT_TRUE(parse_plan("{\"steps\": [], \"child_key\": null}").child_key.is_null());
  // An empty string or empty object counts as a plan with no steps. Once either has content, as
  // "ab" or {"k": 1} in the failure table, it is a TypeError.
  EXPECT_TRUE(parse_plan("{\"steps\": \"\"}").steps.empty());
  EXPECT_TRUE(parse_plan("{\"steps\": {}}").steps.empty());
  EXPECT_EQ(plan_to_steps_dict(Plan{}), Json::array());
}

TEST(StepPlan, ParsePlanFailures) {
  struct Case {
    // Json rather than std::string, so that null and 42 can be passed as input too.
    Json text;
    std::string kind;
  };
  // Two objects in one text fail to decode because the cut takes everything from the first { to
  // the last }, including the " and " between them.
  const std::vector<Case> cases = {
      {"", "decode"},
      {"no braces here", "decode"},
      {"{\"a\": 1} and {\"b\": 2}", "decode"},
      {"} before {", "decode"},
      {"[1, 2]", "attribute"},
      {"\"text\"", "attribute"},
      {"{\"steps\": 3}", "type"},
      {"{\"steps\": null}", "type"},
      {"{\"steps\": \"ab\"}", "type"},
      {"{\"steps\": {\"k\": 1}}", "type"},
      {"{\"steps\": [[\"name\"]]}", "type"},
      {"{\"steps\": [{\"params\": {}}]}", "key"},
      {nullptr, "type"},
      {42, "type"},
  };
  for (const Case& c : cases) {
    // Stays "none" if nothing is thrown, so an accepted bad input fails the comparison below with
    // its text printed.
    std::string kind = "none";
    try {
      parse_plan(c.text);
    } catch (const JsonDecodeError&) {
      kind = "decode";
    } catch (const AttributeError&) {
      kind = "attribute";
    } catch (const KeyError&) {
      kind = "key";
    } catch (const TypeError&) {
      kind = "type";
    }
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  try {
    parse_plan("{\"steps\": [{}]}");
    ADD_FAILURE() << "a step without a name was accepted";
  } catch (const KeyError& e) {
    // The message is the missing key in single quotes, not a sentence.
    EXPECT_EQ(std::string(e.what()), "'name'");
  }
}

}  // namespace
}  // namespace gleanstack::llm
