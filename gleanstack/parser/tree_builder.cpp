// gumbo builds the tree in the page's arena and the libxml2 nodes are made in the same arena,
// without recursion; the whole goes when the arena is reset (gumbo's own freeing would walk the
// tree recursively, and freeing node by node interleaves pages with what outlives them).
#include "gleanstack/parser/tree_builder.h"

#include <gumbo.h>
#include <libxml/HTMLtree.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "gleanstack/core/errors.h"
#include "gleanstack/core/text.h"
#include "gleanstack/core/values.h"
#include "gleanstack/parser/css_select.h"
#include "gleanstack/parser/page_arena.h"

namespace gleanstack::parser::html {
namespace {

const xmlChar* xc(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool blank(std::string_view html) {
  const std::size_t first = html.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return true;
  if (static_cast<unsigned char>(html[first]) < 0x80) return false;
  return strip(html.substr(first)).empty();
}

// The character at `pos` of `raw` as the tokenizer decodes it, moving `pos` past it: each
// maximal part of an ill-formed UTF-8 sequence is one U+FFFD, as in the browser.
char32_t next_char(std::string_view raw, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(raw[pos++]);
  if (lead < 0x80) return lead;
  std::size_t tail = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    tail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    tail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    tail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0xFFFD;
  }
  for (; tail > 0; --tail) {
    if (pos >= raw.size()) return 0xFFFD;
    const auto c = static_cast<unsigned char>(raw[pos]);
    if (c < low || c > high) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
    low = 0x80;
    high = 0xBF;
    ++pos;
  }
  return cp;
}

// A name as the tokenizer makes it: ASCII lower case, NUL and invalid UTF-8 as U+FFFD.
void lower_name(std::string_view raw, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[pos]);
    if (c >= 0x80) {
      append_utf8(out, next_char(raw, pos));
      continue;
    }
    ++pos;
    if (c == 0) {
      append_utf8(out, 0xFFFD);
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
  }
}

// gumbo reads control characters, U+0080 to U+009F and the noncharacters as U+FFFD, where the
// browser keeps them. They are handed to gumbo as stand-ins from plane 15 (private use, which
// gumbo keeps) and turned back in the tree. A page that holds plane 15 characters itself, or
// references to them, is read as gumbo reads it.

// What a scan of the page found.
struct Scan {
  bool plane15 = false;   // a plane 15 character or a numeric reference to one
  bool controls = false;  // a control character that serialising drops, or a reference to one
};

// The length of the character at `i` that gumbo would replace, with its code point; 0 for any
// other.
std::size_t replaced_at(std::string_view s, std::size_t i, char32_t& cp, Scan& scan) {
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto tail = [&](std::size_t k) { return at(k) >= 0x80 && at(k) <= 0xBF; };
  const unsigned c = at(0);
  if (c < 0x80) {
    if (c == 0x7F || (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F)) {
      scan.controls = scan.controls || c != 0x7F;
      cp = c;
      return 1;
    }
    if (c == '\f') scan.controls = true;
    if (c == '&' && at(1) == '#') {
      const bool hex = at(2) == 'x' || at(2) == 'X';
      std::uint64_t v = 0;
      for (std::size_t k = hex ? 3 : 2; v <= 0x10FFFF; ++k) {
        const unsigned d = at(k);
        if (d >= '0' && d <= '9') {
          v = v * (hex ? 16 : 10) + (d - '0');
        } else if (hex && ((d | 0x20) >= 'a' && (d | 0x20) <= 'f')) {
          v = v * 16 + ((d | 0x20) - 'a' + 10);
        } else {
          break;
        }
      }
      if (v >= 0xF0000 && v <= 0xFFFFF) scan.plane15 = true;
      if (dropped_control(v)) scan.controls = true;
    }
    return 0;
  }
  if (c == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) {
    cp = at(1);
    return 2;
  }
  if (c == 0xEF && tail(1) && tail(2)) {
    cp = 0xF000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    return (cp >= 0xFDD0 && cp <= 0xFDEF) || cp >= 0xFFFE ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && tail(1) && tail(2) && tail(3)) {
    cp = ((c & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    if (cp >= 0xF0000 && cp <= 0xFFFFF) scan.plane15 = true;
    return (cp & 0xFFFE) == 0xFFFE ? 4 : 0;
  }
  return 0;
}

char32_t stand_in(char32_t cp) {
  if (cp <= 0xFDEF) return 0xF0000 + cp;
  return 0xFFE00 + ((cp >> 16) << 1) + (cp & 1);  // U+nFFFE and U+nFFFF
}

char32_t stood_for(char32_t s) {
  const char32_t v = s - 0xF0000;
  if (v <= 0xFDEF) return v;
  const char32_t w = v - 0xFE00;
  return ((w >> 1) << 16) | 0xFFFE | (w & 1);
}

// `text` with the characters its stand-ins stand for.
std::string stood_for(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    append_utf8(out, cp >= 0xF0000 && cp <= 0xFFFFF ? stood_for(cp) : cp);
  }
  return out;
}

// `html` with stand-ins, or nothing when it needs none or cannot have them; `scan` says what
// the page holds.
std::optional<std::string> with_stand_ins(std::string_view html, Scan& scan) {
  bool any = false;
  char32_t cp = 0;
  // Sixteen bytes at a time past those where no such character, nor a reference, can start.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  for (std::size_t i = 0; i < html.size();) {
    if (i + 16 <= html.size()) {
      Bytes v;
      std::memcpy(&v, html.data() + i, 16);
      const Bytes control = (v < 0x20) & (v != 0) & (v != '\t') & (v != '\n') & (v != '\r');
      const Bytes hit = control | (v == 0x7F) | (v == '&') | (v == 0xC2) | (v >= 0xEF);
      std::uint64_t half[2];
      std::memcpy(half, &hit, 16);
      if ((half[0] | half[1]) == 0) {
        i += 16;
        continue;
      }
    }
    const std::size_t n = replaced_at(html, i, cp, scan);
    any = any || n > 0;
    i += n > 0 ? n : 1;
  }
  if (!any || scan.plane15) return std::nullopt;
  std::string out;
  out.reserve(html.size() + html.size() / 16);
  for (std::size_t i = 0; i < html.size();) {
    const std::size_t n = replaced_at(html, i, cp, scan);
    if (n == 0) {
      out.push_back(html[i++]);
      continue;
    }
    append_utf8(out, stand_in(cp));
    i += n;
  }
  return out;
}

// gumbo drops a repeated attribute, as the browser does, but when it records no error (as here:
// recording them costs a copy of the open elements per error, so a deep page with many errors
// costs the square of its depth) and the repeat has no value, the tag's next attribute name is
// read onto the dropped one ("title class=b" as "titleclass"). Such a tag is found from its own
// text, and the page is parsed again with those repeats made spaces, as the browser drops them
// anyway. Tags whose attributes join another element (a later <body> or <html>, <isindex>)
// leave no element of their own: they are found in the text.

bool tag_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/';
}

