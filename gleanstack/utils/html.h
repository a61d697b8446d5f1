// Page HTML trimmed for model prompts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gleanstack::utils {

// Removes script, style and noscript blocks and comments (each becomes one blank), squeezes
// white-space runs to one blank, cuts to `max_len` characters when it is above 0 and strips
// the ends. Works on the text alone; the result need not be valid HTML.
std::string _clean_html_for_llm(std::string_view html, std::int64_t max_len = 30000);

}  // namespace gleanstack::utils
