/*
 * Turns pages into JSON records by running a table of field rules over each page's HTML. A Plan
 * holds the chosen fields and one query context, and parse builds a single Plan per call so that
 * compiled selectors and patterns carry over from page to page. Within a page a value passes
 * through extraction, address joining, trimming and the field's post function before it is stored.
 * Finished records then go through the schema and the post hook, and the whole list is
 * de-duplicated last. The static helpers run one extraction without a table.
 */
#include "gleanstack/parser/markup_reader.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/html_tree.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::parser {
namespace {

unsigned regex_flags(const std::string& flags) {
  unsigned f = Regex::kNone;
  if (flags.find('i') != std::string::npos) f |= Regex::kIgnoreCase;
  if (flags.find('m') != std::string::npos) f |= Regex::kMultiline;
  if (flags.find('s') != std::string::npos) f |= Regex::kDotAll;
  return f;
}

// A group number outside the pattern's range is not an error: with two groups, 0 to 2 are
// accepted, while 3 or -1 gives null, or an empty list with multi.
Json regex_values(const Regex& re, const std::string& html, std::int64_t group, bool multi) {
  const bool valid = group >= 0 && static_cast<std::size_t>(group) <= re.group_count();
  auto group_value = [&](const Regex::Match& m) -> Json {
    const auto& g = m.groups[static_cast<std::size_t>(group)];
    // A group that took no part in the match gives null, which stays in the multi list, so the
    // list has one entry per match.
    return g ? Json(*g) : Json(nullptr);
  };
  if (!multi) {
    const auto m = re.search(html);
    if (!m || !valid) return nullptr;
    return group_value(*m);
  }
  Json out = Json::array();
  if (!valid) return out;  // every match is skipped
  for (const Regex::Match& m : re.find_all(html)) out.push_back(group_value(m));
  return out;
}

Regex compile_pattern(const std::string& pattern, const std::string& flags) {
  return Regex(translate_re_pattern(pattern), regex_flags(flags));
}

// What a rule does, chosen by the first of "css", "xpath" and "regex" whose value is set.
enum class Kind {
  kNone,   // the rule has none of the three keys
  kUnset,  // it has some of them, none set: nothing is selected
  kCss,
  kXPath,
  kRegex,
};

// The array order is the priority, and a key whose value tests false is passed over: {"css": null,
// "regex": {...}} gives kRegex, {"css": null} alone gives kUnset.
Kind rule_kind(const Json& rule) {
  bool present = false;
  for (const char* key : {"css", "xpath", "regex"}) {
    const auto it = rule.find(key);
    if (it == rule.end()) continue;
    present = true;
    if (truthy(*it)) {
      if (key[0] == 'c') return Kind::kCss;
      return key[0] == 'x' ? Kind::kXPath : Kind::kRegex;
    }
  }
  return present ? Kind::kUnset : Kind::kNone;
}

std::string with_field(const std::string& name, const char* what) {
  return "field " + quoted_text(name) + ": " + what;
}

// One field of a rule table, compiled on first use.
struct Field {
  std::string name;
  // Borrowed from the RuleTable, like post below, so the table must outlive the Plan and stay
  // unmodified while it runs.
  const Json* rule = nullptr;
  const FieldPost* post = nullptr;
  bool compiled = false;
  Kind kind = Kind::kNone;
  std::string attr;
  bool multi = false;
  std::optional<html::Query> query;
  std::optional<Regex> regex;
  std::int64_t group = 1;
};

// A rule table ready to run on page after page.
class Plan {
 public:
  // Fields keep the table's order, not the order of wanted, and wanted names that the table lacks
  // are ignored. A wanted value that is not a list filters nothing.
  Plan(const RuleTable& table, const Json& wanted) {
    const bool filter = wanted.is_array() && !wanted.empty();
    for (auto it = table.fields.begin(); it != table.fields.end(); ++it) {
      if (filter && std::find(wanted.begin(), wanted.end(), Json(it.key())) == wanted.end()) {
        continue;
      }
      Field f;
      f.name = it.key();
      f.rule = &it.value();
      const auto post = table.post.find(it.key());
      if (post != table.post.end() && post->second) f.post = &post->second;
      fields_.push_back(std::move(f));
    }
  }

