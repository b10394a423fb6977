// Terminal detection for the process's standard streams.
#pragma once

namespace kavo_nox::platform {

enum class StandardStream { kOutput, kError };

// True when the stream is attached to an interactive terminal (not a file, pipe or null device).
bool IsTerminal(StandardStream stream);

}  // namespace kavo_nox::platform
