// Truth values, integer conversion, argument checks and the text form of values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gleanstack/core/json.h"

namespace gleanstack {

// none, false, 0, 0.0, empty text, empty list and empty map are false; all else is true.
bool truthy(const Json& value);

// The plain text form of a value: texts as they are, None, True/False, ['a', 1], {'k': 'v'}.
std::string text_form(const Json& value);

// The quoted form: texts in quotes with escapes ('a'), everything else as text_form.
std::string repr_form(const Json& value);

// A text in quotes the way repr_form writes it ('a', "it's", \n, \x01, \u200b); with
// script_escapes, characters outside the basic plane that need an escape are written as a
// surrogate pair (\ud83d\ude00), so the result is also a valid script string literal.
std::string quoted_text(std::string_view text, bool script_escapes = false);

// The shortest round-trip decimal form of a float, as the dynamic language prints it (1.0, 1e-05).
std::string float_text(double value);

// General integer conversion: integers stay, true/false are 1/0, fractions are cut toward
// zero, a text holding a decimal integer (blanks around it allowed) is parsed.
// Anything else: ValueError (bad text, NaN) or TypeError (other kinds).
std::int64_t to_int(const Json& value);

// Numbers-only conversion for integer arguments: integers stay, other numbers are cut toward
// zero; anything else raises TypeError naming the argument.
std::int64_t int_arg(const Json& value, std::string_view name);

// Argument kind checks; each raises TypeError "argument 'name' must be <kind>, not <given>".
const std::string& require_text(const Json& value, std::string_view name);
const Json& require_list(const Json& value, std::string_view name);
const Json& require_map(const Json& value, std::string_view name);
[[noreturn]] void raise_kind_error(std::string_view name, std::string_view expected,
                                   const Json& given);

}  // namespace gleanstack