bool blank_in_tag(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

struct TagAttribute {
  std::size_t name_begin;
  std::size_t name_end;
  bool valued;
};

// Reads the attributes of the start tag at `at` ('<' and its name) as the tokenizer does, into
// `out`; answers where the tag ends (after its '>'), or npos when the text ends first.
std::size_t read_tag(std::string_view text, std::size_t at, std::vector<TagAttribute>& out) {
  out.clear();
  enum State { kName, kBeforeName, kAttrName, kAfterName, kBeforeValue, kUnquoted, kAfterQuoted };
  State state = kName;
  std::size_t i = at + 1;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    switch (state) {
      case kName:
        if (blank_in_tag(c)) {
          state = kBeforeName;
        } else if (c == '/') {
          state = kBeforeName;  // a '/' not before '>' reads as white space
        } else if (c == '>') {
          return i + 1;
        }
        ++i;
        break;
      case kBeforeName:
        if (c == '>') return i + 1;
        if (!tag_space(c)) {
          out.push_back({i, i + 1, false});  // a first '=' is part of the name
          state = kAttrName;
        }
        ++i;
        break;
      case kAttrName:
        if (tag_space(c) || c == '>') {
          out.back().name_end = i;
          state = kAfterName;
          break;  // read again
        }
        if (c == '=') {
          out.back().name_end = i;
          out.back().valued = true;
          state = kBeforeValue;
        }
        ++i;
        break;
      case kAfterName:
        if (c == '>') return i + 1;
        if (c == '=') {
          out.back().valued = true;
          state = kBeforeValue;
        } else if (c == '/') {
          state = kBeforeName;
        } else if (!blank_in_tag(c)) {
          out.push_back({i, i + 1, false});
          state = kAttrName;
        }
        ++i;
        break;
      case kBeforeValue:
        if (c == '>') return i + 1;
        if (c == '"' || c == '\'') {
          const std::size_t close = text.find(c, i + 1);
          if (close == std::string_view::npos) return std::string_view::npos;
          i = close + 1;
          state = kAfterQuoted;
        } else if (blank_in_tag(c)) {
          ++i;
        } else {
          state = kUnquoted;
        }
        break;
      case kUnquoted:
        if (blank_in_tag(c)) {
          state = kBeforeName;
        } else if (c == '>') {
          return i + 1;
        }
        ++i;
        break;
      case kAfterQuoted:
        if (c == '>') return i + 1;
        state = kBeforeName;  // '/' and white space go there too; anything else is read again
        if (tag_space(c)) ++i;
        break;
    }
  }
  return std::string_view::npos;
}

// An attribute name as the tokenizer compares it: ASCII lower case; NUL, invalid UTF-8 and the
// characters that gumbo replaces as U+FFFD. gumbo drops a NUL that starts the name.
void name_key(std::string_view raw, std::string& out) {
  out.clear();
  for (std::size_t pos = raw.starts_with('\0') ? 1 : 0; pos < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[pos]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++pos;
      continue;
    }
    char32_t cp = next_char(raw, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
        (cp & 0xFFFE) == 0xFFFE) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
}

// A change to the text parsed: [begin, end) becomes `with`.
struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string with;
  bool operator<(const Edit& o) const {
    return begin < o.begin || (begin == o.begin && end < o.end);
  }
};

// Adds to `edits` the names of the repeated attributes without a value of a tag that gumbo
// misreads, each to become a space: a tag where such a repeat is followed by another attribute.
// Adds nothing for any other tag.
class RepeatFinder {
 public:
  // `attrs`: the tag's attributes as read_tag reads them from `text`.
  bool add_misread(std::string_view text, const std::vector<TagAttribute>& attrs,
                   std::vector<Edit>& edits) {
    // A misread needs an attribute without a value before another one.
    bool bare = false;
    for (std::size_t i = 0; i + 1 < attrs.size() && !bare; ++i) bare = !attrs[i].valued;
    if (!bare) return false;
    keys_.resize(std::max(keys_.size(), attrs.size()));
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      name_key(text.substr(attrs[i].name_begin, attrs[i].name_end - attrs[i].name_begin), keys_[i]);
    }
    repeats_.clear();
    bool misread = false;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < attrs.size(); ++i) {
      bool repeat = false;
      if (attrs.size() <= 16) {
        for (std::size_t j = 0; j < i && !repeat; ++j) repeat = keys_[j] == keys_[i];
      } else {
        repeat = !seen.insert(keys_[i]).second;
      }
      if (repeat && !attrs[i].valued) {
        repeats_.push_back(i);
        misread = misread || i + 1 < attrs.size();
      }
    }
    if (!misread) return false;
    for (std::size_t i : repeats_) edits.push_back({attrs[i].name_begin, attrs[i].name_end, " "});
    return true;
  }

 private:
  std::vector<std::string> keys_;
  std::vector<std::size_t> repeats_;
};

