// A page snapshot as a typed record, convertible to the snapshot map (TreeCapture).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gleanstack/core/json.h"
#include "gleanstack/types.h"

namespace gleanstack::browser {

struct Snapshot {
  std::string url;
  std::string title;
  std::optional<std::string> html;
  std::optional<Json> dom_serialized;
  std::optional<std::vector<std::uint8_t>> screenshot_png;

  // Exactly "url", "title", "html", "dom_serialized", "screenshot_png" in this order; a field
  // that is none gives null; the screenshot stays bytes (a binary value).
  TreeCapture to_dict() const;

  bool operator==(const Snapshot&) const = default;
};

}  // namespace gleanstack::browser
