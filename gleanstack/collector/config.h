// Records that describe a search site: its address, its credential and its settings.
#pragma once

#include <optional>
#include <string>

#include "gleanstack/core/json.h"

namespace gleanstack::collector {

// The keys a service hands out; a field not given stays none.
struct ApiCredential {
  std::optional<std::string> api_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> token;
};

// One search site.
struct SearchSiteConfig {
  std::string base_url;                     // service address; request paths are joined to it
  std::optional<ApiCredential> credential;  // none: clients that read it fail
  double timeout = 30.0;                    // seconds for one whole request
  Json default_params = Json::object();     // service parameters ("access_token", "adzone_id")
  Json extra = Json::object();              // client settings ("search_path", "extra_params", ...)
};

}  // namespace gleanstack::collector
