// The server's command line: the options record, its parser and the usage text.
#pragma once

#include <optional>
#include <string>

namespace kavo_nox {

// What the command line gave. An absent text differs from one passed with an empty value.
struct CliOptions {
  bool quack = false;
  std::optional<std::string> quack_listen;
  std::optional<std::string> quack_token;
  std::optional<std::string> db;
  std::optional<std::string> init_sql;
  std::optional<std::string> init_file;
  bool help = false;
  bool smoke = false;
  bool no_telemetry = false;
};

// Parses argv[1..argc-1]. Never fails: each argument it does not recognise is logged at Warn
// (component "server", "ignoring unknown argument", quoted field arg) and skipped. Names match
// exactly and case-sensitively; "--name=value" carries an inline value; an option that takes a
// value and has no inline one consumes the next argument whatever it looks like, or the empty
// text at the end. An option given twice keeps the later value.
CliOptions ParseCommandLine(int argc, const char* const* argv);

// The text that --help writes to standard error, every line ended by a line feed.
const std::string& UsageText();

}  // namespace kavo_nox