// The text of an element's start tag. After an end tag without a name ("</>") gumbo starts the
// next tag's text at that end tag.
std::string_view own_tag(const GumboElement& e) {
  std::string_view tag(e.original_tag.data != nullptr ? e.original_tag.data : "",
                       e.original_tag.length);
  while (tag.starts_with("</>")) tag.remove_prefix(3);
  return tag;
}

// Whether the tag at `i` ('<') is one whose attributes join an element that does not keep the
// tag's text (<body>, <html>, <isindex>).
bool joining_tag(std::string_view text, std::size_t i) {
  auto named = [&](std::string_view name) {
    const std::size_t end = i + 1 + name.size();
    if (end >= text.size()) return false;  // a tag that the text ends in is no tag
    for (std::size_t k = 0; k < name.size(); ++k) {
      if ((text[i + 1 + k] | 0x20) != name[k]) return false;
    }
    return tag_space(text[end]) || text[end] == '>';
  };
  if (i + 1 >= text.size()) return false;
  switch (text[i + 1] | 0x20) {
    case 'b':
      return named("body");
    case 'h':
      return named("html");
    case 'i':
      return named("isindex");
    default:
      return false;
  }
}

// The repair of a tag that gumbo misreads: its repeats without a value become spaces.
struct Repair {
  std::size_t tag;       // its '<'
  bool joining = false;  // found in the text, not as an element's own tag
  std::vector<Edit> edits;
};

// `base` (in lower case), lengthened with 'x' until `text` holds it nowhere, in any case.
std::string unused_prefix(std::string_view text, std::string base) {
  auto same = [](char c, char lower) {
    return (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) == lower;
  };
  while (std::search(text.begin(), text.end(), base.begin(), base.end(), same) != text.end()) {
    base += 'x';
  }
  return base;
}

// The n of `s` when it is "<prefix><n>" and n is below `count`; npos otherwise.
std::size_t numbered(std::string_view s, std::string_view prefix, std::size_t count) {
  if (!s.starts_with(prefix)) return std::string_view::npos;
  std::size_t n = 0;
  std::size_t k = prefix.size();
  for (; k < s.size() && s[k] >= '0' && s[k] <= '9' && n < count; ++k) {
    n = n * 10 + static_cast<std::size_t>(s[k] - '0');
  }
  const bool digits = k > prefix.size() && k == s.size();
  return digits && n < count ? n : std::string_view::npos;
}

// gumbo, as packaged (with its assertions), aborts the process on a CDATA section read in an
// SVG or MathML element where HTML is read (<foreignObject>, <mi> and the like) inside a table,
// when a character follows it: the section's text is still pending when the table's text
// begins. In the text parsed each section is followed by a bogus comment, "<?<prefix><n>>",
// which has gumbo insert the pending text first. The comment is dropped from the tree, and
// where the section is no section (in a script, a value, a comment) it is cut from the text it
// lands in. A section that holds a '>' is, where it is no section, a bogus comment and a text:
// there its guard could end a table's text early, so a guard read outside SVG and MathML is
// left out from the next round on; so is one that ends a start tag of <pre>, <listing> or
// <textarea> (the section was in the tag), as the line feed after such a tag is dropped.
class Sections {
 public:
  explicit Sections(std::string_view text) {
    constexpr std::string_view kOpen = "<![CDATA[";
    for (std::size_t at = text.find(kOpen); at != std::string_view::npos;) {
      const std::size_t close = text.find("]]>", at + kOpen.size());
      if (close == std::string_view::npos) break;
      const bool angle = text.find('>', at + kOpen.size()) < close + 2;
      sections_.push_back({close + 3, angle, true, false});
      at = text.find(kOpen, close + 3);
    }
    if (sections_.empty()) return;
    prefix_ = unused_prefix(text, "?gleanstack-cdata-");
  }

  bool any() const { return !sections_.empty(); }

  // The guards still kept, in the page's positions.
  void add_edits(std::vector<Edit>& edits) const {
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const Section& s = sections_[i];
      if (s.kept) edits.push_back({s.after, s.after, "<" + prefix_ + std::to_string(i) + ">"});
    }
  }

  // Whether a comment is a guard; `leave_out` notes that it must not stay.
  bool guard(std::string_view data, bool foreign, bool leave_out) {
    const std::size_t n = numbered(data, prefix_, sections_.size());
    if (n == std::string_view::npos) return false;
    sections_[n].outside = sections_[n].outside || leave_out || (!foreign && sections_[n].angle);
    return true;
  }

  // Notes that a guard that starts `text` must not stay.
  void leave_out_at_start(std::string_view text) {
    if (!text.starts_with("<")) return;
    const std::size_t end = text.find('>');
    if (end == std::string_view::npos) return;
    const std::size_t n = numbered(text.substr(1, end - 1), prefix_, sections_.size());
    if (n != std::string_view::npos) sections_[n].outside = true;
  }

  // Whether `s` may hold a guard.
  bool in(std::string_view s) const {
    return !sections_.empty() &&
           s.find(std::string_view(prefix_).substr(1)) != std::string_view::npos;
  }

  // `s` without the guards it holds.
  std::string without(std::string_view s) const {
    std::string out;
    const std::string open = "<" + prefix_;
    std::size_t from = 0;
    for (std::size_t at = s.find(open); at != std::string_view::npos; at = s.find(open, from)) {
      std::size_t k = at + open.size();
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      if (k == at + open.size() || k >= s.size() || s[k] != '>') {
        out.append(s.substr(from, at + 1 - from));
        from = at + 1;
        continue;
      }
      out.append(s.substr(from, at - from));
      from = k + 1;
    }
    out.append(s.substr(from));
    return out;
  }

  // Leaves out the guards noted; answers whether there were any.
  bool leave_out_unneeded() {
    bool any = false;
    for (Section& s : sections_) {
      if (s.kept && s.outside) {
        s.kept = false;
        any = true;
      }
      s.outside = false;
    }
    return any;
  }

 private:
  struct Section {
    std::size_t after;  // after its "]]>"
    bool angle;         // holds a '>' before its end
    bool kept;
    bool outside;  // its guard must not stay
  };

  std::string prefix_;
  std::vector<Section> sections_;
};

