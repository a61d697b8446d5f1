// File names from a pattern, and the single download over HTTP.
#include <optional>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/logging/manager.h"
#include "gleanstack/utils/url.h"
#include "gleanstack/writer/file_internal.h"
#include "gleanstack/writer/mime_types.h"

namespace gleanstack::writer {
namespace detail {
namespace {

// A placeholder's format options: [[fill]align][sign][0][width][.precision][type].
struct Spec {
  // Text rather than a char because the fill may be one code point of several bytes.
  std::string fill = " ";
  // A NUL here, as in sign and type below, means the option was not given; pad then falls back to
  // the alignment its caller passes.
  char align = '\0';
  char sign = '\0';
  std::size_t width = 0;
  std::optional<std::size_t> precision;
  char type = '\0';
};

bool is_align(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// Reads digits from pos and leaves pos on the first other character. With no digits the answer is
// 0, so a missing width pads nothing. The limit is tested before each further digit: 100000
// followed by 9 still gives 1000009, one more digit throws, and the value cannot overflow.
std::size_t read_number(std::string_view spec, std::size_t& pos) {
  std::size_t value = 0;
  while (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') {
    if (value > 100000) throw ValueError("Too many decimal digits in format string");
    value = value * 10 + static_cast<std::size_t>(spec[pos++] - '0');
  }
  return value;
}

// Consumes the options strictly left to right, each step moving pos past what it took, so options
// in another order end as an invalid specifier. "*>8.3" gives fill "*", align '>', width 8 and
// precision 3. Empty text leaves every default in place.
Spec parse_spec(std::string_view text) {
  Spec spec;
  std::size_t pos = 0;
  std::size_t after_first = 0;
  if (!text.empty()) next_code_point(text, after_first);
  // Fill plus alignment is tried before a bare alignment, so "<<5" means fill "<" aligned left,
  // not an alignment followed by a stray character.
  if (after_first < text.size() && is_align(text[after_first])) {
    spec.fill = std::string(text.substr(0, after_first));
    spec.align = text[after_first];
    pos = after_first + 1;
  } else if (!text.empty() && is_align(text[0])) {
    spec.align = text[0];
    pos = 1;
  }
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-' || text[pos] == ' ')) {
    spec.sign = text[pos++];
  }
  // A leading zero is shorthand for fill "0" placed after the sign, but an explicit alignment
  // wins: "<05" stays left-aligned with spaces. Because the shorthand sets '=', format_text
  // rejects it, and "{filename:05}" throws.
  if (pos < text.size() && text[pos] == '0') {
    if (spec.align == '\0') {
      spec.fill = "0";
      spec.align = '=';
    }
    ++pos;
  }
  spec.width = read_number(text, pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
      throw ValueError("Format specifier missing precision");
    }
    spec.precision = read_number(text, pos);
  }
  // One character of any kind is taken as the type; format_int and format_text decide whether it
  // suits their value. Anything after it is an error.
  if (pos < text.size()) spec.type = text[pos++];
  if (pos < text.size()) throw ValueError("Invalid format specifier");
  return spec;
}

// Widens body to spec.width, counted in characters and not bytes, so names outside ASCII line up
// too. A body already wide enough comes back whole, not cut. sign_length is the number of leading
// bytes that '=' keeps in front of the fill.
std::string pad(const std::string& body, const Spec& spec, char default_align,
                std::size_t sign_length) {
  const std::size_t length = char_count(body);
  if (length >= spec.width) return body;
  std::string fill;
  const std::size_t missing = spec.width - length;
  const auto repeat = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += spec.fill;
    return out;
  };
  switch (spec.align == '\0' ? default_align : spec.align) {
    case '<':
      return body + repeat(missing);
    // An odd remainder goes to the right: 3 missing characters become 1 before and 2 after.
    case '^':
      return repeat(missing / 2) + body + repeat(missing - missing / 2);
    // The fill goes between sign and digits: -7 with "05" gives "-0007".
    case '=':
      return body.substr(0, sign_length) + repeat(missing) + body.substr(sign_length);
    default:
      return repeat(missing) + body;
  }
}

std::string format_int(std::int64_t value, const Spec& spec) {
  if (spec.type != '\0' && spec.type != 'd') {
    throw ValueError(std::string("Unknown format code '") + spec.type +
                     "' for object of type 'int'");
  }
  if (spec.precision) throw ValueError("Precision not allowed in integer format specifier");
  // Negating after the cast to unsigned gives the right magnitude even for the smallest 64-bit
  // value, whose negation does not fit the signed type.
  std::string digits = std::to_string(value < 0 ? -static_cast<std::uint64_t>(value)
                                                : static_cast<std::uint64_t>(value));
  std::string sign;
  if (value < 0) {
    sign = "-";
  } else if (spec.sign == '+') {
    sign = "+";
  } else if (spec.sign == ' ') {
    sign = " ";
  }
  return pad(sign + digits, spec, '>', sign.size());
}

std::string format_text(const std::string& value, const Spec& spec) {
  if (spec.type != '\0' && spec.type != 's') {
    throw ValueError(std::string("Unknown format code '") + spec.type +
                     "' for object of type 'str'");
  }
  if (spec.sign != '\0') throw ValueError("Sign not allowed in string format specifier");
  if (spec.align == '=') {
    throw ValueError("'=' alignment not allowed in string format specifier");
  }
  // The cut comes before the padding, so "{filename:5.3}" turns "report" into "rep" and two
  // spaces.
  const std::string body = spec.precision ? cut_chars(value, *spec.precision) : value;
  return pad(body, spec, '<', 0);
}

}  // namespace

