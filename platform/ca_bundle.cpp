/*
 * Checks a fixed list of distribution paths in order and returns the first one that is a regular
 * file, or empty text when none is.
 */
#include "platform/ca_bundle.h"

#include <sys/stat.h>

namespace kavo_nox::platform {
namespace {

constexpr const char* kCaBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};

// A missing path or a directory counts as absent, and so does any other file that is not regular.
bool IsRegularFile(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string SystemCaBundlePath() {
  for (const char* path : kCaBundleFiles) {
    if (IsRegularFile(path)) return path;
  }
  return {};
}

}  // namespace kavo_nox::platform
