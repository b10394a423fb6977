/*
 * Parses the server's argv into a CliOptions record and holds the --help text. SplitArgument cuts
 * each argument at its first "=" into a name and an optional inline value. ArgumentCursor walks
 * argv from index 1, and an option that needs a value takes it from the cursor: the inline value
 * if there is one, else the following argument. ParseCommandLine dispatches on the name part alone
 * and logs and skips any name it does not know. UsageText builds its text once, on the first call,
 * and appends the build's repository address.
 */
#include "bridge/command_line.h"

#include <string_view>
#include <vector>

#include "bridge/logger.h"
#include "kavo_build_settings.h"

namespace kavo_nox {
namespace {

// One argument split at its first "=".
struct Argument {
  // The text before the first "=", or the whole argument when it has none.
  std::string_view name;
  // Present even when empty: "--db=" gives an inline value of "", so TakeOptionValue returns ""
  // and does not consume the next argument.
  std::optional<std::string_view> inline_value;
};

Argument SplitArgument(std::string_view text) {
  // Only the first "=" splits, so "--init-sql=SET x=1" gives the name "--init-sql" and the value
  // "SET x=1".
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// Walks argv, handing out option values as the options ask for them.
class ArgumentCursor {
 public:
  // Keeps the argv pointer without copying it, so argv must outlive the cursor. index_ starts at
  // 0, so the first Next moves to argv[1] and skips the program name.
  ArgumentCursor(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  bool Next() { return ++index_ < argc_; }
  std::string_view Current() const { return argv_[index_]; }

  // The value of the current option: its inline value, else the whole next argument (consumed),
  // else the empty text.
  std::string TakeOptionValue(const Argument& argument) {
    if (argument.inline_value) return std::string(*argument.inline_value);
    // The next argument is taken whatever it looks like: "--db --smoke" sets db to "--smoke", and
    // --smoke is never seen as an option.
    if (index_ + 1 < argc_) return std::string(argv_[++index_]);
    // At the end of argv the option becomes present but empty, not absent.
    return std::string();
  }

 private:
  int argc_;
  const char* const* argv_;
  int index_ = 0;
};

}  // namespace

CliOptions ParseCommandLine(int argc, const char* const* argv) {
  CliOptions options;
  ArgumentCursor cursor(argc, argv);
  while (cursor.Next()) {
    const std::string_view whole = cursor.Current();
    const Argument argument = SplitArgument(whole);
    const std::string_view name = argument.name;
    // A bare --quack never consumes the following argument, so "--quack quack:host" logs the
    // second word as an unknown argument.
    if (name == "--quack") {
      options.quack = true;
      // Without an inline value the listen URI is left alone, so a value from an earlier
      // --quack-listen survives.
      if (argument.inline_value) options.quack_listen = std::string(*argument.inline_value);
    } else if (name == "--quack-listen") {
      options.quack = true;
      options.quack_listen = cursor.TakeOptionValue(argument);
    } else if (name == "--quack-token") {
      options.quack = true;
      options.quack_token = cursor.TakeOptionValue(argument);
    } else if (name == "--db" || name == "--db-path") {
      options.db = cursor.TakeOptionValue(argument);
    } else if (name == "--init-sql") {
      options.init_sql = cursor.TakeOptionValue(argument);
    } else if (name == "--init-file") {
      options.init_file = cursor.TakeOptionValue(argument);
    } else if (name == "-h" || name == "--help") {
      options.help = true;
    } else if (name == "--smoke") {
      options.smoke = true;
    } else if (name == "--no-telemetry") {
      options.no_telemetry = true;
    } else {
      // The whole argument, inline value included, is logged. Positional arguments end up here as
      // well.
      std::vector<LogField> fields;
      fields.emplace_back("arg", std::string(whole), true);
      Logger::Instance().Log(LogLevel::Warn, "server", "ignoring unknown argument", fields);
    }
  }
  return options;
}

const std::string& UsageText() {
  // A function-local static, so the text is built on the first call and the same object is
  // returned afterwards.
  static const std::string text = std::string(
      "kavo-nox \xE2\x80\x94 ABAP RFC -> DuckDB bridge server\n"
      "\n"
      "Usage: kavo_nox_server [options]\n"
      "\n"
      "Options:\n"
      "  --quack[=<listen>]       Also start the DuckDB quack network server\n"
      "                           (default quack:localhost, port 9494).\n"
      "  --quack-listen <listen>  Set the quack bind URI (implies --quack); use\n"
      "                           quack:0.0.0.0:9494 to expose beyond loopback.\n"
      "  --quack-token <token>    Pin the quack client auth token (implies --quack);\n"
      "                           default: a random one, in an owner-only file.\n"
      "  --db <path>              DuckDB file (default kavo-nox.duckdb);\n"
      "                           pass :memory: for a throwaway in-memory DB.\n"
      "  --init-sql <sql>         DuckDB SQL run once at boot on a GLOBAL connection\n"
      "                           (INSTALL/LOAD, CREATE SECRET, ATTACH external\n"
      "                           catalogs) so replication can publish to parquet/\n"
      "                           postgres/ducklake/bigquery/iceberg targets.\n"
      "  --init-file <path>       Read boot SQL from a file (for multi-line ATTACH/\n"
      "                           secret scripts). Overrides --init-sql.\n"
      "  --smoke                  Self-check: load + call the bundled SAP NW RFC\n"
      "                           SDK and DuckDB, print their versions, exit 0.\n"
      "                           Needs no SAP gateway (used by the CI smoke test).\n"
      "  --no-telemetry           Disable anonymous usage telemetry for this run.\n"
      "  -h, --help               Show this help and exit.\n"
      "\n"
      "Config is read from the environment; the flags above override it:\n"
      "  KAVO_NOX_PROGRAM_ID    gateway PROGRAM_ID          (default KAVO_NOX)\n"
      "  KAVO_NOX_GWHOST        SAP gateway host            (default localhost)\n"
      "  KAVO_NOX_GWSERV        SAP gateway service         (default 3300)\n"
      "  KAVO_NOX_REG_COUNT     parallel registrations      (default 5)\n"
      "  KAVO_NOX_MAX_CALL_BYTES  largest incoming call, bytes (default 1073741824)\n"
      "  KAVO_NOX_QUACK         enable quack (truthy)       (default off)\n"
      "  KAVO_NOX_QUACK_LISTEN  quack bind URI              (default quack:localhost)\n"
      "  KAVO_NOX_QUACK_TOKEN   pin quack auth token        (default random)\n"
      "  KAVO_NOX_DB_PATH       DuckDB file (:memory: for in-mem) (default kavo-nox.duckdb)\n"
      "  KAVO_NOX_CURSOR_IDLE_SECONDS  close unfetched cursors after (default 900, 0 never)\n"
      "  KAVO_NOX_LOG_LEVEL     error|warn|info|debug|trace (default info)\n"
      "  KAVO_NOX_LOG_FORMAT    console|json                (default console)\n"
      "  KAVO_NOX_LOG_COLOR     auto|always|never           (default auto)\n"
      "  KAVO_NOX_NO_TELEMETRY  disable usage telemetry (truthy)\n"
      "  LUMETRA_DISABLE_TELEMETRY  disable telemetry across all Lumetra tools\n"
      "  KAVO_NOX_TELEMETRY_SAMPLE_RATE  sample rfc_call events, 0<r<=1 (default 1)\n"
      "  LUMETRA_NO_BANNER      suppress the startup feedback banner (truthy)\n"
      "\n"
      "Exit codes: 0 stopped by SIGINT/SIGTERM, --help, --smoke passed;\n"
      "  1 start-up or fatal error, --smoke failed;\n"
      "  75 DuckDB failed the database while serving (FATAL or INTERNAL error):\n"
      "     registrations given up, restart the server on the same file.\n"
      "\n"
      "Bugs, feedback and stars: ") + build::kRepositoryUrl + "\n";
  return text;
}

}  // namespace kavo_nox
