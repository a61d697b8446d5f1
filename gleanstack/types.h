// Task and page records shared by every part of the crawl path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gleanstack/core/json.h"

namespace gleanstack {

// Navigation wait state: "load", "domcontentloaded", "networkidle" or "commit".
using WaitFor = std::string;

// A page snapshot map: "html", "dom_serialized", "url", "title", optional "screenshot_png",
// and from the DevTools driver "scroll_height" and "total_nodes".
using TreeCapture = Json;

// How a browser gets a site's login state.
struct LoginProfile {
  std::string kind;                    // "cookie_jar", "chrome_profile", "cloud_profile"
  Json cookies = Json::array();        // list of cookie maps or name-to-value map
  Json storage = Json::object();       // {"localStorage": {...}, "sessionStorage": {...}}
  std::string user_data_dir;           // "chrome_profile": the browser's user-data folder
  std::string profile_dir;             // "chrome_profile": the profile folder inside it
};

// Page-opening options of a task.
struct CrawlOptions {
  std::optional<LoginProfile> profile;
  WaitFor wait_for = "networkidle";
  bool need_html = true;
  bool need_dom = true;
  bool need_screenshot = false;
  std::int64_t pause_after_open_ms = 0;
  std::int64_t human_verification_wait_ms = 0;
  bool wait_human_verification = false;
  std::optional<bool> use_llm_planner;  // false switches model planning off for the task
};

// One crawl request.
struct CrawlTask {
  std::string url;                       // start address
  std::string what;                      // plain-language goal
  std::optional<std::string> where;      // storage target; carried, not read
  std::shared_ptr<CrawlOptions> options; // handed unchanged to every page open
};

}  // namespace gleanstack
