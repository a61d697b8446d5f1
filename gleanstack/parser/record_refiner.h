// The structured-data parser: reduces records that are already structured (list cards) to the
// fields a plain-language goal asks for, with the chat model choosing the fields.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gleanstack/core/json.h"
#include "gleanstack/llm/chat_base.h"
#include "gleanstack/parser/base.h"
#include "gleanstack/parser/record_detection.h"
#include "gleanstack/parser/schema.h"

namespace gleanstack::parser {

class StructuredDataParser : public Parser {
 public:
  // Fields never offered to the model and never kept: "url", "html", "dom", "screenshot",
  // "index", "platform".
  static const std::set<std::string, std::less<>> metadata_fields;

  // `service` is where the field choice's backend sends its requests; without one, the service
  // the environment names.
  explicit StructuredDataParser(std::shared_ptr<ParseOptions> options = nullptr,
                                std::optional<llm::ModelServiceConfig> service = std::nullopt);

  // Without a goal the records come back as they are. Otherwise selector-named keys are mapped
  // to standard names (ListFieldAdapter), the model picks the fields that serve the goal (all
  // candidates when it cannot), every record is projected onto them in the model's order,
  // records left empty are dropped, and the list is de-duplicated on options().dedupe_on when
  // that field was picked. `pages` must be a list; `schema` and `extra` are ignored.
  Json parse(const Json& pages, const std::optional<std::string>& what = std::nullopt,
             const Schema* schema = nullptr, const Json& extra = Json::object()) override;

  bool _needs_field_adaptation(const Json& pages) const { return needs_field_adaptation(pages); }
  std::set<std::string> _collect_all_fields(const Json& pages) const {
    return collect_all_fields(pages);
  }

  // The field names to keep: what the model names among the candidates (the fields less
  // metadata_fields), or every candidate when its answer is unusable or the call fails.
  std::vector<std::string> _filter_fields_by_llm(const Json& pages,
                                                 const std::set<std::string>& all_fields,
                                                 const std::string& what) const;

  // `items` less the records whose `dedupe_key` value is false or was seen before.
  Json _deduplicate(const Json& items, const std::string& dedupe_key) const;

  static bool is_structured_data(const Json& pages) { return parser::is_structured_data(pages); }

  const std::shared_ptr<ParseOptions>& options() const { return options_; }

 private:
  std::shared_ptr<ParseOptions> options_;
  std::optional<llm::ModelServiceConfig> service_;
};

}  // namespace gleanstack::parser
