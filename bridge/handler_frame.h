// The frame every function-module handler runs: an operation scope, the body (imports, request
// line, one store operation, exports with EV_ERROR last, success line) and one failure path.
#pragma once

#include <functional>
#include <string>

#include "bridge/logger.h"
#include "kavo-proto-nwrfc/nwrfc.h"

namespace kavo_nox {

struct HandlerSpec {
  const char* module;      // "Z_DUCKDB_QUERY": the log messages and the failure text
  const char* operation;   // the telemetry operation, "query"
  const char* error_kind;  // the telemetry error class, "sql_error"
  // Export emptied before EV_ERROR on failure (EV_PLAN of the CDC plan), or null.
  const char* cleared_on_failure = nullptr;
};

// Runs `body` in the handler frame and returns the handler's code. Once the store has noted a
// failure after which the database must not be served on (Store::FatalFailure), the body does
// not run and the call fails with a text asking the caller to call again after the restart. On
// any exception (of the std::exception family or not): the store notes the message
// (Store::NoteFailure), the scope fails, the line "<module> failed" with the message
// is logged at Error, the export named by cleared_on_failure is emptied, and EV_ERROR gets the
// message; the result is RFC_OK. Should EV_ERROR itself not be writable, the error info gets
// RFC_EXTERNAL_FAILURE and "<module> failed: <message>" and that code is returned, so the caller
// never mistakes the failure for success. Never throws.
RFC_RC RunHandler(const HandlerSpec& spec, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info,
                  const std::function<void()>& body) noexcept;

// The message of the exception being handled: what() for the std::exception family, else
// "unknown exception". Call only inside a catch block; may throw std::bad_alloc.
std::string CurrentExceptionMessage();

// Sets the whole error info to zero, then `code` and `message` (cut to the field). Never throws.
void FillErrorInfo(RFC_ERROR_INFO* info, RFC_RC code, const std::string& message) noexcept;

// A log field for caller SQL: the text itself, or only its length (sql_len) when it names a
// credential (SECRET, ENCRYPTION_KEY, ADD_PARQUET_KEY, KEY_ID, PASSWORD or TOKEN, in any case),
// so keys and passwords in CREATE SECRET, ATTACH and PRAGMA statements never reach the log.
LogField SqlLogField(const std::string& sql);

// The field of a failure line: the error text, or only its length (error_len) when it names a
// credential as above, because DuckDB quotes the failing statement in its messages. The caller
// still gets the whole text in EV_ERROR.
LogField ErrorLogField(const std::string& message);

void LogRequest(const char* module, std::initializer_list<LogField> fields);
void LogSuccess(const char* module, std::initializer_list<LogField> fields);

}  // namespace kavo_nox
