// Files readable by their owner only, for secrets the operator must be able to read.
#pragma once

#include <string>

namespace kavo_nox::platform {

// Creates a new file `path` that only the current user may read or write (mode 0600 on POSIX),
// writes `content` and closes it. Fails (false) when the file already exists or cannot be
// written; a partly written file is removed.
bool WritePrivateFile(const std::string& path, const std::string& content);

// The directory for the process's temporary files: TMPDIR when set and not empty, else /tmp.
std::string TemporaryDirectory();

}  // namespace kavo_nox::platform
