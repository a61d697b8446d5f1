// Images of chat messages: fetching, data addresses, image parts.
#include <glib.h>

#include <filesystem>
#include <memory>

#include "gleanstack/core/files.h"
#include "gleanstack/core/regex.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/image.h"
#include "gleanstack/utils/image_internal.h"

namespace gleanstack::utils {
namespace {

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The SVG test: "<svg" within the first 64 bytes after leading white space, or an address
// ending in ".svg".
bool looks_like_svg(std::string_view raw, std::string_view url) {
  // Leading white space counts against this window: with 10 blanks in front, the 64 bytes tested
  // are raw bytes 10 to 73. The cut also bounds the work on a large body.
  std::string_view head = raw.substr(0, 256);
  while (!head.empty() && is_ascii_space(head.front())) head.remove_prefix(1);
  if (ascii_lower(head.substr(0, 64)).find("<svg") != std::string::npos) return true;
  return ends_with(unicode_lower(url), ".svg");
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // GLib allocates the text, and g_free must release it; the unique_ptr does so even if building
  // the string throws.
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()), &g_free);
  return text ? std::string(text.get()) : std::string();
}

// "a/b.tar.gz" gives ".gz". In "a.d/b" the last dot lies before the last slash, so there is no
// extension, and "a/.rc" has none because only the dot itself starts the name.
std::string path_extension(std::string_view path) {
  const std::size_t sep = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  for (std::size_t i = sep == std::string_view::npos ? 0 : sep + 1; i < dot; ++i) {
    if (path[i] != '.') return std::string(path.substr(dot));
  }
  return "";
}

// `timeout` is in seconds. A zero or negative timeout, a status other than 200, a body over the
// cap and an exception from the session all come back as nullopt, so the caller cannot tell them
// apart.
std::optional<std::string> _fetch_bytes(const std::string& url, std::int64_t timeout) {
  if (timeout <= 0) return std::nullopt;
  const std::size_t slashes = url.find("//");
  const std::string referer = (slashes == std::string::npos ? url : url.substr(0, slashes)) + "//";
  const std::chrono::milliseconds limit(timeout * 1000);
  try {
    HttpSession session;
    const HttpResponse response = session.request({
        .url = url,
        .headers = {{"User-Agent", std::string(UA)}, {"Referer", referer}},
        .timeout = std::chrono::milliseconds(0),
        .connect_timeout = limit,
        .idle_timeout = limit,
        .decode_content = true,
        .max_body_bytes = kMaxFetchBytes,
    });
    if (response.status != 200 || response.body_too_large) return std::nullopt;
    return response.body;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The result is PNG whatever format was fetched. SVG is drawn by its own converter, other bytes go
// through _bytes_to_png, and a failed fetch or conversion or an empty result gives nullopt.
std::optional<std::string> _maybe_convert_to_data_url(const std::string& url) {
  const std::optional<std::string> raw = _fetch_bytes(url);
  if (!raw || raw->empty()) return std::nullopt;
  const std::optional<std::string> png =
      looks_like_svg(*raw, url) ? _svg_to_png(*raw) : _bytes_to_png(*raw);
  if (!png || png->empty()) return std::nullopt;
  return std::string(kPngDataPrefix) + base64_encode(*png);
}

// Replaces web images in list contents by data addresses and returns a new list, leaving the input
// as it is. Messages whose content is not a list pass through unchanged. Downloads happen one
// after another inside this call, so it can block for a while.
Json _normalize_images_in_messages(const Json& messages, const logging::Logger* logger) {
  require_list(messages, "messages");
  Json result = Json::array();
  for (const Json& message : messages) {
    require_map(message, "message");
    const Json content = value_or(message, "content", nullptr);
    if (!content.is_array()) {
      result.push_back(message);
      continue;
    }
    Json parts = Json::array();
    for (const Json& part : content) {
      // Text parts and other kinds are copied as they are, in their place.
      if (!part.is_object() || value_or(part, "type", nullptr) != "image_url") {
        parts.push_back(part);
        continue;
      }
      const Json image_url = value_or(part, "image_url", Json::object());
      require_map(image_url, "image_url");
      const Json url = value_or(image_url, "url", nullptr);
      if (!url.is_string()) {
        parts.push_back(part);
        continue;
      }
      const std::string& address = url.get_ref<const std::string&>();
      // Data addresses and other schemes need no fetch and stay unchanged; the test is
      // case-sensitive.
      if (!address.starts_with("http://") && !address.starts_with("https://")) {
        parts.push_back(part);
        continue;
      }
      // The new part is built from the address alone. When conversion fails nothing is pushed, so
      // the part disappears and a content list can end up empty; the warning is written only if a
      // logger was given.
      if (auto data_url = _maybe_convert_to_data_url(address); data_url && !data_url->empty()) {
        parts.push_back({{"type", "image_url"}, {"image_url", {{"url", *data_url}}}});
      } else if (logger != nullptr) {
        logger->warning("[image-sanitize] 跳过不可识别图片: " + address);
      }
    }
    // Copying the message first keeps its role and other fields; only "content" is replaced.
    Json copy = message;
    copy["content"] = std::move(parts);
    result.push_back(std::move(copy));
  }
  return result;
}

bool _is_http_url_strict(std::string_view s) {
  // Compiled once, on the first call, and reused.
  static const Regex web("^https?://", Regex::kIgnoreCase);
  return web.contains(strip(s));
}

std::string _encode_image_to_data_url(const std::string& path) {
  std::string ext = path_extension(path);
  // The extension then has at least its dot, so substr(1) below is valid. A path ending in a bare
  // dot gives an empty subtype, which falls back to "jpeg".
  if (ext.empty()) ext = ".jpg";
  std::string subtype = unicode_lower(ext).substr(1);
  static constexpr std::string_view kKept[] = {"jpg", "jpeg", "png", "webp", "gif", "bmp"};
  bool kept = false;
  for (std::string_view k : kKept) kept = kept || subtype == k;
  // Only the label changes, not the bytes: "a.TIFF" is announced as image/jpeg, while "a.jpg"
  // keeps "jpg".
  if (!kept) subtype = "jpeg";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw OSError("Is a directory: " + path);
  const std::string bytes = read_file(path);
  return "data:image/" + subtype + ";base64," + base64_encode(bytes);
}

Json _prepare_image_part(const std::string& image_url_or_path) {
  const std::string s = strip(image_url_or_path);
  auto part = [](const std::string& url) {
    return Json{{"type", "image_url"}, {"image_url", {{"url", url}, {"detail", "high"}}}};
  };
  // Tested before the file system, so a web or data address is passed on unread and never looked
  // up as a path.
  if (_is_http_url_strict(s) || s.starts_with("data:image/")) return part(s);
  std::error_code ec;
  // The error_code form makes a failing lookup count as absent, which leads to the ValueError
  // below instead of a filesystem_error.
  if (!s.empty() && std::filesystem::exists(std::filesystem::path(s), ec)) {
    return part(_encode_image_to_data_url(s));
  }
  throw ValueError("无效的图片输入：" + image_url_or_path);
}

}  // namespace gleanstack::utils