  bool empty() const { return fields_.empty(); }

  Json apply(const std::string& html, const std::string& base_url, const Json& page) {
    Json record = Json::object();
    // Built by the first CSS or XPath field and shared by the later ones, so a table of regex
    // rules alone does not parse the page.
    std::optional<html::Page> tree;
    for (Field& f : fields_) {
      // Compiling waits until a page reaches the field, so a malformed rule raises then, and goes
      // unreported when there are no pages.
      if (!f.compiled) compile(f);
      const Json& rule = *f.rule;
      Json value;
      switch (f.kind) {
        // The value stays null but still reaches the post function, which can therefore compute a
        // field from the ones before it.
        case Kind::kNone:
          break;
        case Kind::kUnset:
          value = f.multi ? Json::array() : Json(nullptr);
          break;
        case Kind::kCss:
        case Kind::kXPath:
          if (!tree) tree.emplace(ctx_, html, base_url);
          value = tree->select(ctx_, *f.query, f.attr, f.multi);
          value = MarkupReader::_maybe_abs(value, base_url, rule, f.attr);
          break;
        case Kind::kRegex:
          try {
            value = regex_values(*f.regex, html, f.group, f.multi);
          } catch (const RuntimeError& e) {  // a match or depth limit was reached
            throw RuntimeError(with_field(f.name, e.what()));
          }
          value = MarkupReader::_maybe_abs(value, base_url, rule, f.attr);
          break;
      }
      // Trimming follows the address joining, so the limit counts characters of the full address,
      // and the post function receives the cut text.
      cut(value, rule);
      if (f.post != nullptr) {
        try {
          value = (*f.post)(value, record, page);
        } catch (const std::exception&) {
          // A failing post-processing leaves the extracted value.
        }
      }
      // Stored after the post function ran, so that function sees the earlier fields in the record
      // but not its own.
      record[f.name] = std::move(value);
    }
    return record;
  }

 private:
  void compile(Field& f) {
    if (!f.rule->is_object())
      raise_kind_error("rules[" + quoted_text(f.name) + "]", "dict", *f.rule);
    const Json& rule = *f.rule;
    f.kind = rule_kind(rule);
    f.multi = truthy(value_or(rule, "multi", false));
    switch (f.kind) {
      case Kind::kNone:
      case Kind::kUnset:
        break;
      case Kind::kCss:
      case Kind::kXPath: {
        const bool css = f.kind == Kind::kCss;
        // The key is sure to exist here, because rule_kind found a set value under it before
        // returning this kind.
        const std::string& expr =
            require_text(rule[css ? "css" : "xpath"], css ? "selector" : "xpath");
        f.attr = require_text(value_or(rule, "attr", "text"), "attr");
        try {
          f.query = css ? html::Query::css(ctx_, expr) : html::Query::xpath(ctx_, expr);
        } catch (const CssSelectorError& e) {
          throw CssSelectorError(with_field(f.name, e.what()));
        } catch (const ValueError& e) {
          throw ValueError(with_field(f.name, e.what()));
        }
        break;
      }
      case Kind::kRegex: {
        const Json& spec = rule["regex"];
        if (!spec.is_object()) raise_kind_error("regex", "dict", spec);
        const std::string pattern = require_text(value_or(spec, "pattern", ""), "pattern");
        const std::string flags = require_text(value_or(spec, "flags", ""), "flags");
        // Not checked against the pattern here; regex_values deals with a number out of range.
        f.group = to_int(value_or(spec, "group", 1));
        try {
          f.regex.emplace(compile_pattern(pattern, flags));
        } catch (const RegexError& e) {
          throw RegexError(with_field(
              f.name,
              ("bad regular expression " + quoted_text(pattern) + ": " + e.what()).c_str()));
        }
        // For a regex rule attr selects nothing; it just tells _maybe_abs whether the match is an
        // address, hence a default other than "text".
        f.attr = require_text(value_or(rule, "attr", ""), "attr");
        break;
      }
    }
    // Set last, so a rule that throws is not marked as compiled.
    f.compiled = true;
  }

