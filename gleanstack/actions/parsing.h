// The parsing steps: the model writes a rule table for a page ("gen_parse_rules"), and the
// rule-table parser applies a stored table to stored pages ("apply_markup_reader"). They chain
// through the scratchpad: "parse_rules" by default, pages from "child_pages", records to
// "items".
#pragma once

#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// "gen_parse_rules": the markup of the current page (or, with "source" "scratch", of the first
// page stored under "scratch_key") and the goal "what" go to a new LlmRuleGenerator; its table
// is stored under "as". Answers {"ok": true, "as", "field_count"}. Nothing is caught.
Json act_gen_parse_rules(ExecContext& ctx, const Json& p);

// "apply_markup_reader": a new MarkupReader parses the pages stored under "from" with the
// "fields" of the table stored under "rules_from", a schema made from "schema_dict" and
// "wanted_fields"; the records are stored under "as". Answers {"ok": true, "count", "as"}.
// Nothing is caught.
Json act_apply_markup_reader(ExecContext& ctx, const Json& p);

extern const ActionSpec GEN_PARSE_RULES;
extern const ActionSpec APPLY_MARKUP_READER;

// Both specs, in that order, for registering them together.
extern const std::vector<ActionSpec> PARSING_SPECS;

}  // namespace gleanstack::actions
