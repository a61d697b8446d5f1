// The tools the planner offers its agent beside the registered operations: a store into the
// run's scratchpad, a lookup in it and a page fetch through the context's fetcher.
#pragma once

#include <cstddef>
#include <vector>

#include "gleanstack/actions/base.h"
#include "gleanstack/core/json.h"

namespace gleanstack::actions {

// The most of a fetched body that tool_fetch_page hands back: characters of a text, bytes of a
// byte string.
inline constexpr std::size_t kFetchExcerptLimit = 64000;

// What a fetcher answers: passed through by the tool as they are. `body` is a text, a byte
// string (a binary value) or any other value.
struct FetchResponse {
  Json status;
  Json headers;
  Json body;
};

// A page fetcher that can also fetch an address outright; tool_fetch_page needs one.
class PageFetch {
 public:
  virtual ~PageFetch() = default;
  virtual FetchResponse fetch(const Json& url, const Json& method) = 0;
};

// "tool_store_kv": stores params "value" (none when missing) under params "key" and answers
// {"ok": true, "stored": {key: value}}. KeyError without "key"; TypeError for a key that is
// not a text.
Json _tool_store_kv(ExecContext& ctx, const Json& params);

// "tool_get_kv": answers {"key", "value"}, the value none when nothing is stored under the key.
Json _tool_get_kv(ExecContext& ctx, const Json& params);

// "tool_fetch_page": {"error": "fetcher_not_available"} without a fetcher; otherwise fetches
// params "url" with "method" ("GET" when missing) and answers {"status", "headers", "url",
// "body_excerpt"}. A fetcher that cannot fetch raises AttributeError; fetch errors pass.
Json _tool_fetch_page(ExecContext& ctx, const Json& params);

// The three tool specs, in registration order: "tool_store_kv", "tool_get_kv",
// "tool_fetch_page".
extern const std::vector<ActionSpec> actions_agent_tools;

}  // namespace gleanstack::actions
