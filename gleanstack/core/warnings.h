// The user-warning channel: non-fatal warnings for the person running the program.
#pragma once

#include <functional>
#include <string>

namespace gleanstack {

using WarningHandler = std::function<void(const std::string&)>;

// Sends one warning to the current handler (default: one line on standard error).
void warn_user(const std::string& text);

// Replaces the handler and returns the previous one; an empty handler restores the default.
WarningHandler set_warning_handler(WarningHandler handler);

}  // namespace gleanstack
