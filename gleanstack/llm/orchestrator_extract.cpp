// Finding the plan document in a model reply.
#include <optional>
#include <string>
#include <string_view>

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/llm/orchestrator.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::llm {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

bool space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  next = pos;
  return pos < text.size() && is_space(next_code_point(text, next));
}

// The capture of ```json\s*(.*?)\s*``` (dot matching line breaks): after the first "```json"
// and the white space that follows it, up to the white space before the next fence.
std::optional<std::string> fenced_document(std::string_view text) {
  const std::size_t open = text.find(kJsonFence);
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t start = open + kJsonFence.size();
  for (std::size_t next; space_at(text, start, next);) start = next;
  const std::size_t close = text.find(kFence, start);
  if (close == std::string_view::npos) return std::nullopt;
  // The capture ends where the run of white space before the fence begins.
  std::size_t end = start;
  for (std::size_t pos = start, next; pos < close; pos = next) {
    if (!space_at(text, pos, next)) end = next;
  }
  return std::string(text.substr(start, end - start));
}

// The span from the first "{" to the last "}".
std::optional<std::string> brace_span(std::string_view text) {
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  return std::string(text.substr(open, close - open + 1));
}

// Drops "//" line comments outside quoted strings (either quote opens one); the line end stays.
std::string strip_line_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  bool in_str = false;
  char quote = '\0';
  bool esc = false;
  std::size_t i = 0;
  while (i < n) {
    const char ch = s[i];
    if (in_str) {
      out.push_back(ch);
      if (esc) {
        esc = false;
      } else if (ch == '\\') {
        esc = true;
      } else if (ch == quote) {
        in_str = false;
      }
      ++i;
    } else if (ch == '"' || ch == '\'') {
      in_str = true;
      quote = ch;
      esc = false;
      out.push_back(ch);
      ++i;
    } else if (ch == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
      if (i < n) out.push_back(s[i++]);
    } else {
      out.push_back(ch);
      ++i;
    }
  }
  return out;
}

// ",\s*([}\]])" -> "\1": a comma followed by white space and a closing bracket goes, with
// the white space; strings are not looked at.
std::string remove_trailing_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ',') {
      std::size_t j = i + 1;
      for (std::size_t next; space_at(s, j, next);) j = next;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) {
        out.push_back(s[j]);
        i = j + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::optional<PlanConfig> Orchestrator::_extract_plan_config_from_json(const Json& text) const {
  const std::string& reply = require_text(text, "text");
  std::optional<std::string> json_str = fenced_document(reply);
  if (!json_str) json_str = brace_span(reply);
  if (!json_str) return std::nullopt;
  const std::string json_str_clean = remove_trailing_commas(strip_line_comments(*json_str));
  const auto& log = logging::get_logger();
  try {
    PlanConfig plan = PlanConfig::from_dict(parse_json_lenient(json_str_clean));
    log.info("[Orchestrator] 成功解析 plan_config");
    return plan;
  } catch (const std::exception& e) {
    log.error(std::string("[Orchestrator] JSON 解析失败: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace gleanstack::llm
