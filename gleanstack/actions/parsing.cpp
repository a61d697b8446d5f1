/*
 * Holds two parsing steps that share nothing but the scratchpad. The first obtains page markup,
 * has a rule generator turn it into a table and stores that table; the second loads the table and
 * some stored pages, runs a markup reader over them and stores the records. Both fall back to the
 * key "parse_rules" for the table, so they chain without naming it. Their answers carry only keys
 * and counts, while tables and records stay in the scratchpad.
 */
#include "gleanstack/actions/parsing.h"

#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/markup_reader.h"
#include "gleanstack/parser/rule_drafter.h"
#include "gleanstack/parser/schema.h"

namespace gleanstack::actions {
namespace {

// The scratchpad key a parameter names; a value that is not a text keys by its text form.
std::string key_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : text_form(value);
}

// The number of entries of a value that has a size (a text counts its characters).
std::size_t size_of(const Json& value) {
  if (value.is_string()) return char_count(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) return value.size();
  throw TypeError("object of type '" + type_name(value) + "' has no len()");
}

// A stored page list's first page; the list must be a list of maps.
const Json& first_page(const Json& pages) {
  if (!pages.is_array()) raise_kind_error("scratch pages", "list", pages);
  // Callers must pass a non-empty list, since front() on an empty array is undefined;
  // act_gen_parse_rules tests truthy(pages) first.
  const Json& first = pages.front();
  if (!first.is_object()) raise_kind_error("scratch page", "dict", first);
  return first;
}

}  // namespace

Json act_gen_parse_rules(ExecContext& ctx, const Json& p) {
  require_params(p);
  if (!p.contains("what")) throw KeyError("'what'");
  const Json what = p["what"];
  const Json source = value_or(p, "source", "current");
  const Json as = value_or(p, "as", "parse_rules");
  const Json hint_selector = value_or(p, "hint_selector", "");
  const Json require_substring = value_or(p, "require_substring", "");

  // Stays empty when the scratchpad holds no pages; the generator is then still called, with empty
  // markup.
  Json markup = "";
  if (source == "scratch") {
    const Json pages = ctx.scratch_get(key_of(value_or(p, "scratch_key", "child_pages")));
    if (truthy(pages)) markup = value_or(first_page(pages), "html", "");
  } else {
    // Any "source" other than "scratch" lands here, a misspelt one included, and needs a browser.
    if (!ctx.browser) throw RuntimeError("ExecContext has no browser");
    const Json snapshot =
        ctx.browser->get_tree_capture({.html = true, .dom = false, .screenshot = false});
    markup = value_or(snapshot, "html", "");
  }

  const parser::LlmRuleGenerator generator;
  // Arguments are evaluated before the call, so a value that is not text raises before generate()
  // starts.
  Json table = generator.generate(
      require_text(markup, "html"), require_text(what, "what"),
      {.hint_selector = require_text(hint_selector, "hint_selector"),
       .require_substring = require_text(require_substring, "require_substring")});
  Json& pad = ctx.scratchpad();
  const std::string key = key_of(as);
  pad[key] = std::move(table);
  // Read back through the pad because table has been moved from. The new table is already stored
  // by now, so a raise in the checks below leaves it there.
  const Json& stored = pad[key];
  std::size_t count = 0;
  if (truthy(stored)) {
    if (!stored.is_object()) raise_kind_error("rule table", "dict", stored);
    // A table whose "fields" map holds "title" and "price" counts 2; one without "fields" counts
    // 0.
    if (stored.contains("fields")) count = size_of(stored["fields"]);
  }
  return Json{{"ok", true}, {"as", as}, {"field_count", count}};
}

Json act_apply_markup_reader(ExecContext& ctx, const Json& p) {
  require_params(p);
  const Json from = value_or(p, "from", "child_pages");
  const Json rules_from = value_or(p, "rules_from", "parse_rules");
  const Json wanted_fields = value_or(p, "wanted_fields", nullptr);
  const Json as = value_or(p, "as", "items");

  Json pages = ctx.scratch_get(key_of(from));
  if (!truthy(pages)) pages = Json::array();
  Json table = ctx.scratch_get(key_of(rules_from));
  if (!truthy(table)) table = Json::object();
  // Only the table's kind is checked here; the pages go to the reader as they are.
  if (!table.is_object()) raise_kind_error("rule table", "dict", table);

  parser::MarkupReader reader;
  const Json schema_dict = value_or(p, "schema_dict", nullptr);
  const parser::Schema schema =
      parser::Schema::from_dict(truthy(schema_dict) ? schema_dict : Json::object());
  Json records = reader.parse(
      pages, std::nullopt, &schema,
      Json{{"rules", value_or(table, "fields", Json::object())}, {"wanted_fields", wanted_fields}});
  // Counted before the move below, after which records no longer has a dependable size.
  const std::size_t count = records.size();
  ctx.scratchpad()[key_of(as)] = std::move(records);
  return Json{{"ok", true}, {"count", count}, {"as", as}};
}

const ActionSpec GEN_PARSE_RULES{"gen_parse_rules", "Generate HTML parsing rules via LLM",
                                 Json{{"what", "str"},
                                      {"source?", "str"},
                                      {"scratch_key?", "str"},
                                      {"hint_selector?", "str"},
                                      {"require_substring?", "str"},
                                      {"as?", "str"}},
                                 act_gen_parse_rules};

const ActionSpec APPLY_MARKUP_READER{"apply_markup_reader",
                                     "Apply MarkupReader with pre-generated rules",
                                     Json{{"from?", "str"},
                                          {"rules_from?", "str"},
                                          {"wanted_fields?", "list[str]"},
                                          {"schema_dict?", "dict"},
                                          {"as?", "str"}},
                                     act_apply_markup_reader};

// Copies the two specs above, so it must stay below them: globals of one source file are
// initialized in the order of their definitions.
const std::vector<ActionSpec> PARSING_SPECS{GEN_PARSE_RULES, APPLY_MARKUP_READER};

}  // namespace gleanstack::actions
