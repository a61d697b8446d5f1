/*
 * Inspects a list of records by their field names, without changing it. is_structured_data and
 * needs_field_adaptation judge the whole list by its first record, while collect_all_fields reads
 * every one. All three insist on a list; an empty one gives false or an empty set.
 */
#include "gleanstack/parser/record_detection.h"

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::parser {

const std::set<std::string, std::less<>> kStructuredFields = {
    "title",     "cover",  "price",     "author",     "desc",      "likes",
    "link",      "sku",    "shop",      "tags",       "comments",  "views",
    "img",       "image",  "image_url", "image_link", "picture",   "thumbnail",
    "cover_url", "sales",  "platform",  "jd_tags",    "tb_tags",   "rating",
    "followers", ".title", ".cover",    ".price",     "[data-sku]"};

const std::set<std::string, std::less<>> kDetectionMetadataFields = {"url",        "html",  "dom",
                                                                     "screenshot", "index", "href"};

namespace {

// Callers must have ruled out an empty list, since front() has no defined result on one. A first
// element that is not a map raises.
const Json& first_record(const Json& pages) {
  const Json& first = pages.front();
  if (!first.is_object()) raise_kind_error("pages[0]", "dict", first);
  return first;
}

// Length of a value as the dynamic language's len() gives it.
std::size_t length_of(const Json& v) {
  // Text is measured with char_count and not with size(), which would count UTF-8 bytes and make
  // Chinese pages look about three times as long.
  if (v.is_string()) return char_count(v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) return v.size();
  throw TypeError("object of type '" + type_name(v) + "' has no len()");
}

}  // namespace

bool is_structured_data(const Json& pages) {
  require_list(pages, "pages");
  if (pages.empty()) return false;
  const Json& first = first_record(pages);
  std::set<std::string> fields;  // sorted by code point
  for (auto it = first.begin(); it != first.end(); ++it) {
    // Metadata names are left out first, so a record with just "url" and "html" has no name left
    // to judge and is not structured.
    if (!kDetectionMetadataFields.contains(it.key())) fields.insert(it.key());
  }
  bool known = false;
  bool selector_like = false;
  for (const std::string& f : fields) {
    known = known || kStructuredFields.contains(f);
    // "[" and ">" count anywhere in the name, "." and "#" only at its start: "div > a" and "#main"
    // look like selectors, "v1.2" does not.
    selector_like = selector_like || f.find_first_of("[>") != std::string::npos ||
                    starts_with(f, ".") || starts_with(f, "#");
  }
  const Json html = value_or(first, "html", nullptr);
  // truthy() comes first because length_of raises on null, which is what a missing "html" reads
  // as. The limit is exclusive: a record with "title" and 5000 characters of html is structured,
  // with 5001 it is not.
  const bool long_html = truthy(html) && length_of(html) > 5000;
  const bool structured = (known || selector_like) && !long_html;
  Json names = Json::array();
  for (const std::string& f : fields) names.push_back(f);
  logging::get_logger().info(std::string(structured
                                             ? "[StructuredDataParser] 检测到结构化数据，字段："
                                             : "[StructuredDataParser] 检测到 HTML 快照，字段：") +
                             text_form(names));
  return structured;
}

bool needs_field_adaptation(const Json& pages) {
  require_list(pages, "pages");
  if (pages.empty()) return false;
  const Json& first = first_record(pages);
  for (auto it = first.begin(); it != first.end(); ++it) {
    const std::string& name = it.key();
    // Wider than the test above: "]" and a "#" in the middle of a name count too. A lone "." does
    // not.
    if (name.find_first_of("[]>#") != std::string::npos) return true;
    if (starts_with(name, ".") && char_count(name) > 1) return true;
  }
  return false;
}

std::set<std::string> collect_all_fields(const Json& pages) {
  require_list(pages, "pages");
  std::set<std::string> out;
  for (const Json& page : pages) {
    // Unlike the two checks above, an element that is not a map raises nothing here.
    if (!page.is_object()) continue;
    for (auto it = page.begin(); it != page.end(); ++it) out.insert(it.key());
  }
  return out;
}

}  // namespace gleanstack::parser
