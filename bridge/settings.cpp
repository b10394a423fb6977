/*
 * Resolves the bridge settings in one order: a flag that was given, then a non-empty environment
 * variable, then a built-in default. FlagOrEnv applies that order to the three settings that have
 * both a flag and a variable. Gateway and program settings come from the environment alone, and
 * telemetry comes from the flag alone. EnvValue treats an empty variable as unset, and
 * ResolveSettings reads the boot SQL either inline or through ReadWholeFile, giving up the whole
 * resolution when that file cannot be read.
 */
#include "bridge/settings.h"

#include <cstdlib>
#include <cstdio>
#include <memory>
#include <vector>

#include "bridge/logger.h"

namespace kavo_nox {
namespace {

constexpr char kDefaultProgramId[] = "KAVO_NOX";
constexpr char kDefaultGatewayHost[] = "localhost";
constexpr char kDefaultGatewayService[] = "3300";
constexpr char kDefaultQuackListen[] = "quack:localhost";
constexpr char kDefaultDatabasePath[] = "kavo-nox.duckdb";
constexpr char kInMemoryPath[] = ":memory:";

// A flag holding a value wins even when it is empty, so --db "" yields the empty (in-memory) path
// without looking at KAVO_NOX_DB_PATH.
std::string FlagOrEnv(const std::optional<std::string>& flag, const char* variable,
                      const char* fallback) {
  if (flag) return *flag;
  return EnvValue(variable).value_or(fallback);
}

// The whole file as stored, or nullopt when it cannot be opened or a read fails (a directory
// opens on this platform but cannot be read).
std::optional<std::string> ReadWholeFile(const std::string& path) {
  // The fclose deleter closes the file on every return, the read-error one included.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return std::nullopt;
  std::string content;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) content.append(buffer, got);
  if (std::ferror(file.get())) return std::nullopt;
  return content;
}

}  // namespace

std::optional<std::string> EnvValue(const char* name) {
  const char* value = std::getenv(name);
  // With KAVO_NOX_GWHOST set to "", the gateway host still falls back to "localhost".
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool EnvTruthy(const char* name) {
  std::optional<std::string> value = EnvValue(name);
  if (!value) return false;
  for (char& c : *value) {
    // Only A-Z is lowered, so "TRUE" and "On" count as true while "2" or "y" do not.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return *value == "1" || *value == "true" || *value == "yes" || *value == "on";
}

std::optional<BridgeSettings> ResolveSettings(const CliOptions& options) {
  BridgeSettings settings;
  settings.program_id = EnvValue("KAVO_NOX_PROGRAM_ID").value_or(kDefaultProgramId);
  settings.gwhost = EnvValue("KAVO_NOX_GWHOST").value_or(kDefaultGatewayHost);
  settings.gwserv = EnvValue("KAVO_NOX_GWSERV").value_or(kDefaultGatewayService);
  // Either source can switch quack on, and neither can switch it off against the other.
  settings.quack = options.quack || EnvTruthy("KAVO_NOX_QUACK");
  settings.quack_listen =
      FlagOrEnv(options.quack_listen, "KAVO_NOX_QUACK_LISTEN", kDefaultQuackListen);
  settings.quack_token = FlagOrEnv(options.quack_token, "KAVO_NOX_QUACK_TOKEN", "");
  settings.db_path = FlagOrEnv(options.db, "KAVO_NOX_DB_PATH", kDefaultDatabasePath);
  // Only the exact text matches, so ":MEMORY:" stays a file path.
  if (settings.db_path == kInMemoryPath) settings.db_path.clear();
  settings.no_telemetry = options.no_telemetry;

  // --init-file is tested first, so when both are given --init-sql is ignored.
  if (options.init_file) {
    std::optional<std::string> content = ReadWholeFile(*options.init_file);
    if (!content) {
      std::vector<LogField> fields;
      fields.emplace_back("path", *options.init_file, true);
      Logger::Instance().Log(LogLevel::Error, "server", "cannot read --init-file", fields);
      return std::nullopt;
    }
    settings.init_sql = std::move(*content);
  } else if (options.init_sql) {
    settings.init_sql = *options.init_sql;
  }
  return settings;
}

}  // namespace kavo_nox
