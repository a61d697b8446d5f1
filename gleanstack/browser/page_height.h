// The page height that the scroll and pagination loops compare, whatever driver took the
// snapshot.
#pragma once

#include <cstdint>
#include <string_view>

#include "gleanstack/browser/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::browser {

// The in-page height script: the largest of the document element's and the body's scroll and
// offset heights, in CSS pixels.
inline constexpr std::string_view kPageHeightScript =
    "(function(){var doc=document.documentElement||{};var body=document.body||{};"
    "return Math.max(doc.scrollHeight||0, body.scrollHeight||0, doc.offsetHeight||0, "
    "body.offsetHeight||0);})()";

// The page height of `snapshot`: its "scrollHeight" when set, else its "scroll_height" when
// set, else the height that the page itself tells through `browser` (the height script; 0 when
// there is no browser, the script fails or answers no number). A set value that does not
// convert to an integer raises.
std::int64_t page_height(BrowserAdapter* browser, const Json& snapshot);

}  // namespace gleanstack::browser
