// Helpers shared by the crawl service's source files.
#pragma once

#include <memory>
#include <string>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/json.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::crawler {

// A scratchpad key from a plan value; keys are texts.
std::string scratch_key(const Json& value);

// The number of entries of a list or map, or the characters of a text; TypeError otherwise.
std::size_t length_of(const Json& value);

// The object behind a required context field; AttributeError when it is unset.
template <class T>
T& require_field(const std::shared_ptr<T>& field, const char* name) {
  if (!field) throw AttributeError(std::string("CrawlerContext.") + name + " is not set");
  return *field;
}

}  // namespace gleanstack::crawler
