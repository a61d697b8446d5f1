/*
 * Splits addresses into parts and joins them again, resolves relative references, converts percent
 * escapes and query strings, and finds a host's registrable domain. urlsplit is the base:
 * urlparse, url_host and is_web_url call it, and urlunsplit goes the other way. urljoin uses
 * parse_ref instead, which tells an absent part from an empty one. encode_web_url readies an
 * address for a request and leaves its existing escapes alone. Unbalanced brackets, bad ports and
 * NUL bytes raise ValueError, which url_host and is_web_url turn into an empty or false result.
 */
#include "gleanstack/utils/url.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"

namespace gleanstack::utils {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

bool in_list(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The empty scheme is listed so that relative addresses have their ";" parameters split off too.
bool uses_params(std::string_view scheme) {
  return in_list(scheme, {"", "ftp", "hdl", "prospero", "http", "imap", "https", "shttp", "rtsp",
                          "rtspu", "sip", "sips", "mms", "sftp", "tel"});
}

bool uses_netloc(std::string_view scheme) {
  return in_list(scheme, {"",     "ftp",     "http",  "gopher", "nntp",    "telnet", "imap",
                          "wais", "file",    "mms",   "https",  "shttp",   "snews",  "prospero",
                          "rtsp", "rtspu",   "rsync", "svn",    "svn+ssh", "sftp",   "nfs",
                          "git",  "git+ssh", "ws",    "wss"});
}

// Leading C0 controls and blanks go; tabs and line breaks anywhere go.
std::string clean_input(std::string_view url) {
  // The unsigned cast matters where char is signed: bytes from 0x80 up would compare as negative
  // and be dropped as if they were blanks.
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string out;
  out.reserve(url.size() - start);
  for (std::size_t i = start; i < url.size(); ++i) {
    const char c = url[i];
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// Length of a scheme at the start of `s` (the text before ":"), 0 when there is none.
std::size_t scheme_length(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(s[i])) return 0;
  }
  return colon;
}

// Reference components with presence flags, for RFC 3986 resolution.
struct Ref {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

Ref parse_ref(std::string_view s) {
  Ref r;
  if (std::size_t n = scheme_length(s)) {
    r.scheme = std::string(s.substr(0, n));
    s.remove_prefix(n + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const auto end = s.find_first_of("/?#");
    r.authority = std::string(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  // The fragment is cut before the query, because a "?" after "#" belongs to the fragment: "p#a?b"
  // has the fragment "a?b" and no query.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    r.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    r.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  r.path = std::string(s);
  return r;
}

// Moves segments from `in` to `out` and takes the last one back for each "..". For "/a/b/../c",
// `out` grows to "/a/b", shrinks to "/a" and ends as "/a/c".
std::string remove_dot_segments(std::string_view input) {
  std::string in(input);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      // Two characters go, not three, so the slash that starts the next segment remains.
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const auto slash = out.rfind('/');
      // At the root there is nothing left to take back, so `out` just stays empty and "/../x"
      // gives "/x".
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      // A leading slash moves together with its segment, so the search starts after it. At least
      // one character moves each time, which guarantees that the loop ends.
      const std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const std::size_t n = next == std::string::npos ? in.size() : next;
      out.append(in, 0, n);
      in.erase(0, n);
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Host and port text of a netloc, IPv6 brackets kept on the host.
std::pair<std::string_view, std::optional<std::string_view>> host_port(std::string_view netloc) {
  // The last "@" ends the user part, so "u:p@q@h:1" gives host "h" and port "1".
  const auto at = netloc.rfind('@');
  std::string_view hp = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  // Brackets are handled first because an IPv6 host contains colons itself: "[::1]:80" splits into
  // "[::1]" and "80".
  if (hp.starts_with('[')) {
    const auto close = hp.find(']');
    if (close == std::string_view::npos) return {hp, std::nullopt};
    std::string_view rest = hp.substr(close + 1);
    if (rest.starts_with(':')) return {hp.substr(0, close + 1), rest.substr(1)};
    return {hp.substr(0, close + 1), std::nullopt};
  }
  // The first colon splits, so "h:1:2" gives the port text "1:2", which port() then refuses.
  const auto colon = hp.find(':');
  if (colon == std::string_view::npos) return {hp, std::nullopt};
  return {hp.substr(0, colon), hp.substr(colon + 1)};
}

}  // namespace

// Drops the user part, port and brackets and lower-cases the host: "u@[FE80::1%Eth0]:80" gives
// "fe80::1%Eth0".
std::string UrlParts::hostname() const {
  std::string_view host = host_port(netloc).first;
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    if (host.ends_with(']')) host.remove_suffix(1);
    // A zone id ("%eth0") keeps its case.
    const auto pct = host.find('%');
    if (pct != std::string_view::npos) {
      return ascii_lower(host.substr(0, pct)) + std::string(host.substr(pct));
    }
  }
  return ascii_lower(host);
}

std::optional<int> UrlParts::port() const {
  const auto port_text = host_port(netloc).second;
  if (!port_text || port_text->empty()) return std::nullopt;
  // At most nine digits reach stoi, so the number fits an int and cannot overflow. A sign is not a
  // digit, so no negative port gets through.
  if (!std::all_of(port_text->begin(), port_text->end(), is_digit) || port_text->size() > 9) {
    throw ValueError("Port could not be cast to integer value as " +
                     repr_form(Json(std::string(*port_text))));
  }
  const int port = std::stoi(std::string(*port_text));
  if (port > 65535) throw ValueError("Port out of range 0-65535");
  return port;
}

// Cuts pieces off the front, then fragment and query off the back, and what is left is the path.
// `default_scheme` is used only when the address has none. The parts are copied as written, with
// escapes left undecoded.
UrlParts urlsplit(std::string_view url_in, std::string_view default_scheme, bool allow_fragments) {
  const std::string cleaned = clean_input(url_in);
  std::string_view url = cleaned;
  UrlParts parts;
  parts.scheme = ascii_lower(default_scheme);
  if (std::size_t n = scheme_length(url)) {
    parts.scheme = ascii_lower(url.substr(0, n));
    url.remove_prefix(n + 1);
  }
  if (url.starts_with("//")) {
    const auto end = url.find_first_of("/?#", 2);
    // `end` counts from the start of the text, so the two slashes are taken off: in "//h:1/p" it
    // is 5 and the netloc is the three characters "h:1".
    parts.netloc = std::string(url.substr(2, end == std::string_view::npos ? end : end - 2));
    url = end == std::string_view::npos ? std::string_view{} : url.substr(end);
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) throw ValueError("Invalid IPv6 URL");
  }
  // Without fragments a "#" stays in the query or the path.
  if (allow_fragments) {
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
      parts.fragment = std::string(url.substr(hash + 1));
      url = url.substr(0, hash);
    }
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    parts.query = std::string(url.substr(q + 1));
    url = url.substr(0, q);
  }
  parts.path = std::string(url);
  return parts;
}

UrlParts urlparse(std::string_view url, std::string_view default_scheme, bool allow_fragments) {
  UrlParts parts = urlsplit(url, default_scheme, allow_fragments);
  if (uses_params(parts.scheme) && parts.path.find(';') != std::string::npos) {
    const auto last_slash = parts.path.rfind('/');
    // Only the last path segment gives parameters: "/a;x/b;y" becomes path "/a;x/b" with params
    // "y", and "/a;x/b" is left whole.
    const auto semi = parts.path.find(';', last_slash == std::string::npos ? 0 : last_slash);
    if (semi != std::string::npos) {
      parts.params = parts.path.substr(semi + 1);
      parts.path.erase(semi);
    }
  }
  return parts;
}

std::string urlunsplit(const UrlParts& p) {
  std::string url = p.path;
  if (!p.netloc.empty() || (!p.scheme.empty() && uses_netloc(p.scheme) && !url.starts_with("//"))) {
    // A path without a leading slash would run into the host, so netloc "h" and path "x" give
    // "//h/x".
    if (!url.empty() && url[0] != '/') url = "/" + url;
    url = "//" + p.netloc + url;
  }
  if (!p.scheme.empty()) url = p.scheme + ":" + url;
  // Empty parts are not written, so an address ending in a bare "?" loses it when split and joined
  // again.
  if (!p.query.empty()) url += "?" + p.query;
  if (!p.fragment.empty()) url += "#" + p.fragment;
  return url;
}

std::string urlunparse(const UrlParts& p) {
  // Works on a copy and puts the parameters back behind the path, which undoes urlparse's split.
  UrlParts s = p;
  if (!p.params.empty()) s.path = p.path + ";" + p.params;
  s.params.clear();
  return urlunsplit(s);
}

std::string urljoin(std::string_view base_in, std::string_view ref_in) {
  if (base_in.empty()) return std::string(ref_in);
  if (ref_in.empty()) return std::string(base_in);
  const std::string ref_clean = clean_input(ref_in);
  const Ref r = parse_ref(ref_clean);
  // A reference with its own scheme is returned as given, without the cleaning or the removal of
  // dot segments.
  if (r.scheme) return std::string(ref_in);
  const Ref b = parse_ref(clean_input(base_in));

  Ref t;
  if (r.authority) {
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.query = r.query;
  } else {
    // An empty path keeps the base's path. "?q=2" then replaces the query, while "#f" alone keeps
    // the base's query too.
    if (r.path.empty()) {
      t.path = b.path;
      t.query = r.query ? r.query : b.query;
    } else {
      if (r.path.starts_with('/')) {
        t.path = remove_dot_segments(r.path);
      } else {
        std::string merged;
        if (b.authority && b.path.empty()) {
          merged = "/" + r.path;
        } else {
          const auto slash = b.path.rfind('/');
          // The base's last segment is dropped up to its slash, since a reference is relative to
          // the folder.
          merged =
              (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
        }
        t.path = remove_dot_segments(merged);
      }
      t.query = r.query;
    }
    t.authority = b.authority;
  }
  t.scheme = b.scheme;
  // The base's fragment is not inherited, even when the reference has none.
  t.fragment = r.fragment;

  std::string out;
  if (t.scheme) out += *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

std::string url_host(std::string_view url) {
  try {
    return urlsplit(url).hostname();
  } catch (const ValueError&) {
    return {};
  }
}

std::string unquote(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return sanitize_utf8(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" at the end and a malformed "%zz"
    // stay as they are. "%41" gives 4 * 16 + 1 = 65, which is "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // UTF-8 is checked after all escapes are joined, because one character can span several of them,
  // as "%C3%A9" does.
  return sanitize_utf8(bytes);
}

std::string unquote_plus(std::string_view text) {
  std::string s(text);
  // Must run before decoding, so that an escaped plus survives: "a+b%2Bc" gives "a b+c".
  std::replace(s.begin(), s.end(), '+', ' ');
  return unquote(s);
}

std::string quote(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Works byte by byte, so a two-byte character becomes two escapes. The 0x80 test keeps
    // non-ASCII bytes escaped even if `safe` contains them.
    if (is_alpha(ch) || is_digit(ch) || ch == '_' || ch == '.' || ch == '-' || ch == '~' ||
        (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string quote_plus(std::string_view text, std::string_view safe) {
  if (text.find(' ') == std::string_view::npos) return quote(text, safe);
  std::string with_space(safe);
  // The space is let through quote and turned into "+" afterwards. A real plus is already "%2B" by
  // then, unless `safe` lists it: "a b+c" gives "a+b%2Bc".
  with_space.push_back(' ');
  std::string out = quote(text, with_space);
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

QueryPairs parse_qsl(std::string_view query, bool keep_blank_values) {
  QueryPairs out;
  std::size_t start = 0;
  // The last piece sets `start` to one past the size, which ends the loop. After a trailing "&"
  // one empty piece is seen and skipped.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string_view name = piece;
    std::string_view value;
    if (eq == std::string_view::npos) {
      // With blanks kept, "a=1&b&c=" gives three pairs, the last two with empty values; otherwise
      // it gives only "a".
      if (!keep_blank_values) continue;
    } else {
      name = piece.substr(0, eq);
      // Only the first "=" splits, so "a=b=c" has the value "b=c".
      value = piece.substr(eq + 1);
    }
    if (!value.empty() || keep_blank_values) {
      out.emplace_back(unquote_plus(name), unquote_plus(value));
    }
  }
  return out;
}

Json parse_qs(std::string_view query, bool keep_blank_values) {
  Json out = Json::object();
  for (auto& [name, value] : parse_qsl(query, keep_blank_values)) {
    // Indexing creates a null entry for a new name, which then becomes a list. Values are lists
    // even for a single hit: "a=1&b=2&a=3" gives a: ["1", "3"] and b: ["2"].
    Json& list = out[name];
    if (list.is_null()) list = Json::array();
    list.push_back(value);
  }
  return out;
}

std::string urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += quote_plus(name) + "=" + quote_plus(value);
  }
  return out;
}

std::string urlencode(const Json& map) {
  QueryPairs pairs;
  if (map.is_object()) {
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it.value().is_array()) {
        // A list repeats its name, so t: [1, 2] gives "t=1&t=2", and an empty list leaves no
        // trace. A value that is not a map gives an empty string.
        for (const auto& item : it.value()) pairs.emplace_back(it.key(), text_form(item));
      } else {
        pairs.emplace_back(it.key(), text_form(it.value()));
      }
    }
  }
  return urlencode(pairs);
}

std::string registrable_domain(std::string_view host_in) {
  std::string host = ascii_lower(host_in);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return host;
  std::array<unsigned char, 16> addr{};
  // Addresses are returned whole, because suffix rules would treat the last numbers of an IPv4
  // address as domain labels. Brackets were removed above, as inet_pton does not accept them.
  if (inet_pton(AF_INET, host.c_str(), addr.data()) == 1 ||
      inet_pton(AF_INET6, host.c_str(), addr.data()) == 1) {
    return host;
  }
  // Built on first use and kept for the life of the process. The newest list libpsl can find is
  // preferred, with its built-in one as the fallback.
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  if (ctx == nullptr) return host;
  const char* reg = psl_registrable_domain(ctx, host.c_str());
  return reg != nullptr ? std::string(reg) : host;
}

bool is_web_url(std::string_view url) {
  UrlParts parts;
  try {
    // strip is needed for the blanks at the end, since urlsplit drops only leading ones.
    parts = urlsplit(strip(url));
  } catch (const ValueError&) {
    return false;  // unbalanced IPv6 brackets: no address at all
  }
  return (parts.scheme == "http" || parts.scheme == "https") && !parts.hostname().empty();
}

namespace {

// The upper bound covers DEL and every byte of a non-ASCII character. "%" is in none of these
// sets, so escapes already in the address are not encoded twice.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// `escaped` picks the set for the part at hand, because "?" must be escaped in a path but may
// stand in a query.
void append_encoded(std::string& out, std::string_view part, bool (*escaped)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    if (escaped(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

}  // namespace

std::string encode_web_url(std::string_view url) {
  // Must come before the trimming, which would silently drop a NUL at either end.
  if (url.find('\0') != std::string_view::npos) {
    throw ValueError("refused address: it holds a NUL character");
  }
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (const char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') text.push_back(c);
  }
  const std::size_t scheme_end = scheme_length(text);
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, scheme_end));
  const bool special = scheme == "http" || scheme == "https";
  if (special) {
    const std::size_t query = text.find_first_of("?#");
    std::replace(text.begin(), query == std::string::npos ? text.end() : text.begin() + query, '\\',
                 '/');
  }
  std::size_t pos = scheme_end == 0 ? 0 : scheme_end + 1;
  if (std::string_view(text).substr(pos).starts_with("//")) {
    // When nothing follows the authority the search gives npos, and min turns that into the text's
    // length.
    pos = std::min(text.find_first_of("/?#", pos + 2), text.size());
  }
  std::string out = text.substr(0, pos);
  const std::string_view rest = std::string_view(text).substr(pos);
  const std::size_t hash = rest.find('#');
  const std::string_view before_hash = rest.substr(0, hash);
  const std::size_t question = before_hash.find('?');
  append_encoded(out, before_hash.substr(0, question), in_path_set);
  if (question != std::string_view::npos) {
    out.push_back('?');
    append_encoded(out, before_hash.substr(question + 1),
                   special ? in_special_query_set : in_query_set);
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    append_encoded(out, rest.substr(hash + 1), in_fragment_set);
  }
  return out;
}

namespace {

// The span of "userinfo@" inside an address's authority, when there is one.
std::optional<std::pair<std::size_t, std::size_t>> userinfo_span(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t start = colon + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(start, at + 1);
}

}  // namespace

std::string redact_url(std::string_view url) {
  const auto span = userinfo_span(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->first)) + "***@" +
         std::string(url.substr(span->first + span->second));
}

std::string strip_userinfo(std::string_view url) {
  const auto span = userinfo_span(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->first)) +
         std::string(url.substr(span->first + span->second));
}

}  // namespace gleanstack::utils