// The page's text with repairs made, and where its positions were in the page's text.
class Repaired {
 public:
  Repaired(std::string_view page, const std::vector<Repair>& repairs, const Sections& sections) {
    std::vector<Edit> edits;
    sections.add_edits(edits);
    for (std::size_t i = 0; i < repairs.size(); ++i) {
      edits.insert(edits.end(), repairs[i].edits.begin(), repairs[i].edits.end());
    }
    std::sort(edits.begin(), edits.end());
    text_.reserve(page.size() + edits.size() * 24);
    std::size_t from = 0;
    for (const Edit& e : edits) {
      if (e.begin < from) continue;  // the same repeat twice
      text_.append(page.substr(from, e.begin - from));
      changes_.push_back({e.begin, e.end, text_.size(), text_.size() + e.with.size()});
      text_ += e.with;
      from = e.end;
    }
    text_.append(page.substr(from));
  }

  const std::string& text() const { return text_; }

  // Where the page's character at `pos` is now; npos for one that was changed.
  std::size_t here(std::size_t pos) const {
    auto after = std::upper_bound(changes_.begin(), changes_.end(), pos,
                                  [](std::size_t p, const Change& c) { return p < c.page_begin; });
    if (after == changes_.begin()) return pos;
    const Change& c = *std::prev(after);
    return pos < c.page_end ? std::string_view::npos : c.end + (pos - c.page_end);
  }

  // Where the character at `pos` was in the page's text; npos for one that a change put there.
  std::size_t there(std::size_t pos) const {
    auto after = std::upper_bound(changes_.begin(), changes_.end(), pos,
                                  [](std::size_t p, const Change& c) { return p < c.begin; });
    if (after == changes_.begin()) return pos;
    const Change& c = *std::prev(after);
    return pos < c.end ? std::string_view::npos : c.page_end + (pos - c.end);
  }

  // `r`, found in this text, in the page's positions; false when part of it was changed.
  bool to_page(Repair& r) const {
    constexpr std::size_t npos = std::string_view::npos;
    auto back = [&](std::size_t& pos) {
      pos = there(pos);
      return pos != npos;
    };
    if (!back(r.tag)) return false;
    for (Edit& e : r.edits) {
      const std::size_t length = e.end - e.begin;
      const std::size_t last = there(e.end - 1);
      if (!back(e.begin) || last == npos || last + 1 - e.begin != length) return false;
      e.end = last + 1;
    }
    return true;
  }

 private:
  struct Change {
    std::size_t page_begin, page_end;  // what was changed
    std::size_t begin, end;            // what it became
  };
  std::string text_;
  std::vector<Change> changes_;
};

// Where the token that the tokenizer reads at `at` ('<', where it reads text) ends, or npos when
// the text ends first; `start` says whether it is a start tag.
std::size_t token_end(std::string_view text, std::size_t at, bool& start,
                      std::vector<TagAttribute>& scratch) {
  constexpr std::size_t npos = std::string_view::npos;
  auto past = [](std::size_t pos, std::size_t length) { return pos == npos ? npos : pos + length; };
  auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  auto at_is = [&](std::size_t pos, std::string_view s) { return text.substr(pos, s.size()) == s; };
  start = false;
  if (at + 1 >= text.size()) return text.size();
  const char c = text[at + 1];
  if (letter(c)) {
    start = true;
    return read_tag(text, at, scratch);
  }
  if (c == '/') {
    if (at + 2 >= text.size()) return text.size();
    if (letter(text[at + 2])) return read_tag(text, at + 1, scratch);  // an end tag
    if (text[at + 2] == '>') return at + 3;                            // "</>" is nothing
    return past(text.find('>', at + 2), 1);                            // a bogus comment
  }
  if (c == '?') return past(text.find('>', at + 2), 1);
  if (c != '!') return at + 1;  // text
  if (at_is(at + 2, "--")) {
    if (at_is(at + 4, ">")) return at + 5;
    if (at_is(at + 4, "->")) return at + 6;
    for (std::size_t pos = text.find("--", at + 4); pos != npos; pos = text.find("--", pos + 1)) {
      if (at_is(pos + 2, ">")) return pos + 3;
      if (at_is(pos + 2, "!>")) return pos + 4;
    }
    return npos;
  }
  if (at_is(at + 2, "[CDATA[")) return past(text.find("]]>", at + 9), 3);
  return past(text.find('>', at + 2), 1);  // a doctype, a bogus comment
}

