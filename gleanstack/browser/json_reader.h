// A fast reader for the JSON messages of the browser drivers. Replies carry whole pages, so a
// message is read once: the value wanted is found by skipping everything else without building
// it, and then decoded once, with string runs copied in bulk.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gleanstack/core/json.h"

namespace gleanstack::browser {

// Decodes a JSON text. Well-formed JSON with valid UTF-8 is read directly; anything else
// (invalid UTF-8, lone surrogate escapes) goes to the shared lenient decoder. Raises
// JsonDecodeError for text that is no JSON, for nesting deeper than kMaxJsonDepth and for a
// number beyond the range of a double (1e400).
Json decode_json(std::string_view text);

// Decodes the text under `path` (found as json_member finds it, without skipping it first) into
// `out`, in the memory `out` already has when it is large enough. False, `out` then unspecified,
// when it is missing, no text, or a text that needs the lenient decoder (invalid UTF-8, lone
// surrogate escapes), which decode_json reads. Raises JsonDecodeError as json_member does.
bool decode_json_string_member(std::string_view document,
                               std::initializer_list<std::string_view> path, std::string& out);

// The text of the value under `path` (member names, one per nested object) of a JSON document,
// found without building anything; nullopt when a member on the way is missing or a value on
// the way is not an object. Members after the one found are not looked at. Raises
// JsonDecodeError for malformed text met on the way and for nesting deeper than kMaxJsonDepth.
std::optional<std::string_view> json_member(std::string_view document,
                                            std::initializer_list<std::string_view> path);

// The text of each top-level member of `document` named in `names`, in the order of `names`,
// read in one pass that skips every other member without building it; nullopt for a name that
// is missing, and for every name when `document` is no JSON object. Raises JsonDecodeError for
// malformed text met on the way and for nesting deeper than kMaxJsonDepth.
std::vector<std::optional<std::string_view>> json_members(
    std::string_view document, std::initializer_list<std::string_view> names);

// The top-level member "id" (an integer) of a reply or "method" (a text) of an event, read in
// one pass that ends at whichever comes first; nullopt for a member that is missing or of another
// kind. Raises JsonDecodeError when the message is no JSON object or is malformed before "id".
struct MessageHead {
  std::optional<std::int64_t> id;
  std::optional<std::string> method;
};
MessageHead read_message_head(std::string_view message);

}  // namespace gleanstack::browser
