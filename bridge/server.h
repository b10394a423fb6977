// The server process from start to exit: logger, command line, banner, settings, telemetry,
// handler installation, the RFC server, the optional quack network server, the wait for SIGINT
// or SIGTERM and the ordered shutdown.
#pragma once

#include <cstdint>
#include <string>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_nox {

// The exit code after a failure that DuckDB reports as fatal or internal (its database
// invalidated): the registrations have been given up and the process wants a restart on the
// same database file (EX_TEMPFAIL of sysexits).
constexpr int kExitDatabaseFailed = 75;

// The whole process; returns its exit code (0 normal end, --help or smoke success; 1 fatal
// error, unreadable boot SQL file or smoke failure; kExitDatabaseFailed).
int ServerMain(int argc, const char* const* argv);

// Stores 0 into the running flag; the only thing it does.
void OnTerminateSignal(int signal_number);

// Logs a state change at Debug; equal states log nothing.
void OnServerStateChange(RFC_SERVER_HANDLE server, RFC_STATE_CHANGE* change);

// Logs what a registration gave up on its own (its error info's message) as one Warn line.
void OnServerError(RFC_SERVER_HANDLE server, RFC_ERROR_INFO* error);

// `text` with every occurrence of `token` replaced by "<redacted>" (none when token is empty).
std::string RedactToken(std::string text, const std::string& token);

// The registration count reported to telemetry: the leading decimal number of `text` (leading
// white space and a sign allowed, the rest ignored) as a 32-bit int, or 5 when there is none or
// it lies outside the 64-bit range.
int32_t RegistrationCountForTelemetry(const std::string& text);

// Whether a quack listen URI may accept other hosts: it names none of "localhost",
// "127.0.0.1" and "[::1]" (case-sensitive).
bool QuackAllowsOtherHosts(const std::string& listen);

}  // namespace kavo_nox