// The start tags of the text that leave no element in the tree: where the tokenizer reads a start
// tag outside the tokens that the tree shows gumbo read (elements' tags, comments and raw texts;
// not other texts, whose extent in the text may hold the tags between them). Among them are the
// tags whose attributes join another element (<body>, <html>, <isindex>), and those of elements
// that the tree builder took out again (a body that a frameset replaces). Elsewhere a tag's text
// is no tag: in a comment, a value, a script, a doctype or another tag.
class LooseTags {
 public:
  // `repaired`: some tags are repaired already, to be found again.
  LooseTags(std::string_view text, bool repaired) : text_(text), needed_(repaired) {
    std::vector<TagAttribute> attributes;
    RepeatFinder repeats;
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
      if (!joining_tag(text, i) || read_tag(text, i, attributes) == std::string_view::npos) {
        continue;
      }
      Repair repair{i, true, {}};
      if (repeats.add_misread(text, attributes, repair.edits))
        misread_.push_back(std::move(repair));
    }
    needed_ = needed_ || !misread_.empty();
  }

  // Whether the tokens that gumbo read are to be noted.
  bool needed() const { return needed_; }

  // Notes that gumbo read a token in [begin, end).
  void read(std::size_t begin, std::size_t end) { read_.emplace_back(begin, end); }

  // Once the tokens are noted: where the tags start.
  std::vector<std::size_t> tags() {
    std::vector<std::size_t> out;
    if (!needed_) return out;
    std::sort(read_.begin(), read_.end());
    std::vector<TagAttribute> scratch;
    const std::size_t n = text_.size();
    std::size_t k = 0;
    for (std::size_t p = 0; p < n;) {
      while (k < read_.size() && read_[k].second <= p) ++k;
      if (k < read_.size() && read_[k].first <= p) {
        p = read_[k].second;
        continue;
      }
      const std::size_t next = k < read_.size() ? read_[k].first : n;
      const std::size_t lt = text_.find('<', p);
      if (lt == std::string_view::npos || lt >= next) {
        p = next;
        continue;
      }
      // Read up to the next token that gumbo read: one that would run past it is none.
      bool start = false;
      const std::size_t end = token_end(text_.substr(0, next), lt, start, scratch);
      if (end == std::string_view::npos && next == n) break;  // a tag the text ends in is none
      if (end == std::string_view::npos) {
        p = lt + 1;  // not as gumbo read it: read on after the '<'
        continue;
      }
      if (start) out.push_back(lt);
      p = end;
    }
    return out;
  }

  // Adds the repairs of the tags at `tags` whose attributes join another element, that gumbo
  // misreads.
  void add_misread(const std::vector<std::size_t>& tags, std::vector<Repair>& out) {
    for (Repair& r : misread_) {
      if (std::binary_search(tags.begin(), tags.end(), r.tag)) out.push_back(std::move(r));
    }
  }

 private:
  std::string_view text_;
  bool needed_;
  std::vector<Repair> misread_;  // tags that gumbo misreads, if they are tags
  std::vector<std::pair<std::size_t, std::size_t>> read_;
};

