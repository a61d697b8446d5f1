// Batch image download into a cache directory, with its extension hints and address lists.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "gleanstack/core/files.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/utils/image.h"
#include "gleanstack/utils/image_internal.h"

namespace gleanstack::utils {
namespace {

// Matched by plain equality against a type already cut at ";" and lower-cased, so a new entry must
// be lower case and carry no parameters.
constexpr std::string_view kContentTypeHints[][2] = {
    {"image/jpeg", ".jpg"},   {"image/jpg", ".jpg"},
    {"image/png", ".png"},    {"image/gif", ".gif"},
    {"image/webp", ".webp"},  {"image/bmp", ".bmp"},
    {"image/tiff", ".tiff"},  {"image/svg+xml", ".svg"},
    {"image/x-icon", ".ico"}, {"image/vnd.microsoft.icon", ".ico"}};

// The first extension the system's MIME table registers for `type`.
std::optional<std::string> mime_table_extension(const std::string& type) {
  // A table that cannot be opened yields no lines, so the search simply moves on to the next path.
  for (const char* file : {"/etc/mime.types", "/usr/share/mime/mime.types"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream fields(line);
      std::string name;
      std::string ext;
      // `type` must arrive in lower case, since only the table's side is folded here. A line that
      // names the type but lists no extension fails the last read and the search goes on. The line
      // "image/x-foo foo fo" gives ".foo" for "image/x-foo".
      if (fields >> name && ascii_lower(name) == type && fields >> ext) return "." + ext;
    }
  }
  return std::nullopt;
}

// A missing or empty hint counts as unusable, so callers can pass the result of a failed guess
// straight in.
bool usable_ext(const std::optional<std::string>& ext) {
  if (!ext || ext->empty()) return false;
  const std::string lower = unicode_lower(*ext);
  for (std::string_view allowed : IMG_EXTS) {
    if (lower == allowed) return true;
  }
  return false;
}

std::string joined_path(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

std::string error_message(const std::exception& e) { return e.what(); }

}  // namespace

std::optional<std::string> sniff_image_kind(std::string_view b) {
  // The size test must come first: substr throws when its offset lies past the end of a short
  // body. Offset 6 is where the JFIF or Exif tag stands, after the JPEG start marker, the segment
  // marker and a two-byte length.
  if (b.size() >= 10 && (b.substr(6, 4) == "JFIF" || b.substr(6, 4) == "Exif")) return "jpeg";
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "gif";
  if (b.starts_with("MM") || b.starts_with("II")) return "tiff";
  if (b.starts_with("BM")) return "bmp";
  // RIFF is a container that other formats use too, so the form name at offset 8 decides; a WAV
  // file has "WAVE" there and is not taken.
  if (b.starts_with("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// Expects the names sniff_image_kind returns, so a kind added there needs a row here or it yields
// no extension.
std::optional<std::string> _imghdr_to_ext(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  static constexpr std::string_view kMap[][2] = {{"jpeg", ".jpg"},  {"png", ".png"},
                                                 {"gif", ".gif"},   {"bmp", ".bmp"},
                                                 {"tiff", ".tiff"}, {"webp", ".webp"}};
  for (const auto& [name, ext] : kMap) {
    if (*kind == name) return std::string(ext);
  }
  return std::nullopt;
}

std::optional<std::string> _suggest_ext_from_content_type(std::optional<std::string_view> ct) {
  if (!ct || ct->empty()) return std::nullopt;
  // Parameters are cut before the lookup: "Image/PNG; q=1" becomes "image/png" and gives ".png".
  // Without a ";" find returns npos and substr keeps the whole text.
  const std::string type = unicode_lower(strip(ct->substr(0, ct->find(';'))));
  for (const auto& [name, ext] : kContentTypeHints) {
    if (type == name) return std::string(ext);
  }
  // Only image types reach the system table, so a page served as "text/html" never gives an
  // extension.
  if (type.starts_with("image/")) return mime_table_extension(type);
  return std::nullopt;
}

std::optional<std::string> _suggest_ext_from_query(const UrlParts& pr) {
  const QueryPairs pairs = parse_qsl(pr.query, /*keep_blank_values=*/true);
  // The order of these keys wins over the order in the query: "ext=png&type=webp" gives ".webp".
  // Blank values are kept by the parser on purpose here, so "format=&format=png" stops at the
  // blank first value and goes on to "type".
  for (const char* key : {"format", "type", "ext"}) {
    for (const auto& [name, value] : pairs) {
      if (name != key) continue;
      const std::string hint = unicode_lower(strip(value));
      if (!hint.empty()) return hint.starts_with('.') ? hint : "." + hint;
      break;  // only the first value of a name counts
    }
  }
  return std::nullopt;
}

// Takes the first allowed hint, from the response's declared type through its leading bytes and
// the query to the address path. With ".png" from the response and ".jpg" from the path, both
// allowed, the result is ".png". A hint that is not allowed is passed over rather than ending the
// search.
std::string _pick_best_ext(const std::optional<std::string>& url_path_ext,
                           const std::optional<std::string>& query_ext,
                           const std::optional<std::string>& ct_ext,
                           const std::optional<std::string>& sniff_ext) {
  for (const auto* candidate : {&ct_ext, &sniff_ext, &query_ext, &url_path_ext}) {
    if (usable_ext(*candidate)) return unicode_lower(**candidate);
  }
  return ".img";
}

// Gives 40 lower-case hex digits for the 20-byte SHA-1 digest, high half of each byte first, so
// 0x3f is written "3f". The text serves both as the duplicate key and as the file name's stem.
std::string _content_hash(std::string_view b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(b.data(), b.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw RuntimeError("SHA-1 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool _is_image_content(const HttpResponse& resp) {
  const std::string ct = ascii_lower(resp.header("Content-Type").value_or(""));
  for (std::string_view accepted : ACCEPTED_IMAGE_TYPES) {
    // A substring search, so parameters after the type need not be cut off first.
    if (ct.find(accepted) != std::string::npos) return true;
  }
  return false;
}

// Works through the sources in order and returns each saved source record with its file path.
// Trouble with a single download is logged and skipped, but a bad list, a bad directory or an
// entry that is not a map throws and ends the whole batch, because those checks stand outside the
// inner try.
std::vector<SavedImage> _download_and_validate_images(const Json& sources,
                                                      const std::string& cache_dir,
                                                      const logging::Logger& logger_obj,
                                                      double timeout, std::int64_t max_bytes,
                                                      const std::string& dedupe_by,
                                                      std::string_view fetcher_contact) {
  require_list(sources, "sources");
  if (cache_dir.empty()) throw FileNotFoundError("No such file or directory: ''");
  try {
    std::filesystem::create_directories(cache_dir);
  } catch (const std::filesystem::filesystem_error& e) {
    throw OSError(e.what());
  }

  std::vector<SavedImage> result;
  std::set<std::string> seen;
  // One session serves the whole batch, with cookies enabled before its first request.
  HttpSession session;
  session.enable_cookies();
  const HttpHeaders headers = {
      {"User-Agent", "Mozilla/5.0 (image-fetcher; +" + std::string(fetcher_contact) + ")"}};
  // Seconds become whole milliseconds with the rest cut off: 2.5 gives 2500, while 0.0005 gives 0
  // and is refused for each source below.
  const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000.0));
  // Any other value turns skipping off. File names still come from the content, so equal bodies
  // with the same extension then share one path and appear in the result once per source.
  const bool by_content = dedupe_by == "content";
  const bool by_url = dedupe_by == "url";

  for (const Json& source : sources) {
    require_map(source, "source");
    const Json url_value = value_or(source, "url", nullptr);
    if (!truthy(url_value)) continue;
    const std::string url = text_form(url_value);
    // Tested before the request so that a repeat costs no traffic. The address is recorded only
    // after a 200 response of acceptable size, so one that failed is tried again if it recurs.
    if (by_url && seen.contains(url)) continue;

    try {
      // Thrown inside the try, so a non-text address such as the number 5 is logged and skipped
      // like a failed download.
      if (!url_value.is_string()) throw ValueError("Invalid URL " + repr_form(url_value));
      if (limit.count() <= 0) throw ValueError("timeout must be greater than 0");
      // `limit` bounds connecting and idle time rather than the total timeout field. The body cap
      // is raised to at least 1 before the cast, since a negative `max_bytes` would turn into a
      // huge unsigned number.
      const HttpResponse response = session.request({
          .url = encode_web_url(url),
          .headers = headers,
          .timeout = std::chrono::milliseconds(0),
          .connect_timeout = limit,
          .idle_timeout = limit,
          .decode_content = true,
          .max_body_bytes = static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 1)),
      });
      if (response.status != 200) {
        logger_obj.debug("skip non-200: " + std::to_string(response.status) + " " + url);
        continue;
      }
      // The second test applies the real `max_bytes`: with 0 the request cap is 1, and a one-byte
      // body is turned away here.
      if (response.body_too_large || static_cast<std::int64_t>(response.body.size()) > max_bytes) {
        logger_obj.debug("skip too large >" + std::to_string(max_bytes) + " bytes: " + url);
        continue;
      }
      const std::string& body = response.body;

      std::string digest;
      if (by_content) {
        digest = _content_hash(body);
        // insert reports false for a digest already present. It is recorded before the image test,
        // so a repeated body is dropped here whether or not the first copy was kept.
        if (!seen.insert(digest).second) continue;
      } else if (by_url) {
        seen.insert(url);
      }

      const std::string raw_ct = response.header("Content-Type").value_or("");
      const std::string ct =
          strip(unicode_lower(std::string_view(raw_ct).substr(0, raw_ct.find(';'))));
      const bool is_image_by_ct = ct.starts_with("image/");
      const std::optional<std::string> kind = sniff_image_kind(body);
      const std::optional<std::string> sniff_ext = _imghdr_to_ext(kind);
      // One sign is enough, and the codec probe stands last so that it runs only when neither the
      // header nor the leading bytes point to an image.
      if (!is_image_by_ct && !sniff_ext && !codec_verifies(body)) {
        logger_obj.debug("skip non-image content: " + url + " (ct=" + ct +
                         ", kind=" + kind.value_or("None") + ")");
        continue;
      }

      // urlparse moves ";" parameters out of the path, so "/a.jpg;v=2" still gives ".jpg".
      const UrlParts parts = urlparse(url);
      std::optional<std::string> path_ext;
      if (!parts.path.empty()) path_ext = unicode_lower(path_extension(parts.path));
      const std::string ext = _pick_best_ext(path_ext, _suggest_ext_from_query(parts),
                                             _suggest_ext_from_content_type(ct), sniff_ext);
      // The digest exists already when skipping by content; otherwise the body is hashed now.
      const std::string name = (by_content ? digest : _content_hash(body)) + ext;
      const std::string path = joined_path(cache_dir, name);
      // Written whole under a temporary name, then renamed: never half-written under its name.
      write_file_atomic(path, body);
      result.emplace_back(source, path);
    } catch (const std::exception& e) {
      logger_obj.debug("download error: " + url + " err=" + error_message(e));
    }
  }
  return result;
}

std::string _normalize_url(std::string_view u) {
  const std::string s = strip(u);
  if (s.empty()) return "";
  if (s.starts_with("//")) return "https:" + s;
  return s;
}

bool _is_http_url_simple(std::string_view u) {
  try {
    const std::string scheme = urlsplit(u).scheme;
    return scheme == "http" || scheme == "https";
  } catch (const std::exception&) {
    return false;
  }
}

Json _filter_image_urls_from_list(const Json& urls) {
  require_list(urls, "urls");
  Json out = Json::array();
  std::set<std::string> kept;
  for (const Json& item : urls) {
    const std::string u =
        _normalize_url(item.is_string() ? item.get<std::string>() : text_form(item));
    if (u.empty() || u.starts_with("data:") || !_is_http_url_simple(u)) continue;
    if (kept.insert(u).second) out.push_back(u);
  }
  return out;
}

Json _collect_article_image_sources_from_list(const Json& article_rec) {
  require_map(article_rec, "article_rec");
  const Json images = value_or(article_rec, "images", nullptr);
  Json texts = Json::array();
  if (truthy(images)) {
    if (images.is_array()) {
      for (const Json& item : images) {
        if (item.is_string()) texts.push_back(item);
      }
    } else if (images.is_object()) {
      // In a map the keys are the addresses and the values are ignored.
      for (const auto& [key, value] : images.items()) texts.push_back(key);
    } else if (!images.is_string()) {
      // A single text gives single letters, never an address; other values are no list.
      throw TypeError("'" + type_name(images) + "' object is not iterable");
    }
  }
  Json out = Json::array();
  for (const Json& url : _filter_image_urls_from_list(texts)) {
    // Entries carry the "url" field that _download_and_validate_images reads from its sources.
    out.push_back({{"url", url}, {"origin", "list"}});
  }
  return out;
}

}  // namespace gleanstack::utils
