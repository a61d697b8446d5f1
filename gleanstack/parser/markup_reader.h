// The rule-table HTML parser: one record per page, field by field, from CSS, XPath and
// regular-expression rules.
//
// A rule table maps field names to rule maps. The first of "css", "xpath" and "regex" whose
// value is set picks the extraction ("regex" holds {"pattern", "flags", "group"}); "attr"
// ("text", "outer_html", "inner_html" or an attribute name), "multi", "abs" and "trim" say what
// is read, whether every match is kept, whether addresses are made absolute and how many
// characters a text keeps. Each page is parsed once; selectors, expressions and patterns are
// compiled once per call and reused for every page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/core/json.h"
#include "gleanstack/parser/base.h"
#include "gleanstack/parser/schema.h"

namespace gleanstack::parser {

// A field's post-processing: (value, record built so far, page) -> the field's new value.
using FieldPost = std::function<Json(const Json& value, const Json& record, const Json& page)>;

// A rule table: the field rules (a JSON map, field name -> rule map) and, since JSON holds no
// callables, the fields' post-processing beside them, by field name.
struct RuleTable {
  Json fields = Json::object();
  std::map<std::string, FieldPost> post;

  RuleTable() = default;
  // `fields` must be a map or null (an empty table); anything else raises TypeError.
  RuleTable(Json fields, std::map<std::string, FieldPost> post = {});  // NOLINT: implicit
};

class MarkupReader : public Parser {
 public:
  // `options` is shared: changes the caller makes to it between calls take effect.
  explicit MarkupReader(RuleTable rules = {}, std::shared_ptr<ParseOptions> options = nullptr);

  // One record per page (pages are maps with "html" and "url", or null). Named options in
  // `extra`: "rules" (a rule table replacing the default one for this call when set) and
  // "wanted_fields" (a list of the field names to evaluate; null or empty for all). Records
  // that evaluated no field are dropped; the others go through the schema when it tests true,
  // then through options().post_hook (whose errors are dropped), and the list is de-duplicated
  // on options().dedupe_on.
  Json parse(const Json& pages, const std::optional<std::string>& what = std::nullopt,
             const Schema* schema = nullptr, const Json& extra = Json::object()) override;

  const RuleTable& rules() const { return rules_; }
  const std::shared_ptr<ParseOptions>& options() const { return options_; }

  // One page to one record.
  Json _apply_rules(const std::string& html, const std::string& base_url, const Json& page,
                    const RuleTable& rules, const Json& wanted_fields = nullptr) const;

  // Group `group` of the first match (multi: of every match) of `pattern` in `html`; `flags`
  // holds "i", "m" and "s" in any order, other characters are ignored.
  static Json _extract_by_regex(const std::string& html, const std::string& pattern,
                                const std::string& flags, std::int64_t group, bool multi = false);

  // `val` (a text or a list of texts) with addresses made absolute against `base_url`, unless
  // the rule's "abs" is false.
  static Json _maybe_abs(const Json& val, const std::string& base_url, const Json& rule,
                         const std::string& attr);

  // `items` without the records whose options().dedupe_on value was seen before.
  Json _maybe_dedupe(Json items) const;

  // The value(s) of the elements that a CSS selector or an XPath expression selects in `html`.
  static Json _extract_by_css(const std::string& html, const std::string& selector,
                              const std::string& attr = "text", bool multi = false);
  static Json _extract_by_xpath(const std::string& html, const std::string& xpath,
                                const std::string& attr = "text", bool multi = false);

 private:
  RuleTable rules_;
  std::shared_ptr<ParseOptions> options_;
};

}  // namespace gleanstack::parser
