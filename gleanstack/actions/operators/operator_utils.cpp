#include "gleanstack/actions/operators/operator_utils.h"

#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::actions {

void log_operator_start(std::string_view name, const Json& params) {
  try {
    logging::get_logger().info("[" + std::string(name) + "] start params=" +
                               json_text(params, /*ensure_ascii=*/false));
  } catch (const std::exception&) {
  }
}

std::pair<std::vector<std::string>, std::optional<Regex>> parse_require_substring(const Json& spec) {
  std::vector<std::string> parts;
  if (spec.is_null()) return {parts, std::nullopt};
  if (spec.is_array()) {
    for (const auto& item : spec) {
      std::string s = strip(text_form(item));
      if (!s.empty()) parts.push_back(std::move(s));
    }
    return {parts, std::nullopt};
  }
  const std::string text = strip(text_form(spec));
  if (text.empty()) return {parts, std::nullopt};
  if (text.starts_with("regex:")) {
    return {parts, Regex(text.substr(6))};
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    auto bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    std::string piece = strip(std::string_view(text).substr(start, bar - start));
    if (!piece.empty()) parts.push_back(std::move(piece));
    start = bar + 1;
  }
  return {parts, std::nullopt};
}

std::pair<std::string, std::string> get_base_url_and_host(const ExecContext& ctx) {
  if (!ctx.browser) return {"", ""};
  std::string url = ctx.browser->current_url();
  std::string host = utils::url_host(url);
  return {std::move(url), std::move(host)};
}

bool accept_url(const std::string& url, const std::string& base_host, bool same_host_only,
                const std::string& host_mode, const std::vector<std::string>& substrings,
                const std::optional<Regex>& regex) {
  if (same_host_only && !base_host.empty()) {
    const std::string host = utils::url_host(url);
    const std::string base = ascii_lower(base_host);
    bool same = false;
    if (host_mode == "exact") {
      same = host == base;
    } else if (host_mode == "prefix") {
      same = host == base || host.ends_with("." + base);
    } else {
      same = !host.empty() && utils::registrable_domain(host) == utils::registrable_domain(base);
    }
    if (!same) return false;
  }
  if (!substrings.empty()) {
    bool found = false;
    for (const auto& s : substrings) {
      if (url.find(s) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (regex && !regex->contains(url)) return false;
  return true;
}

}  // namespace gleanstack::actions
