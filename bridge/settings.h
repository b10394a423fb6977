// The server's settings, resolved from the command line, the environment and built-in defaults.
#pragma once

#include <optional>
#include <string>

#include "bridge/command_line.h"

namespace kavo_nox {

struct BridgeSettings {
  std::string program_id;
  std::string gwhost;
  std::string gwserv;
  bool quack = false;
  std::string quack_listen;
  std::string quack_token;  // empty: quack runs with a token the server generates
  std::string db_path;      // empty: an in-memory database
  std::string init_sql;     // empty: the store falls back to KAVO_NOX_DUCKDB_INIT
  bool no_telemetry = false;
};

// The value of an environment variable, or nullopt when it is unset or empty (an empty value
// counts as unset everywhere in the configuration).
std::optional<std::string> EnvValue(const char* name);

// True when the variable, ASCII-lower-cased, is exactly "1", "true", "yes" or "on".
bool EnvTruthy(const char* name);

// Resolves every setting: a flag that was given wins (even with an empty value), then the
// environment, then the default; a database path of exactly ":memory:" becomes the empty path.
// The boot SQL is the whole content of --init-file when given (bytes as stored), else
// --init-sql. Returns nullopt after logging "cannot read --init-file" (component "server",
// quoted field path) when that file cannot be opened or read; the caller then exits with 1.
std::optional<BridgeSettings> ResolveSettings(const CliOptions& options);

}  // namespace kavo_nox
