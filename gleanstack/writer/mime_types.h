// The MIME-type table: a type's preferred file extension.
#pragma once

#include <string>
#include <string_view>

namespace gleanstack::writer::detail {

// The preferred extension, with its dot, for a MIME type (letter case ignored), or "" for a
// type the table does not know. Common web types come from a built-in table; the rest from
// the system's /etc/mime.types, read once.
std::string extension_for_type(std::string_view type);

}  // namespace gleanstack::writer::detail
