// The trust roots of outgoing TLS connections: the system's bundle of CA certificates.
#pragma once

#include <string>

namespace kavo_nox::platform {

// The path of the system's CA certificate bundle: the first existing regular file among the
// places the common Linux distributions keep it (Debian and Ubuntu, Fedora and RHEL, openSUSE,
// Alpine). Empty when there is none; callers then use the TLS library's default trust store.
// Never throws.
std::string SystemCaBundlePath();

}  // namespace kavo_nox::platform