  // The rule's "trim": every text cut to its first n characters.
  static void cut(Json& value, const Json& rule) {
    if (value.is_null()) return;
    const auto it = rule.find("trim");
    if (it == rule.end()) return;
    // An unset, zero or negative trim cuts nothing. With 3, ["abcd", null] becomes ["abc", null].
    const std::int64_t n = truthy(*it) ? to_int(*it) : 0;
    if (n <= 0) return;
    const auto size = static_cast<std::size_t>(n);
    if (value.is_string()) {
      value = cut_chars(value.get_ref<const std::string&>(), size);
    } else if (value.is_array()) {
      for (Json& v : value) {
        if (v.is_string()) v = cut_chars(v.get_ref<const std::string&>(), size);
      }
    }
  }

  // Declared before fields_ because members are destroyed in reverse order: the queries go before
  // the context they were compiled in.
  html::QueryContext ctx_;
  std::vector<Field> fields_;
};

// A page's "html" or "url": the empty text when unset, else it must be a text.
std::string page_text(const Json& page, const char* key, const char* name) {
  // Whatever tests false, not just null, counts as a page without text; the type check below sees
  // the remaining values.
  if (!truthy(page)) return {};
  if (!page.is_object()) raise_kind_error("page", "dict", page);
  const Json v = value_or(page, key, nullptr);
  if (!truthy(v)) return {};
  return require_text(v, name);
}

}  // namespace

RuleTable::RuleTable(Json f, std::map<std::string, FieldPost> p)
    : fields(f.is_null() ? Json::object() : std::move(f)), post(std::move(p)) {
  // Checks the member, since the parameter has been moved from by now.
  require_map(fields, "rules");
}

// Null options are replaced by a default object, because the other methods dereference options_
// without checking it.
MarkupReader::MarkupReader(RuleTable rules, std::shared_ptr<ParseOptions> options)
    : rules_(std::move(rules)),
      options_(options ? std::move(options) : std::make_shared<ParseOptions>()) {}

Json MarkupReader::parse(const Json& pages, const std::optional<std::string>& /*what*/,
                         const Schema* schema, const Json& extra) {
  const Json named = extra.is_null() ? Json::object() : require_map(extra, "extra");
  const Json call_rules = value_or(named, "rules", nullptr);
  std::optional<RuleTable> call_table;
  // The call's rules replace the default table whole, with no merging, and bring no post
  // functions. A value that tests false leaves the default table in use.
  if (truthy(call_rules)) {
    if (!call_rules.is_object()) raise_kind_error("rules", "dict", call_rules);
    call_table.emplace(call_rules);
  }
  const Json wanted = value_or(named, "wanted_fields", nullptr);
  if (!wanted.is_null() && !wanted.is_array()) raise_kind_error("wanted_fields", "list", wanted);
  require_list(pages, "pages");

  // Both branches are lvalues, so the plan points into the chosen table itself. Making either one
  // a temporary would leave its field pointers dangling.
  Plan plan(call_table ? *call_table : rules_, wanted);
  Json results = Json::array();
  for (const Json& page : pages) {
    const std::string html = page_text(page, "html", "html");
    const std::string url = page_text(page, "url", "base_url");
    // Placed after the page_text calls, so pages of the wrong type raise even when no field was
    // chosen.
    if (plan.empty()) continue;  // no field evaluated: an empty record, dropped
    Json record = plan.apply(html, url, page);
    // A field that matched nothing is stored as null, so a page without matches still yields a
    // record.
    if (record.empty()) continue;
    if (schema != nullptr && *schema) record = schema->normalize(record);
    if (options_->post_hook) {
      try {
        record = options_->post_hook(record);
      } catch (const std::exception&) {
        // A failing hook leaves the record as it was.
      }
    }
    results.push_back(std::move(record));
  }
  return _maybe_dedupe(std::move(results));
}

