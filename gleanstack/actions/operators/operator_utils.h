// Helpers shared by the step operators: the start line, address filters, the page's base.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/regex.h"

namespace gleanstack::actions {

// Logs "[<name>] start params=<params>" at info level; never fails.
void log_operator_start(std::string_view name, const Json& params);

// Reads a "require_substring" parameter: "a|b|c" (any of the parts) or "regex:<pattern>";
// none or an empty text means no restriction. A bad pattern raises RegexError.
std::pair<std::vector<std::string>, std::optional<Regex>> parse_require_substring(const Json& spec);

// The address of the page open in the context's browser and its host ("" and "" without one).
std::pair<std::string, std::string> get_base_url_and_host(const ExecContext& ctx);

// True when: same_host_only is false or the address's host matches base_host under host_mode
// ("exact": the same host; "registrable": the same registrable domain; "prefix": base_host or
// a subdomain of it; anything else counts as "registrable"), substrings is empty or the address
// holds one of them, and regex is absent or matches somewhere in it. An empty base_host
// accepts every host.
bool accept_url(const std::string& url, const std::string& base_host, bool same_host_only,
                const std::string& host_mode, const std::vector<std::string>& substrings,
                const std::optional<Regex>& regex);

}  // namespace gleanstack::actions
