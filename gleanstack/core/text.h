// UTF-8 text helpers: counts and cuts by code point, validation, stripping.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace gleanstack {

// Number of code points (an invalid byte counts as one).
std::size_t char_count(std::string_view text);

// The first `n` code points; never splits a UTF-8 sequence.
std::string cut_chars(std::string_view text, std::size_t n);

// Code points [start, end) as a byte range of `text` (like slicing a string by characters).
std::string slice_chars(std::string_view text, std::size_t start, std::size_t end);

bool is_valid_utf8(std::string_view text);

// Valid UTF-8 with every invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (surrogates and out-of-range become U+FFFD).
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at `pos` and advances it; invalid bytes give U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Removes leading and trailing Unicode white space.
std::string strip(std::string_view text);

// ASCII-only lower and upper case.
std::string ascii_lower(std::string_view text);
// Unicode lower case (GLib); text that is not UTF-8 is lowered as ASCII.
std::string unicode_lower(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Named fields filled as the dynamic language's str.format fills them: "{name}" becomes the
// value given for name (inserted as it is, its braces never read), "{{" and "}}" become single
// braces. A field without a value raises KeyError; a lone brace raises ValueError.
std::string format_named(
    std::string_view tmpl,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace gleanstack

namespace gleanstack {

// Printable as the dynamic language's str.isprintable() sees a character: not a control,
// format, surrogate, private-use, unassigned or separator character (the ASCII space is).
bool is_printable(char32_t cp);

// White space as the dynamic language's str.strip() sees it.
bool is_space(char32_t cp);

// The text for a single-quoted script string: backslashes doubled, single quotes escaped.
std::string single_quoted_script_text(std::string_view text);

// The text with its control characters (C0, DEL, C1) written as escapes, for a log line that
// shows outside text: "\0", "\t", "\n", "\r", else "\x1b" and the like. Everything else,
// backslashes and invalid bytes included, stays as it is.
std::string escape_controls(std::string_view text);

}  // namespace gleanstack