// Whether the edits of `r` can change how the text after them reads where they are no repair of
// a tag (in a script, a style, a CDATA section): where they cut a character that such a text's
// end or escapes are made of, or a name right after a '/'.
bool rereads(const Repair& r, std::string_view page) {
  for (const Edit& e : r.edits) {
    if (e.begin > 0 && page[e.begin - 1] == '/') return true;
    if (page.substr(e.begin, e.end - e.begin).find_first_of("<!-]") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string describe(std::string_view page) {
  return page.empty() ? "a page without an address" : "page " + quoted_text(std::string(page));
}

// Copies gumbo's tree into libxml2 nodes allocated in the same arena; texts and attribute
// values are gumbo's own strings, which live as long as the arena.
class Converter {
 public:
  // `text`: what gumbo parsed. `stand_ins`: it held stand-ins for characters that gumbo
  // replaces.
  Converter(PageArena& arena, xmlDocPtr doc, std::string_view text, bool stand_ins)
      : arena_(arena), doc_(doc), text_(text), stand_ins_(stand_ins) {
    tag_names_.fill(nullptr);
  }

  // Each element's start tag is checked: `misread` receives the repairs of the tags that gumbo
  // misread, `own` (unless null) where the elements' own tags start; `loose` is told of the
  // tokens that the tree shows, as it needs them.
  Converter& check_tags(std::vector<Repair>& misread, std::vector<std::size_t>* own,
                        LooseTags& loose) {
    misread_ = &misread;
    own_ = own;
    loose_ = loose.needed() ? &loose : nullptr;
    return *this;
  }

  // The guards of CDATA sections are dropped, and cut from the texts they land in.
  Converter& guard_sections(Sections& sections) {
    sections_ = &sections;
    return *this;
  }

  void run(const GumboNode* document) {
    struct Frame {
      const GumboVector* children;
      unsigned next;
      xmlNodePtr parent;
    };
    std::vector<Frame> stack;
    stack.push_back({&document->v.document.children, 0, reinterpret_cast<xmlNodePtr>(doc_)});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.children->length) {
        stack.pop_back();
        continue;
      }
      const auto* n = static_cast<const GumboNode*>(top.children->data[top.next++]);
      xmlNodePtr parent = top.parent;
      switch (n->type) {
        case GUMBO_NODE_ELEMENT: {
          xmlNodePtr e = element(parent, n->v.element);
          if (n->v.element.children.length > 0) stack.push_back({&n->v.element.children, 0, e});
          break;
        }
        case GUMBO_NODE_TEMPLATE:
          element(parent, n->v.element);
          if (loose_ != nullptr) read_template(n);
          break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          top.next = text(parent, *top.children, top.next - 1);
          break;
        case GUMBO_NODE_COMMENT: {
          read(n->v.text.original_text);
          if (guard(n, parent, parent->last == nullptr)) break;
          xmlNodePtr c = node(XML_COMMENT_NODE, xmlStringComment);
          c->content = const_cast<xmlChar*>(kept(n->v.text.text));
          append(parent, c);
          break;
        }
        case GUMBO_NODE_DOCUMENT:
          break;
      }
    }
  }

 private:
  template <typename T>
  T* zeroed() {
    void* p = arena_.allocate(sizeof(T));
    std::memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
  }

  xmlNodePtr node(xmlElementType type, const xmlChar* name) {
    auto* n = zeroed<xmlNode>();
    n->type = type;
    n->name = name;
    n->doc = doc_;
    return n;
  }

  static bool has_stand_ins(std::string_view s) { return s.find('\xF3') != std::string_view::npos; }

  // `s` with the characters its stand-ins stand for and without guards: itself when it holds
  // none, else a copy.
  const xmlChar* kept(const char* s) {
    if (sections_ != nullptr && sections_->in(s)) return kept(sections_->without(s));
    if (!stand_ins_ || std::strchr(s, '\xF3') == nullptr) return xc(s);
    return copy(stood_for(s));
  }

  const xmlChar* kept(const std::string& s) {
    return copy(stand_ins_ && has_stand_ins(s) ? stood_for(s) : s);
  }

  // Whether `n` is a CDATA section's guard; `first`: nothing comes before it in `parent`.
  bool guard(const GumboNode* n, xmlNodePtr parent, bool first) {
    return n->type == GUMBO_NODE_COMMENT && sections_ != nullptr &&
           sections_->guard(n->v.text.text, parent->extra == kForeignElement,
                            first && drops_first_line_feed(parent));
  }

  // <pre>, <listing>, <textarea>: the line feed right after the start tag is dropped.
  static bool drops_first_line_feed(xmlNodePtr e) {
    if (e->type != XML_ELEMENT_NODE || e->extra == kForeignElement) return false;
    const auto* name = reinterpret_cast<const char*>(e->name);
    return std::strcmp(name, "pre") == 0 || std::strcmp(name, "listing") == 0 ||
           std::strcmp(name, "textarea") == 0;
  }

  // `s` itself when it is already in ASCII lower case and valid, else a copy in the arena.
  const xmlChar* name_in_arena(std::string_view s, std::string_view prefix = {}) {
    if (stand_ins_ && has_stand_ins(s)) {
      lower_name(stood_for(s), scratch_);
      scratch_.insert(0, prefix);
      return copy(scratch_);
    }
    bool plain = prefix.empty();
    for (std::size_t i = 0; plain && i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      plain = c != 0 && c < 0x80 && !(c >= 'A' && c <= 'Z');
    }
    if (plain && s.data()[s.size()] == 0) return xc(s.data());
    lower_name(s, scratch_);
    scratch_.insert(0, prefix);
    return copy(scratch_);
  }

  const xmlChar* copy(std::string_view s) {
    auto* out = static_cast<char*>(arena_.allocate(s.size() + 1));
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = 0;
    return xc(out);
  }

  const xmlChar* element_name(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) {
      const xmlChar*& known = tag_names_[e.tag];
      if (known == nullptr) known = name_in_arena(gumbo_normalized_tagname(e.tag));
      return known;
    }
    const std::string_view tag = own_tag(e);
    GumboStringPiece raw{tag.data(), tag.size()};
    gumbo_tag_from_original_text(&raw);
    if (raw.data == nullptr || raw.length == 0) return xc("unknown");
    const std::string_view name(raw.data, raw.length);
    if (stand_ins_ && has_stand_ins(name)) {
      lower_name(stood_for(name), scratch_);
    } else {
      lower_name(name, scratch_);
    }
    return copy(scratch_);
  }

  const xmlChar* attribute_name(const GumboAttribute& a) {
    switch (a.attr_namespace) {
      case GUMBO_ATTR_NAMESPACE_XLINK:
        return name_in_arena(a.name, "xlink:");
      case GUMBO_ATTR_NAMESPACE_XML:
        return name_in_arena(a.name, "xml:");
      case GUMBO_ATTR_NAMESPACE_XMLNS:
        return name_in_arena(a.name, std::strcmp(a.name, "xmlns") != 0 ? "xmlns:" : "");
      case GUMBO_ATTR_NAMESPACE_NONE:
        break;
    }
    return name_in_arena(a.name);
  }

  void append(xmlNodePtr parent, xmlNodePtr n) {
    n->parent = parent;
    if (parent->last != nullptr) {
      parent->last->next = n;
      n->prev = parent->last;
    } else {
      parent->children = n;
    }
    parent->last = n;
  }

  xmlNodePtr element(xmlNodePtr parent, const GumboElement& e) {
    xmlNodePtr n = node(XML_ELEMENT_NODE, element_name(e));
    // Document order, as xmlXPathOrderDocElems numbers it: XPath then sorts node sets by it
    // instead of walking sibling lists, which is quadratic on long lists.
    n->content = reinterpret_cast<xmlChar*>(-static_cast<std::ptrdiff_t>(++elements_));
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) n->extra = kForeignElement;
    append(parent, n);
    if (misread_ != nullptr) check(e);
    add_attributes(n, e.attributes);
    return n;
  }

  // Where `s` starts in the text, or npos when it lies elsewhere.
  std::size_t in_text(std::string_view s) const {
    if (s.empty() || s.data() < text_.data() || s.data() >= text_.data() + text_.size()) {
      return std::string_view::npos;
    }
    return static_cast<std::size_t>(s.data() - text_.data());
  }

  // Tells `loose_` of a token that gumbo read.
  void read(const GumboStringPiece& s) {
    if (loose_ == nullptr) return;
    const std::size_t at = in_text(std::string_view(s.data != nullptr ? s.data : "", s.length));
    if (at != std::string_view::npos) loose_->read(at, at + s.length);
  }

  // Tells `loose_` of the element's tags, its own at `at` of `length`, and of its content where
  // the tokenizer reads it as text: up to its end tag, or to the end of the text.
  void read_tags(const GumboElement& e, std::size_t at, std::size_t length) {
    loose_->read(at, at + length);
    read(e.original_end_tag);
    if (raw_text(e)) {
      const std::size_t end = in_text(
          std::string_view(e.original_end_tag.data != nullptr ? e.original_end_tag.data : "",
                           e.original_end_tag.length));
      loose_->read(at + length, end == std::string_view::npos ? text_.size() : end);
    }
  }

  // The tokens of a template's contents, which stay out of the tree.
  void read_template(const GumboNode* e) {
    std::vector<const GumboNode*> stack(1, e);
    while (!stack.empty()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
        const std::size_t at = in_text(own_tag(n->v.element));
        if (n != e && at != std::string_view::npos) {
          read_tags(n->v.element, at, own_tag(n->v.element).size());
        }
        const GumboVector& children = n->v.element.children;
        for (unsigned i = 0; i < children.length; ++i) {
          stack.push_back(static_cast<const GumboNode*>(children.data[i]));
        }
      } else if (n->type == GUMBO_NODE_COMMENT) {
        read(n->v.text.original_text);
      }
    }
  }

  // Notes the element's start tag when gumbo misread it, and where it starts; its tags are no
  // loose tags.
  void check(const GumboElement& e) {
    const std::string_view tag = own_tag(e);
    const std::size_t at = in_text(tag);
    if (at == std::string_view::npos) return;
    if (own_ != nullptr) own_->push_back(at);
    if (loose_ != nullptr) read_tags(e, at, tag.size());
    if (e.attributes.length == 0) return;
    if (read_tag(text_, at, attributes_) == std::string_view::npos) return;
    Repair repair{at, false, {}};
    if (repeats_.add_misread(text_, attributes_, repair.edits)) {
      misread_->push_back(std::move(repair));
    }
  }

  void add_attributes(xmlNodePtr n, const GumboVector& attributes) {
    xmlAttrPtr last = nullptr;
    for (unsigned i = 0; i < attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
      auto* attr = zeroed<xmlAttr>();
      attr->type = XML_ATTRIBUTE_NODE;
      attr->name = attribute_name(*a);
      attr->parent = n;
      attr->doc = doc_;
      if (a->value[0] != 0) {
        xmlNodePtr value = node(XML_TEXT_NODE, xmlStringText);
        value->content = const_cast<xmlChar*>(kept(a->value));
        value->parent = reinterpret_cast<xmlNodePtr>(attr);
        attr->children = attr->last = value;
      }
      if (last != nullptr) {
        last->next = attr;
        attr->prev = last;
      } else {
        n->properties = attr;
      }
      last = attr;
    }
  }

  // Whether the element's content is read as text, whatever it holds.
  static bool raw_text(const GumboElement& e) {
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return false;
    switch (e.tag) {
      case GUMBO_TAG_SCRIPT:
      case GUMBO_TAG_STYLE:
      case GUMBO_TAG_TEXTAREA:
      case GUMBO_TAG_TITLE:
      case GUMBO_TAG_XMP:
      case GUMBO_TAG_IFRAME:
      case GUMBO_TAG_NOEMBED:
      case GUMBO_TAG_NOFRAMES:
      case GUMBO_TAG_PLAINTEXT:
        return true;
      default:
        return false;
    }
  }

  static bool is_text(const GumboNode* n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
           n->type == GUMBO_NODE_CDATA;
  }

  // The text at `children[first]` and the texts right after it become one node, as in the
  // browser's tree; answers the index after them.
  unsigned text(xmlNodePtr parent, const GumboVector& children, unsigned first) {
    auto text_at = [&](unsigned i) {
      return static_cast<const GumboNode*>(children.data[i])->v.text.text;
    };
    // Texts, and the guards between them.
    unsigned end = first + 1;
    unsigned texts = 1;
    for (; end < children.length; ++end) {
      const auto* n = static_cast<const GumboNode*>(children.data[end]);
      if (is_text(n)) {
        ++texts;
      } else if (!guard(n, parent, false)) {
        break;
      }
    }
    if (sections_ != nullptr && parent->last == nullptr && drops_first_line_feed(parent)) {
      sections_->leave_out_at_start(text_at(first));
    }
    xmlNodePtr t = node(XML_TEXT_NODE, xmlStringText);
    if (texts == 1) {
      t->content = const_cast<xmlChar*>(kept(text_at(first)));
    } else {
      std::string joined;
      for (unsigned i = first; i < end; ++i) {
        if (is_text(static_cast<const GumboNode*>(children.data[i]))) joined += text_at(i);
      }
      t->content = const_cast<xmlChar*>(sections_ != nullptr && sections_->in(joined)
                                            ? kept(sections_->without(joined))
                                            : kept(joined));
    }
    append(parent, t);
    return end;
  }

  PageArena& arena_;
  xmlDocPtr doc_;
  std::string_view text_;
  bool stand_ins_;
  std::vector<Repair>* misread_ = nullptr;
  std::vector<std::size_t>* own_ = nullptr;
  LooseTags* loose_ = nullptr;
  Sections* sections_ = nullptr;
  std::vector<TagAttribute> attributes_;
  RepeatFinder repeats_;
  std::array<const xmlChar*, GUMBO_TAG_LAST> tag_names_;
  std::string scratch_;
  std::size_t elements_ = 0;
};

