// Compiles patterns with PCRE2 and runs them over UTF-8 byte strings under fixed effort limits.
// The constructor compiles once and keeps the code behind a shared pointer, so copies of a Regex
// share it. search, match and fullmatch differ in the anchoring options they hand to run, which
// turns the PCRE2 result into a Match that owns its group texts. find_all repeats search, and both
// replace forms rest on find_all. The pattern translator at the end is a separate text pass that
// the constructor does not call.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "gleanstack/core/regex.h"

#include <pcre2.h>

#include <algorithm>

namespace gleanstack {
namespace {

// When PCRE2 stops at one of these limits, run sees a negative code other than no-match and
// throws, so a runaway pattern is not mistaken for a miss.
constexpr uint32_t kMatchLimit = 5'000'000;
constexpr uint32_t kDepthLimit = 10'000;

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof buf);
  return reinterpret_cast<const char*>(buf);
}

struct MatchContext {
  pcre2_match_context* ctx;
  MatchContext() : ctx(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

pcre2_match_context* match_context() {
  thread_local MatchContext mc;
  return mc.ctx;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
  // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched; with PCRE2_UTF alone the
  // whole call would fail.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   options, &err, &offset, nullptr);
  if (code == nullptr) {
    throw RegexError(error_text(err) + " at position " + std::to_string(offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // best effort; interpreted when unavailable
  code_ =
      std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
  uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  group_count_ = count;
}

std::optional<Regex::Match> Regex::run(std::string_view subject, std::size_t start,
                                       unsigned options) const {
  // An offset equal to the size is still allowed, since an empty match can sit at the end.
  if (start > subject.size()) return std::nullopt;
  auto* code = static_cast<pcre2_code*>(code_.get());
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             start, options, md.get(), match_context());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw RuntimeError("regular expression failed: " + error_text(rc));
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  Match m;
  m.start = ov[0];
  m.end = ov[1];
  m.groups.resize(group_count_ + 1);
  for (std::size_t i = 0; i <= group_count_; ++i) {
    // rc is one more than the highest group that took part. With (a)|(b) on "a" it is 2, so
    // groups[1] is "a" and groups[2] stays nullopt.
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET) {
      m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  return m;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
  return run(subject, start, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view subject, std::size_t start) const {
  return run(subject, start, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
  // The end anchor makes PCRE2 go on to other alternatives: a|ab on "ab" gives "ab", where match
  // gives "a".
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) break;
    // An empty match must still move pos, or the loop would find it for ever. a* on "baa" gives
    // 0-0, 1-3 and 3-3; then pos is 4 and the loop ends.
    pos = m->end > m->start ? m->end : m->end + 1;
    // Step over a whole UTF-8 sequence after an empty match.
    while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& replacer) const {
  std::string out;
  std::size_t last = 0;
  // find_all has finished before the first replacer call, so inserted text is never searched.
  for (const Match& m : find_all(subject)) {
    out.append(subject.substr(last, m.start - last));
    out.append(replacer(m));
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement) const {
  const std::string fixed(replacement);
  return replace(subject, [&](const Match&) { return fixed; });
}

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string translate_re_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // An escape is consumed as a pair, so an escaped backslash before Z does not look like \Z, and
    // an escaped bracket does not open or close a class.
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      const std::size_t digits = e == 'u' ? 4 : (e == 'U' ? 8 : 0);
      if (digits != 0 && i + 2 + digits <= p.size() &&
          std::all_of(p.begin() + static_cast<std::ptrdiff_t>(i + 2),
                      p.begin() + static_cast<std::ptrdiff_t>(i + 2 + digits), is_hex_digit)) {
        out += "\\x{";
        out.append(p.substr(i + 2, digits));
        out += '}';
        i += 1 + digits;
      } else if (e == 'Z' && !in_class) {
        out += "\\z";
        ++i;
      } else if (e == 'v') {
        // PCRE2 reads \v as a set that includes the line feed. \x takes at most two digits here,
        // so a digit after it stays separate.
        out += "\\x0b";
        ++i;
      } else {
        out += c;
        out += e;
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    // Turns a{,3} into a{0,3}. Classes never get here, so [{,3}] keeps its characters.
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      std::size_t j = i + 2;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
      if (j > i + 2 && j < p.size() && p[j] == '}') {
        out += "{0";
        continue;  // the ",n}" follows as it is
      }
    }
    out += c;
  }
  return out;
}

}  // namespace gleanstack
