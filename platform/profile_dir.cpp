/*
 * Falls back to HOME on POSIX; Windows and an unset HOME give empty text.
 */
#include "platform/profile_dir.h"

#include <cstdlib>

namespace kavo_nox::platform {

std::string FallbackProfileDirectory() {
#ifdef _WIN32
  return {};
#else
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
#endif
}

}  // namespace kavo_nox::platform