// Works in one pass, and inserted values are not scanned again, so braces inside a filename stay
// plain text. "{index:03}_{filename}.{ext}" with 7, "cat" and "jpg" gives "007_cat.jpg".
std::string expand_pattern(std::string_view pattern, std::int64_t index,
                           const std::string& filename, const std::string& ext) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '}') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw ValueError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The first closing brace ends the placeholder, even inside its options, so '}' cannot serve
    // as a fill character.
    const std::size_t close = pattern.find('}', i + 1);
    if (close == std::string_view::npos) {
      throw ValueError("Single '{' encountered in format string");
    }
    const std::string_view field = pattern.substr(i + 1, close - i - 1);
    if (field.find('{') != std::string_view::npos) {
      throw ValueError("nested placeholders are not supported in file-name patterns");
    }
    const std::size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    const Spec spec =
        parse_spec(colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1));
    if (name == "index") {
      out += format_int(index, spec);
    } else if (name == "filename") {
      out += format_text(filename, spec);
    } else if (name == "ext") {
      out += format_text(ext, spec);
    } else {
      throw ValueError("unknown placeholder {" + std::string(name) +
                       "} in file-name pattern; use {index}, {filename} or {ext}");
    }
    // The loop's own increment then steps past the closing brace.
    i = close;
  }
  return out;
}

}  // namespace detail

namespace {

using logging::get_logger;

// Header names are compared without regard to ASCII case and the first match wins; an absent
// header reads as empty.
std::string header_value(const HeaderList& headers, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return {};
}

// Streams an answer's body into "<name>.part", named once the answer is known.
class FileSink : public detail::BodySink {
 public:
  FileSink(const FileDownloader& downloader, detail::NameLocks& locks,
           const detail::TaskNames* names, const std::string& url, std::int64_t index,
           const std::string& pattern)
      : downloader_(downloader),
        locks_(locks),
        names_(names),
        url_(url),
        index_(index),
        pattern_(pattern) {}

  // May run more than once for one sink. The name depends on the answer's headers, so a later
  // answer can lead to another path.
  void begin(const detail::ResponseHead& head) override {
    file_.abandon();  // a retried answer starts over
    const std::string name =
        FileDownloader::_generate_filename(url_, index_, pattern_, head.headers);
    path_ = detail::final_path_for(downloader_.save_path_text(), name, names_);
    // A path already held is not acquired again, as that would wait on this sink's own hold. For a
    // new path the old hold goes first, so the sink does not block others on one path while
    // waiting for another.
    if (hold_.name() != path_) {
      hold_.release();
      hold_ = locks_.acquire(path_);
    }
    file_.open(path_);
  }

  void write(std::string_view piece) override { file_.write(piece); }

  // Moves the finished file over its final name; answers that name.
  std::string commit() {
    // Reached without an open file when begin has not run, so there is nothing to rename.
    if (!file_.is_open()) throw RuntimeError("no answer body was received");
    file_.commit();
    // Released after the rename, so a waiting writer of the same path starts once the ".part" file
    // is gone.
    hold_.release();
    return path_;
  }

