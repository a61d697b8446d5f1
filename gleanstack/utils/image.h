// Images for chat messages and image downloads: conversion to RGB PNG, PNG data addresses for
// the images of a conversation, image parts from addresses and files, and a batch download
// into a cache directory with validation and content-digest names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gleanstack/core/json.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/http.h"
#include "gleanstack/utils/url.h"

namespace gleanstack::utils {

// ---- Images of chat messages ----------------------------------------------------------------

// User-Agent of every fetch made by _fetch_bytes.
inline constexpr std::string_view UA =
    "Mozilla/5.0 (X11; Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124 Safari/537.36";

// Largest body _fetch_bytes keeps; a larger one counts as a failed fetch.
inline constexpr std::size_t kMaxFetchBytes = 64 * 1024 * 1024;

// Largest picture (width times height) that is decoded or rendered; a larger one is unreadable.
inline constexpr std::int64_t kMaxImagePixels = 89'478'485;

// A new message list in which every image part given by an "http://" or "https://" address
// holds the image as a PNG data address, or is dropped (with a warning through `logger`, when
// given) when it cannot be fetched or converted. Messages whose content is a list are copied;
// `messages` stays unchanged. Throws TypeError when `messages` is not a list, a message is not
// a map or an "image_url" member is not a map.
Json _normalize_images_in_messages(const Json& messages, const logging::Logger* logger = nullptr);

// "data:image/png;base64,..." of the image at `url`, or nullopt when it cannot be fetched or
// converted.
std::optional<std::string> _maybe_convert_to_data_url(const std::string& url);

// The body of a 200 answer to one GET (redirects followed, http and https only, content
// coding undone), or nullopt. `timeout` (seconds) bounds the connection set-up and each wait
// for data.
std::optional<std::string> _fetch_bytes(const std::string& url, std::int64_t timeout = 15);

// The picture in `b` (any format the codec reads; first frame) as an 8-bit RGB PNG whose longer
// side is at most `max_side`, scaled with Lanczos and never enlarged; alpha is dropped without
// compositing. nullopt when it cannot be read or converted.
std::optional<std::string> _bytes_to_png(std::string_view b, std::int64_t max_side = 2048);

// The SVG drawing rendered at `max_side` pixels wide, then made an RGB PNG by _bytes_to_png (the
// rendered PNG itself when that fails). No external resources are loaded. nullopt when it
// cannot be rendered.
std::optional<std::string> _svg_to_png(std::string_view svg_bytes, std::int64_t max_side = 2048);

// ---- Image parts from addresses and files ---------------------------------------------------

// {"type": "image_url", "image_url": {"url": ..., "detail": "high"}} for a web address, a data
// address or an existing file (sent as a data address). Throws ValueError for anything else.
Json _prepare_image_part(const std::string& image_url_or_path);

// "data:image/<subtype>;base64,..." of the file's bytes, the subtype taken from its extension.
std::string _encode_image_to_data_url(const std::string& path);

// True when `s`, stripped, begins with "http://" or "https://" in any letter case.
bool _is_http_url_strict(std::string_view s);

// ---- Image download and validation ----------------------------------------------------------

// Extensions a saved image may carry besides ".img".
inline constexpr std::array<std::string_view, 7> IMG_EXTS = {".jpg", ".jpeg", ".png", ".webp",
                                                             ".gif", ".bmp",  ".tiff"};
inline constexpr std::int64_t MIN_FILE_BYTES = 1024;
// Content types _is_image_content accepts.
inline constexpr std::array<std::string_view, 11> ACCEPTED_IMAGE_TYPES = {
    "image/png",
    "image/jpeg",
    "image/jpg",
    "image/webp",
    "image/gif",
    "image/bmp",
    "image/tiff",
    "image/heic",
    "image/svg",
    "image/svg+xml",
    "application/octet-stream"};
// The contact address in the download's User-Agent, a deployment setting.
inline constexpr std::string_view IMAGE_FETCHER_CONTACT = "https://example.invalid/image-fetcher";

// One saved image: the source map as given and the path of the file written for it.
using SavedImage = std::pair<Json, std::string>;

// Downloads each source's "url" into `cache_dir` (created with its parents), keeps bodies that
// are images by content type, signature or codec check, at most `max_bytes` long, and names
// each file by the SHA-1 of its bytes plus an extension. `dedupe_by` "content" or "url" skips
// repeats; any other text keeps them. Every skip and failure is one debug line to `logger_obj`.
std::vector<SavedImage> _download_and_validate_images(
    const Json& sources, const std::string& cache_dir, const logging::Logger& logger_obj,
    double timeout = 8.0, std::int64_t max_bytes = 20971520,
    const std::string& dedupe_by = "content",
    std::string_view fetcher_contact = IMAGE_FETCHER_CONTACT);

// True when the response's Content-Type holds one of ACCEPTED_IMAGE_TYPES.
bool _is_image_content(const HttpResponse& resp);

// The extension a content type suggests, or nullopt.
std::optional<std::string> _suggest_ext_from_content_type(std::optional<std::string_view> ct);

// The extension the query's "format", "type" or "ext" field suggests, or nullopt.
std::optional<std::string> _suggest_ext_from_query(const UrlParts& pr);

// ".jpg", ".png", ".gif", ".bmp", ".tiff" or ".webp" for a sniffed kind, else nullopt.
std::optional<std::string> _imghdr_to_ext(const std::optional<std::string>& kind);

// The first usable extension of the content-type hint, the sniffed one, the query hint and the
// path's, else ".img".
std::string _pick_best_ext(const std::optional<std::string>& url_path_ext,
                           const std::optional<std::string>& query_ext,
                           const std::optional<std::string>& ct_ext,
                           const std::optional<std::string>& sniff_ext);

// SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string _content_hash(std::string_view b);

// The kind of image the leading bytes show ("jpeg", "png", "gif", "tiff", "bmp", "webp").
std::optional<std::string> sniff_image_kind(std::string_view b);

// ---- Address lists --------------------------------------------------------------------------

// Stripped; "//host/..." gets "https:" in front.
std::string _normalize_url(std::string_view u);

// True when the address's scheme is http or https.
bool _is_http_url_simple(std::string_view u);

// The web addresses of `urls`, normalised, without data addresses and repeats, in order.
Json _filter_image_urls_from_list(const Json& urls);

// {"url": ..., "origin": "list"} for each web address of the record's "images".
Json _collect_article_image_sources_from_list(const Json& article_rec);

}  // namespace gleanstack::utils
