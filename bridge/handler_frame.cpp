#include "bridge/handler_frame.h"

#include <exception>
#include <stdexcept>
#include <string_view>

#include "bridge/op_scope.h"
#include "bridge/rfc_glue.h"
#include "bridge/text_functions.h"
#include "store/store.h"

namespace kavo_nox {
namespace {

constexpr char kComponent[] = "rfc";

// The answer to calls that come in while the server stops after a fatal database failure. The
// failure's own text is not repeated: it may quote another caller's SQL.
constexpr char kStoppingAfterFatalFailure[] =
    "the server is stopping after a fatal database error; call again once it has restarted";

// Words that name a credential in DuckDB's SQL (CREATE SECRET and its KEY_ID, SECRET, PASSWORD
// and TOKEN options, ATTACH ... (ENCRYPTION_KEY ...), PRAGMA add_parquet_key), compared without
// regard to case. A text naming any of them is logged by its length only.
constexpr std::string_view kCredentialWords[] = {"SECRET", "ENCRYPTION_KEY", "ADD_PARQUET_KEY",
                                                 "KEY_ID", "PASSWORD",       "TOKEN"};

bool NamesCredential(const std::string& text) {
  const std::string upper = ToUpperAscii(text);
  for (std::string_view word : kCredentialWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

void FillErrorInfo(RFC_ERROR_INFO* info, RFC_RC code, const std::string& message) noexcept {
  if (info == nullptr) return;
  *info = RFC_ERROR_INFO{};
  info->code = static_cast<uint32_t>(code);
  try {
    const SapUcText units = Utf8ToSapUc(message);
    CopySapUcBounded(info->message, units.data(), sizeof info->message / sizeof info->message[0]);
  } catch (...) {
    // The code alone still reports the failure.
  }
}

RFC_RC RunHandler(const HandlerSpec& spec, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info,
                  const std::function<void()>& body) noexcept {
  OpScope scope(spec.operation);
  try {
    if (global_store != nullptr && global_store->FatalFailure()) {
      throw std::runtime_error(kStoppingAfterFatalFailure);
    }
    body();
    return RFC_OK;
  } catch (...) {
    std::string message;
    try {
      message = CurrentExceptionMessage();
    } catch (...) {
      // Out of memory while copying the message: report without it.
    }
    // The server's wait loop asks the store for such failures and stops.
    if (global_store != nullptr) global_store->NoteFailure(message);
    scope.Fail(spec.error_kind);
    try {
      Logger::Instance().Log(LogLevel::Error, kComponent, std::string(spec.module) + " failed",
                             {ErrorLogField(message)});
    } catch (...) {
      // A line that cannot be built is lost; the caller still learns of the failure below.
    }
    try {
      if (spec.cleared_on_failure != nullptr) SetStringField(function, spec.cleared_on_failure, "");
      SetStringField(function, "EV_ERROR", message);
      return RFC_OK;
    } catch (...) {
      try {
        FillErrorInfo(info, RFC_EXTERNAL_FAILURE, std::string(spec.module) + " failed: " + message);
      } catch (...) {
        FillErrorInfo(info, RFC_EXTERNAL_FAILURE, std::string());
      }
      return RFC_EXTERNAL_FAILURE;
    }
  }
}

LogField SqlLogField(const std::string& sql) {
  if (NamesCredential(sql)) return LogField::FromInt("sql_len", static_cast<int64_t>(sql.size()));
  return LogField("sql", sql, true);
}

LogField ErrorLogField(const std::string& message) {
  if (NamesCredential(message)) {
    return LogField::FromInt("error_len", static_cast<int64_t>(message.size()));
  }
  return LogField("error", message, true);
}

void LogRequest(const char* module, std::initializer_list<LogField> fields) {
  Logger::Instance().Log(LogLevel::Info, kComponent, module, fields);
}

void LogSuccess(const char* module, std::initializer_list<LogField> fields) {
  Logger::Instance().Log(LogLevel::Debug, kComponent, std::string(module) + " ok", fields);
}

}  // namespace kavo_nox