 private:
  const FileDownloader& downloader_;
  detail::NameLocks& locks_;
  const detail::TaskNames* names_;
  // The address and the pattern are kept by reference, so both must outlive the sink.
  const std::string& url_;
  std::int64_t index_;
  const std::string& pattern_;
  // Declared before file_ on purpose of order: members are destroyed in reverse, so an unfinished
  // ".part" file is removed while its path is still held.
  detail::NameLocks::Hold hold_;
  detail::PartFile file_;
  std::string path_;
};

}  // namespace

// Takes the last usable path segment, splits off its extension, fills the pattern and makes sure
// the extension ends the result. For the path "/a/photo.jpg", index 3 and pattern
// "{index}_{filename}", the result is "3_photo.jpg".
std::string FileDownloader::_generate_filename(const std::string& url, std::int64_t index,
                                               const std::string& pattern,
                                               const HeaderList& response_headers) {
  const std::string path = utils::urlparse(url).path;
  std::string name;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string segment = path.substr(start, slash - start);
    // Empty and "." segments do not replace the name found so far, so "/a/b/" still yields "b".
    if (!segment.empty() && segment != ".") name = segment;
    start = slash + 1;
  }
  if (name.empty()) name = "file_" + std::to_string(index);

  std::string stem = name;
  std::string ext;
  const std::size_t dot = name.rfind('.');
  // A dot at either end does not start an extension: ".profile" and "name." stay whole.
  // "archive.tar.gz" splits into "archive.tar" and ".gz".
  if (dot != std::string::npos && dot != 0 && dot + 1 != name.size()) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (ext.empty()) {
    const std::string type = header_value(response_headers, "Content-Type");
    // Parameters after ';' are dropped before the lookup; without a ';' the whole value is used.
    // An extension in the address takes precedence over this header.
    ext = detail::extension_for_type(std::string_view(type).substr(0, type.find(';')));
  }
  const std::size_t dots = ext.find_first_not_of('.');
  const std::string bare_ext = dots == std::string::npos ? std::string() : ext.substr(dots);
  std::string result = detail::expand_pattern(pattern, index, stem, bare_ext);
  // Keeps "{filename}.{ext}" from ending in the extension twice, while a pattern without {ext}
  // still gets it.
  if (!ext.empty() && !result.ends_with(ext)) result += ext;
  return result;
}

std::optional<std::string> FileDownloader::_download_single(
    const std::string& url, std::int64_t index, const std::string& filename_pattern,
    const std::string&, const std::optional<std::string>& referer_override) {
  // Without task names the path is not made unique within a run.
  return download_http(url, index, filename_pattern, referer_override, nullptr);
}

std::optional<std::string> FileDownloader::download_http(
    const std::string& url, std::int64_t index, const std::string& filename_pattern,
    const std::optional<std::string>& referer_override, const detail::TaskNames* names) {
  const auto& logger = get_logger();
  logger.debug(escape_controls("Downloading: " + utils::redact_url(url)));
  const auto attempt = [&](bool alt_ua) {
    // Each attempt has its own sink. When an attempt throws, unwinding destroys it before the
    // handler runs, so the 403 retry can take the same path without waiting on the failed attempt.
    FileSink sink(*this, state_->locks, names, url, index, filename_pattern);
    state_->session.get(url, _build_headers(url, referer_override, alt_ua),
                        std::chrono::seconds(timeout_), sink);
    // Runs after get has returned normally; a transfer that throws leaves the final name
    // untouched.
    return sink.commit();
  };
  try {
    std::string path = attempt(false);
    logger.debug(escape_controls("Saved: " + path));
    return path;
  } catch (const detail::HttpFailure& failure) {
    if (failure.status() == 403) {
      // Needs its own try, because the handlers below do not catch what is thrown inside this one.
      try {
        std::string path = attempt(true);
        logger.debug(escape_controls("Saved (retry 403): " + path));
        return path;
      } catch (const std::exception& e) {
        logger.error(escape_controls("Request failed for " + utils::redact_url(url) +
                                     " (403 retry): " + e.what()));
        return std::nullopt;
      }
    }
    logger.error(
        escape_controls("Request failed for " + utils::redact_url(url) + ": " + failure.what()));
    return std::nullopt;
  } catch (const std::exception& e) {
    logger.error(escape_controls("Error downloading " + utils::redact_url(url) + ": " + e.what()));
    return std::nullopt;
  }
}

}  // namespace gleanstack::writer
