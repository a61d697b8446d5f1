/*
 * Turns a MIME type into a file extension by looking it up in one table, built on first use. The
 * build reads the system's list and then lays the fixed pairs over it, so a built-in pair wins and
 * the system file only adds types that the pairs lack. Afterwards the table is constant, and
 * lookups from several threads need no lock. Keys are held in lower case, and a lookup lowers its
 * argument to match.
 */
#include "gleanstack/writer/mime_types.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "gleanstack/core/text.h"

namespace gleanstack::writer::detail {
namespace {

// Types whose usual extension is not the first one the system table lists, and the types met
// most on the web, so that names do not depend on the machine for them.
constexpr std::pair<std::string_view, std::string_view> kPreferred[] = {
    {"application/atom+xml", ".atom"},
    {"application/epub+zip", ".epub"},
    {"application/gzip", ".gz"},
    {"application/javascript", ".js"},
    {"application/json", ".json"},
    {"application/ld+json", ".jsonld"},
    {"application/msword", ".doc"},
    {"application/octet-stream", ".bin"},
    {"application/pdf", ".pdf"},
    {"application/rss+xml", ".rss"},
    {"application/rtf", ".rtf"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.rar", ".rar"},
    {"application/wasm", ".wasm"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-bzip2", ".bz2"},
    {"application/x-gzip", ".gz"},
    {"application/x-rar-compressed", ".rar"},
    {"application/x-tar", ".tar"},
    {"application/x-xz", ".xz"},
    {"application/xml", ".xml"},
    {"application/zip", ".zip"},
    {"application/zstd", ".zst"},
    {"audio/aac", ".aac"},
    {"audio/flac", ".flac"},
    {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".ogg"},
    {"audio/wav", ".wav"},
    {"audio/webm", ".weba"},
    {"audio/x-wav", ".wav"},
    {"font/otf", ".otf"},
    {"font/ttf", ".ttf"},
    {"font/woff", ".woff"},
    {"font/woff2", ".woff2"},
    {"image/apng", ".apng"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/heic", ".heic"},
    {"image/heif", ".heif"},
    {"image/jpeg", ".jpg"},
    {"image/jxl", ".jxl"},
    {"image/pjpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tiff"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"image/webp", ".webp"},
    {"image/x-icon", ".ico"},
    {"image/x-ms-bmp", ".bmp"},
    {"text/calendar", ".ics"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/javascript", ".js"},
    {"text/markdown", ".md"},
    {"text/plain", ".txt"},
    {"text/xml", ".xml"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpeg"},
    {"video/ogg", ".ogv"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-msvideo", ".avi"},
};

using Table = std::unordered_map<std::string, std::string>;

// "type ext1 ext2 ..." lines; the first extension of a type is its preferred one.
Table read_system_table() {
  Table table;
  // On a machine without this file the first getline fails, the table stays empty and the built-in
  // pairs alone remain.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type;
    std::string ext;
    // Both reads must succeed, so blank lines and types listed without an extension add nothing.
    // For a type listed twice, emplace keeps the earlier line.
    if (fields >> type >> ext) table.emplace(ascii_lower(type), "." + ext);
  }
  return table;
}

const Table& table() {
  // A local static is initialised once even if several threads arrive together; the others wait
  // until the merge is done.
  static const Table merged = [] {
    Table t = read_system_table();
    // Assignment overwrites the system's entry, where emplace would keep it: "image/jpeg" gives
    // ".jpg" even if the system lists "jpeg" first.
    for (const auto& [type, ext] : kPreferred) t[std::string(type)] = std::string(ext);
    return t;
  }();
  return merged;
}

}  // namespace

std::string extension_for_type(std::string_view type) {
  if (type.empty()) return {};
  // The type is looked up whole, so "text/html; charset=utf-8" finds nothing; a caller must cut
  // parameters off first.
  const auto it = table().find(ascii_lower(type));
  return it == table().end() ? std::string() : it->second;
}

}  // namespace gleanstack::writer::detail
