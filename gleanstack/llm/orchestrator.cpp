/*
 * Builds the planner and holds the value helpers that its agent loop shares. Construction makes
 * the chat backend from the settings first and registers the agent tools afterwards; only the
 * second step may fail without ending it. The helpers in `detail` read loosely typed JSON, such as
 * model replies and page summaries, under fixed rules for lists, texts and maps, and throw typed
 * errors for a kind they do not accept. Masking works on a copy, so the caller's value keeps its
 * secrets.
 */
#include "gleanstack/llm/orchestrator.h"

#include <algorithm>
#include <cstddef>
#include <set>

#include "gleanstack/actions/assist_kit.h"
#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/llm/model_backend.h"
#include "gleanstack/llm/orchestrator_internal.h"
#include "gleanstack/logging/manager.h"

namespace gleanstack::llm {
namespace {

std::unique_ptr<ChatModel> make_backend(const std::shared_ptr<const config::ModelSettings>& cfg,
                                        std::optional<ModelServiceConfig> service) {
  // Checked before the dereference below. The constructor calls this from its initializer list, so
  // the error leaves the constructor and no Orchestrator exists without settings.
  if (!cfg) throw AttributeError("'NoneType' object has no attribute 'model_family'");
  return build_backend(*cfg, std::move(service));
}

}  // namespace

namespace detail {

Json chat_message(const char* role, Json content) {
  Json message = Json::object();
  message["role"] = role;
  message["content"] = std::move(content);
  return message;
}

// A list gives its items, a text one entry per code point and a map its keys; a number, a boolean
// or null throws.
std::vector<Json> sequence_entries(const Json& value) {
  std::vector<Json> out;
  if (value.is_array()) {
    out.assign(value.begin(), value.end());
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t start = pos;
      // Moves `pos` past one whole code point, so a character of several bytes stays in one entry:
      // "hé" gives "h" and "é", though it is three bytes long.
      next_code_point(text, pos);
      out.emplace_back(text.substr(start, pos - start));
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) out.emplace_back(it.key());
  } else {
    throw TypeError("'" + type_name(value) + "' object is not iterable");
  }
  return out;
}

// Takes at most `n` entries from the front. Unlike sequence_entries it refuses a map, which has no
// leading part to cut.
std::vector<Json> first_entries(const Json& value, std::size_t n) {
  if (value.is_array()) {
    // Keeps the end iterator inside the list: three items with `n` 10 give a count of 3.
    const std::size_t count = std::min(n, value.size());
    return std::vector<Json>(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (value.is_string()) {
    std::vector<Json> out;
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t pos = 0; pos < text.size() && out.size() < n;) {
      const std::size_t start = pos;
      next_code_point(text, pos);
      out.emplace_back(text.substr(start, pos - start));
    }
    return out;
  }
  if (value.is_object()) throw TypeError("unhashable type: 'slice'");
  throw TypeError("'" + type_name(value) + "' object is not subscriptable");
}

Json get_or(const Json& map, std::string_view key, Json fallback) {
  if (!map.is_object()) {
    throw AttributeError("'" + type_name(map) + "' object has no attribute 'get'");
  }
  return value_or(map, key, std::move(fallback));
}

std::optional<Json> answer_message(const Json& reply) { return llm::reply_message(reply); }

namespace {

// Names of map entries whose values are secrets (lower case, "-" read as "_").
bool secret_key(std::string_view key) {
  static const std::set<std::string, std::less<>> kSecretKeys = {
      "cookie",        "cookies",       "set_cookie", "authorization", "proxy_authorization",
      "api_key",       "apikey",        "x_api_key",  "access_token",  "refresh_token",
      "id_token",      "token",         "password",   "passwd",        "secret",
      "client_secret", "session_token", "private_key"};
  // The whole normalized name has to match an entry: "X-Api-Key" becomes "x_api_key" and is found.
  std::string name = ascii_lower(key);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return kSecretKeys.count(name) != 0;
}

// A browser cookie: {"name", "value", and a cookie attribute}.
bool cookie_record(const Json& map) {
  // Both names alone are not enough, since plain name/value pairs are common in other data; one
  // cookie attribute must be there too.
  if (!map.contains("name") || !map.contains("value")) return false;
  for (const char* key : {"domain", "path", "expires", "httpOnly", "secure", "sameSite"}) {
    if (map.contains(key)) return true;
  }
  return false;
}

}  // namespace

Json mask_secrets(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mask_secrets(item));
    return out;
  }
  if (!value.is_object()) return value;
  const bool cookie = cookie_record(value);
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A truthy secret is replaced whole, even when it is a list or a map. An empty or null one is
    // kept, which shows that nothing was set. {"name": "sid", "value": "abc", "path": "/"} keeps
    // its name and path and gets "***" as value.
    const bool hidden = secret_key(it.key()) || (cookie && it.key() == "value");
    out[it.key()] = hidden && truthy(it.value()) ? Json("***") : mask_secrets(it.value());
  }
  return out;
}

}  // namespace detail

// Members are initialized in the order the class declares them, so `cfg_` must stay declared
// before `backend_`: make_backend reads the member after the argument has been moved from.
Orchestrator::Orchestrator(std::shared_ptr<const config::ModelSettings> cfg,
                           std::shared_ptr<actions::ActionRegistry> registry,
                           std::shared_ptr<PlannerOptions> opts,
                           std::optional<ModelServiceConfig> service)
    : cfg_(std::move(cfg)),
      opts_(opts ? std::move(opts) : std::make_shared<PlannerOptions>()),
      backend_(make_backend(cfg_, std::move(service))),
      registry_(std::move(registry)) {
  // A null registry throws inside this block too, so it ends as a warning and the planner is still
  // built. Specs registered before a failure stay registered.
  try {
    actions::ActionRegistry& target = require_registry("register");
    for (const actions::ActionSpec& spec : actions::actions_agent_tools) target.register_spec(spec);
  } catch (const std::exception& e) {
    logging::get_logger().warning(
        std::string("[Orchestrator] Failed to register default agent tools: ") + e.what());
  }
  last_list_schema = Json{{"item_selector", "a"}};
  last_detail_schema = Json{{"fields", Json::object()}};
}

// The dereference holds for every constructed planner, because make_backend throws on null
// settings.
const config::ModelSettings& Orchestrator::cfg() const { return *cfg_; }

// `what` only fills the error text; callers pass the name of the registry method they are about to
// use.
actions::ActionRegistry& Orchestrator::require_registry(const char* what) const {
  if (!registry_) {
    throw AttributeError(std::string("'NoneType' object has no attribute '") + what + "'");
  }
  return *registry_;
}

}  // namespace gleanstack::llm
