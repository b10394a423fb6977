// The user's profile directory where the program keeps small per-user state (the banner marker).
#pragma once

#include <string>

namespace kavo_nox::platform {

// The profile directory this platform uses when the portable variables (USERPROFILE, APPDATA)
// name none: HOME on POSIX systems when it is set and not empty, otherwise the empty text.
std::string FallbackProfileDirectory();

}  // namespace kavo_nox::platform