// Builds a new Plan, so queries are compiled again on each call, and the schema, the post hook and
// de-duplication are not applied.
Json MarkupReader::_apply_rules(const std::string& html, const std::string& base_url,
                                const Json& page, const RuleTable& rules,
                                const Json& wanted_fields) const {
  Plan plan(rules, wanted_fields);
  if (plan.empty()) return Json::object();
  return plan.apply(html, base_url, page);
}

Json MarkupReader::_extract_by_regex(const std::string& html, const std::string& pattern,
                                     const std::string& flags, std::int64_t group, bool multi) {
  return regex_values(compile_pattern(pattern, flags), html, group, multi);
}

Json MarkupReader::_maybe_abs(const Json& val, const std::string& base_url, const Json& rule,
                              const std::string& attr) {
  require_map(rule, "rule");
  const auto abs = rule.find("abs");
  // Just a boolean false turns joining off; null or 0 leaves it on.
  if (abs != rule.end() && abs->is_boolean() && !abs->get<bool>()) return val;
  // With these attributes a bare "page2" is joined to the base. With others, such as "text",
  // "page2" stays as it is while "./page2" or "/page2" is joined.
  const bool always = attr == "href" || attr == "src" || attr == "data-src" || attr == "content";
  auto one = [&](const Json& v) -> Json {
    if (!v.is_string()) return v;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return v;
    if (always || starts_with(s, "/") || starts_with(s, "./") || starts_with(s, "../")) {
      return utils::urljoin(base_url, s);
    }
    return v;
  };
  if (!val.is_array()) return one(val);
  Json out = Json::array();
  // Entries that are not texts, such as null, are copied unchanged, so the list keeps its length
  // and order.
  for (const Json& v : val) out.push_back(one(v));
  return out;
}

// The first record with a given value stays, in its original place. A missing key counts as null,
// so of several records without it one is kept: values 1, 2, 1, missing, missing leave 1, 2,
// missing.
Json MarkupReader::_maybe_dedupe(Json items) const {
  const std::string key = options_->dedupe_on;
  if (key.empty()) return items;
  std::unordered_set<std::string> seen;
  Json kept = Json::array();
  for (Json& item : items) {
    // The post hook can return something other than a map, and the lookup below needs one. Without
    // a dedupe key such items pass through unchecked.
    if (!item.is_object()) raise_kind_error("record", "dict", item);
    const auto it = item.find(key);
    if (!seen.insert(dedupe_key(it == item.end() ? Json(nullptr) : *it)).second) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

Json MarkupReader::_extract_by_css(const std::string& html, const std::string& selector,
                                   const std::string& attr, bool multi) {
  // The context comes first so that it is destroyed last: the query is compiled with it and the
  // page's tree lives in its memory.
  html::QueryContext ctx;
  const html::Query query = html::Query::css(ctx, selector);
  html::Page page(ctx, html);
  return page.select(ctx, query, attr, multi);
}

Json MarkupReader::_extract_by_xpath(const std::string& html, const std::string& xpath,
                                     const std::string& attr, bool multi) {
  // Needs the same order of declarations as the CSS variant. Each call compiles and parses afresh,
  // and the result is neither joined to a base address nor trimmed.
  html::QueryContext ctx;
  const html::Query query = html::Query::xpath(ctx, xpath);
  html::Page page(ctx, html);
  return page.select(ctx, query, attr, multi);
}

}  // namespace gleanstack::parser
