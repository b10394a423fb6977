/*
 * Asks isatty about stdout or stderr, whichever the stream names.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace kavo_nox::platform {

bool IsTerminal(StandardStream stream) {
  return isatty(stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace kavo_nox::platform
