#include "gleanstack/utils/html.h"

#include <optional>

#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"

namespace gleanstack::utils {
namespace {

// A block from an opening mark through the first ">" after it (when `to_tag_end`) and on to the
// first closing mark after that: the shortest match of "<open.*?>.*?</close>" (or "<!--.*?-->"),
// found with plain searches so that long pages cost linear time.
struct Block {
  Regex open;
  Regex close;
  bool to_tag_end;
};

std::string remove_blocks(const std::string& text, const Block& block) {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (true) {
    const auto open = block.open.search(text, pos);
    if (!open) break;
    std::size_t body = open->end;
    if (block.to_tag_end) {
      body = text.find('>', open->end);
      if (body == std::string::npos) break;
      ++body;
    }
    const auto close = block.close.search(text, body);
    // A later opening cannot do better: its closing mark would have to lie later still.
    if (!close) break;
    out.append(text, copied, open->start - copied);
    out.push_back(' ');
    copied = pos = close->end;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

const std::vector<Block>& blocks() {
  static const std::vector<Block> table = [] {
    const unsigned flags = Regex::kIgnoreCase | Regex::kDotAll;
    std::vector<Block> t;
    t.push_back({Regex("<script", flags), Regex("</script>", flags), true});
    t.push_back({Regex("<style", flags), Regex("</style>", flags), true});
    t.push_back({Regex("<noscript", flags), Regex("</noscript>", flags), true});
    t.push_back({Regex("<!--", flags), Regex("-->", flags), false});
    return t;
  }();
  return table;
}

// White space as the library counts it: Unicode separators, the C0 separators and controls.
const Regex& space_run() {
  static const Regex re(
      "[\\t\\n\\x{0b}\\x{0c}\\r\\x{1c}-\\x{1f} \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
      "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]+");
  return re;
}

}  // namespace

std::string _clean_html_for_llm(std::string_view html, std::int64_t max_len) {
  if (html.empty()) return "";
  std::string text(html);
  for (const Block& block : blocks()) text = remove_blocks(text, block);
  text = space_run().replace(text, " ");
  if (max_len > 0) text = cut_chars(text, static_cast<std::size_t>(max_len));
  return strip(text);
}

}  // namespace gleanstack::utils