xmlDocPtr new_document(PageArena& arena, const Scan& scan) {
  auto* doc = static_cast<xmlDocPtr>(arena.allocate(sizeof(xmlDoc)));
  std::memset(doc, 0, sizeof(xmlDoc));
  doc->type = XML_HTML_DOCUMENT_NODE;
  doc->doc = doc;
  doc->standalone = 1;
  doc->charset = XML_CHAR_ENCODING_UTF8;
  doc->properties = XML_DOC_HTML | XML_DOC_USERBUILT;
  if (scan.controls) doc->_private = doc;
  return doc;
}

enum class Reading { kRepaired, kRecordingErrors };

_xmlDoc* build(std::string_view html, std::string_view page, PageArena& arena, Reading reading) {
  arena.reset();
  if (blank(html)) return nullptr;
  if (html.size() >= UINT_MAX) {
    throw ValueError(describe(page) + ": its HTML (" + std::to_string(html.size()) +
                     " bytes) is larger than the 4 GiB that the tree builder reads");
  }
  try {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &PageArena::allocate_for;
    options.deallocator = &PageArena::release_for;
    options.userdata = &arena;
    options.max_errors = reading == Reading::kRecordingErrors ? -1 : 0;
    Scan scan;
    std::optional<std::string> stand_ins = with_stand_ins(html, scan);
    std::string_view text = stand_ins ? std::string_view(*stand_ins) : html;
    const bool stood = stand_ins.has_value();
    Sections sections(text);
    if (reading == Reading::kRecordingErrors) {
      for (;;) {
        const Repaired guarded(text, {}, sections);
        arena.reset();
        const GumboOutput* out =
            gumbo_parse_with_options(&options, guarded.text().data(), guarded.text().size());
        xmlDocPtr doc = new_document(arena, scan);
        Converter(arena, doc, guarded.text(), stood).guard_sections(sections).run(out->document);
        if (!sections.leave_out_unneeded()) return doc;
      }
    }
    // Tags that gumbo misread are repaired in the text and the text is parsed again, until the
    // tree shows no misread tag and every repair was made in a tag: a repair can change what
    // later parts of the text are (a <font color> that leaves an <svg> makes a <style> after it
    // read its content as text). A repair that did not hold is not made again in the same way
    // (an element's tag, a joining tag). Should that not settle, gumbo's own reading stands.
    constexpr int kRounds = 6;
    std::vector<Repair> repairs;
    std::vector<std::pair<std::size_t, bool>> failed;  // repairs that did not hold: tag, joining
    for (int round = 0;; ++round) {
      std::optional<Repaired> repaired;
      std::string_view parsed = text;
      if (round == kRounds) repairs.clear();
      if (!repairs.empty() || sections.any()) {
        repaired.emplace(text, repairs, sections);
        parsed = repaired->text();
      }
      arena.reset();
      const GumboOutput* out = gumbo_parse_with_options(&options, parsed.data(), parsed.size());
      xmlDocPtr doc = new_document(arena, scan);
      Converter converter(arena, doc, parsed, stood);
      if (sections.any()) converter.guard_sections(sections);
      if (round == kRounds) {
        converter.run(out->document);
        return doc;
      }
      std::vector<Repair> found;
      std::vector<std::size_t> own;
      LooseTags loose(parsed, !repairs.empty());
      converter.check_tags(found, repairs.empty() ? nullptr : &own, loose);
      converter.run(out->document);
      std::sort(own.begin(), own.end());
      const std::vector<std::size_t> loose_at = loose.tags();
      loose.add_misread(loose_at, found);
      // The repairs that hold: those still made in a tag, an element's own or a loose one.
      std::vector<Repair> next;
      bool changed = sections.leave_out_unneeded();
      std::vector<const Repair*> failing;
      for (const Repair& r : repairs) {
        const std::size_t at = repaired->here(r.tag);
        if (std::binary_search(own.begin(), own.end(), at) ||
            std::binary_search(loose_at.begin(), loose_at.end(), at)) {
          next.push_back(r);
        } else {
          failing.push_back(&r);
        }
      }
      // A repair that did not hold is given up. Its edits, now in a text, can change how the
      // text after them reads (a '<' of an end tag): the repairs after such a one are only left
      // out, until the text is read without it.
      std::sort(failing.begin(), failing.end(),
                [](const Repair* a, const Repair* b) { return a->tag < b->tag; });
      for (const Repair* r : failing) {
        failed.emplace_back(r->tag, r->joining);
        if (rereads(*r, text)) break;
      }
      changed = changed || !failing.empty();
      // What a repair that did not hold changed can make other tags look misread: the tags are
      // read again once it is undone.
      if (!failing.empty()) found.clear();
      for (Repair& r : found) {
        if ((!repaired || repaired->to_page(r)) &&
            std::find(failed.begin(), failed.end(), std::pair(r.tag, r.joining)) == failed.end()) {
          next.push_back(std::move(r));
          changed = true;
        }
      }
      if (!changed) return doc;
      repairs = std::move(next);
    }
  } catch (const std::bad_alloc&) {
    arena.reset();
    throw RuntimeError(describe(page) + ": not enough memory to build its tree from " +
                       std::to_string(html.size()) + " bytes of HTML");
  }
}

}  // namespace

_xmlDoc* build_document(std::string_view html, std::string_view page, PageArena& arena) {
  return build(html, page, arena, Reading::kRepaired);
}

_xmlDoc* build_document_recording_errors(std::string_view html, std::string_view page,
                                         PageArena& arena) {
  return build(html, page, arena, Reading::kRecordingErrors);
}

bool may_hold_controls(const _xmlDoc* doc) { return doc != nullptr && doc->_private != nullptr; }

}  // namespace gleanstack::parser::html
