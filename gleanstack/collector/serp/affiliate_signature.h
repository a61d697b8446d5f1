// The "md5" request signature of the shopping-affiliate gateways, and their timestamp.
#pragma once

#include <string>

#include "gleanstack/core/json.h"

namespace gleanstack::collector {

// Upper-case hex MD5 of app_secret, then key + text form of value for every entry ordered
// by key (code point order), then app_secret again. Text forms: texts as they are, integers
// in decimal, True/False, None, floats in their shortest round-trip form (10.0, 1e+16).
// `params` must be a map and `app_secret` text (TypeError naming the argument otherwise).
std::string affiliate_signature(const Json& params, const Json& app_secret);

// The host's local wall-clock time, "%Y-%m-%d %H:%M:%S".
std::string gateway_timestamp();

}  // namespace gleanstack::collector
