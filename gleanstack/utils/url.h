// Web addresses: splitting, joining, resolving, query decoding and encoding, domains.
// The one place the library takes addresses apart; every module uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::utils {

// The parts of an address, texts kept as written (no normalisation).
struct UrlParts {
  std::string scheme;    // lower-cased
  std::string netloc;    // user info, host and port as written
  std::string path;
  std::string params;    // ";params" of the last path segment (urlparse only)
  std::string query;     // without "?"
  std::string fragment;  // without "#"

  // Host name in lower case without user info, port or IPv6 brackets; empty when none.
  std::string hostname() const;
  // Port number when one is written; throws ValueError when it is not a valid port.
  std::optional<int> port() const;
  bool operator==(const UrlParts&) const = default;
};

// Splits scheme://netloc/path;params?query#fragment.
UrlParts urlparse(std::string_view url, std::string_view default_scheme = "",
                  bool allow_fragments = true);
// As urlparse, but the path keeps its ";params".
UrlParts urlsplit(std::string_view url, std::string_view default_scheme = "",
                  bool allow_fragments = true);
std::string urlunparse(const UrlParts& parts);
std::string urlunsplit(const UrlParts& parts);

// Resolves `ref` against `base` (RFC 3986, section 5.2). An absolute reference, or any
// reference against an empty base, comes back exactly as given.
std::string urljoin(std::string_view base, std::string_view ref);

// Host of an address (see UrlParts::hostname); empty when it has none.
std::string url_host(std::string_view url);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Form-decodes a query ("a=1&b=2"): "+" is a blank, %XX escapes are decoded (invalid UTF-8
// becomes U+FFFD). Pairs without a value are kept only when keep_blank_values.
QueryPairs parse_qsl(std::string_view query, bool keep_blank_values = false);
// The same as an ordered map from name to the list of its values.
Json parse_qs(std::string_view query, bool keep_blank_values = false);

// Form-encodes pairs: "k=v&k2=v2" with quote_plus on names and values.
std::string urlencode(const QueryPairs& pairs);
// Form-encodes a map; a list value gives one pair per item; other values use their text form.
std::string urlencode(const Json& map);

// Percent-encoding of UTF-8 bytes; letters, digits, "_.-~" and `safe` stay.
std::string quote(std::string_view text, std::string_view safe = "/");
// As quote, and blanks become "+".
std::string quote_plus(std::string_view text, std::string_view safe = "");
// Decodes %XX escapes (invalid UTF-8 becomes U+FFFD).
std::string unquote(std::string_view text);
// As unquote, and "+" becomes a blank first.
std::string unquote_plus(std::string_view text);

// The registrable domain of a host by the public suffix list ("a.b.example.co.uk" ->
// "example.co.uk"); the host itself for IP addresses and hosts without one.
std::string registrable_domain(std::string_view host);

// True when the address is an absolute http or https address (scheme in any case) with a host;
// false for anything else, addresses that cannot be split included.
// Addresses taken from page content, records or a model are opened or fetched only then.
bool is_web_url(std::string_view url);

// The address as a browser sends it (WHATWG URL rules): blanks and control characters around
// it and tabs and line breaks inside it dropped; a backslash before the query read as a slash
// (http and https); the bytes of the path, query and fragment percent-encode sets written as
// "%XX". "%" escapes already written are kept, and so are the scheme and the authority.
// ValueError for an address holding a NUL.
std::string encode_web_url(std::string_view url);

// The address with any user information ("user:password@") before the host replaced by "***",
// for log lines and error texts; other addresses come back unchanged.
std::string redact_url(std::string_view url);
// The address without its user information, as a Referer header carries it.
std::string strip_userinfo(std::string_view url);

}  // namespace gleanstack::utils
