// Regular expressions (PCRE2, Unicode-aware) with bounded matching effort.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gleanstack/core/errors.h"

namespace gleanstack {

// A pattern that does not compile.
class RegexError : public ValueError {
 public:
  using ValueError::ValueError;
};

class Regex {
 public:
  enum Flag : unsigned { kNone = 0, kIgnoreCase = 1, kDotAll = 2, kMultiline = 4 };

  struct Match {
    std::size_t start = 0;  // byte offsets of the whole match
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups;  // [0] is the whole match
    std::string str(std::size_t group = 0) const { return groups.at(group).value_or(""); }
  };

  explicit Regex(std::string_view pattern, unsigned flags = kNone);

  // First match at or after byte offset `start`.
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // A match that begins exactly at `start`.
  std::optional<Match> match(std::string_view subject, std::size_t start = 0) const;
  // A match of the whole subject.
  std::optional<Match> fullmatch(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // All non-overlapping matches, left to right.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every match with what `replacer` answers for it.
  std::string replace(std::string_view subject,
                      const std::function<std::string(const Match&)>& replacer) const;
  // Replaces every match with a fixed text.
  std::string replace(std::string_view subject, std::string_view replacement) const;

  const std::string& pattern() const { return pattern_; }
  std::size_t group_count() const { return group_count_; }

 private:
  std::optional<Match> run(std::string_view subject, std::size_t start, unsigned options) const;

  std::string pattern_;
  std::shared_ptr<void> code_;
  std::size_t group_count_ = 0;
};

// A pattern written in the dynamic language's `re` syntax, rewritten where PCRE2 reads it
// differently: \Z (end of text) becomes \z, a quantifier {,n} becomes {0,n}, \uXXXX and
// \UXXXXXXXX become \x{...}, and \v means the vertical tab alone. Named groups (?P<n>...) and
// (?P=n) read the same in both and stay.
std::string translate_re_pattern(std::string_view pattern);

}  // namespace gleanstack
