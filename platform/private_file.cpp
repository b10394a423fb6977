/*
 * Creates owner-only files that must not exist yet, and picks the temporary directory from TMPDIR.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kavo_nox::platform {

bool WritePrivateFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    // EINTR retries the write. Any other error, or a write of zero bytes, ends the loop with
    // written short, so the file is removed below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // A failed close also counts as failure and removes the file.
  const bool ok = close(fd) == 0 && written == content.size();
  if (!ok) unlink(path.c_str());
  return ok;
}

std::string TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

}  // namespace kavo_nox::platform
