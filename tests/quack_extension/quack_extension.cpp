// A stand-in for DuckDB's quack extension, loaded by the end-to-end tests in its place: it
// registers quack_serve and quack_stop with the real ones' arguments, serves nothing, and
// appends one line per call to the file named by the environment variable QUACK_STAND_IN_RECORD
// (tab-separated: "serve", listen, allow_other_hostname, token; or "stop", listen), so a test can
// see what the server asked for. quack_test_internal_error() fails with an error of DuckDB's
// INTERNAL kind, as DuckDB reports a broken state of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "duckdb.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

namespace {

using duckdb::ClientContext;
using duckdb::DataChunk;
using duckdb::FunctionData;
using duckdb::GlobalTableFunctionState;
using duckdb::LogicalType;
using duckdb::TableFunction;
using duckdb::TableFunctionBindInput;
using duckdb::TableFunctionInitInput;
using duckdb::TableFunctionInput;
using duckdb::Value;

constexpr char kRecordVariable[] = "QUACK_STAND_IN_RECORD";
// What quack_serve answers when no token is given: the real extension makes one up.
constexpr char kOwnToken[] = "stand-in-own-token";

void Record(const std::string& line) {
  const char* path = std::getenv(kRecordVariable);
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string whole = line + "\n";
  // One write to a file opened for appending lands whole; a failed one only loses the record.
  const ssize_t written = ::write(fd, whole.data(), whole.size());
  static_cast<void>(written);
  ::close(fd);
}

// The call's arguments, and the one row it answers.
struct CallData : public duckdb::TableFunctionData {
  std::string record;
  std::vector<Value> row;
};

struct RowState : public GlobalTableFunctionState {
  bool done = false;
};

duckdb::unique_ptr<GlobalTableFunctionState> InitRowState(ClientContext&, TableFunctionInitInput&) {
  return duckdb::make_uniq<RowState>();
}

// Records the call when it runs (a bind may be repeated) and answers its one row.
void AnswerOneRow(ClientContext&, TableFunctionInput& input, DataChunk& output) {
  auto& state = input.global_state->Cast<RowState>();
  if (state.done) return;
  state.done = true;
  const auto& call = input.bind_data->Cast<CallData>();
  Record(call.record);
  output.SetCardinality(1);
  for (size_t i = 0; i < call.row.size(); ++i) output.SetValue(i, 0, call.row[i]);
}

duckdb::unique_ptr<FunctionData> BindServe(ClientContext&, TableFunctionBindInput& input,
                                           duckdb::vector<LogicalType>& types,
                                           duckdb::vector<std::string>& names) {
  const std::string listen = input.inputs[0].ToString();
  std::string token;
  bool allow_other_hostname = false;
  for (const auto& [name, value] : input.named_parameters) {
    if (name == "token") token = value.ToString();
    if (name == "allow_other_hostname") allow_other_hostname = value.GetValue<bool>();
  }
  auto call = duckdb::make_uniq<CallData>();
  call->record =
      "serve\t" + listen + "\t" + (allow_other_hostname ? "true" : "false") + "\t" + token;
  call->row = {Value(listen), Value(listen + "?token=" + (token.empty() ? kOwnToken : token))};
  types = {LogicalType::VARCHAR, LogicalType::VARCHAR};
  names = {"listen", "connect"};
  return call;
}

duckdb::unique_ptr<FunctionData> BindStop(ClientContext&, TableFunctionBindInput& input,
                                          duckdb::vector<LogicalType>& types,
                                          duckdb::vector<std::string>& names) {
  auto call = duckdb::make_uniq<CallData>();
  call->record = "stop\t" + input.inputs[0].ToString();
  call->row = {Value::BOOLEAN(true)};
  types = {LogicalType::BOOLEAN};
  names = {"stopped"};
  return call;
}

duckdb::unique_ptr<FunctionData> BindInternalError(ClientContext&, TableFunctionBindInput&,
                                                   duckdb::vector<LogicalType>&,
                                                   duckdb::vector<std::string>&) {
  throw duckdb::InternalException("quack stand-in: broken state for a test");
}

}  // namespace

// DuckDB looks up "<name>_duckdb_cpp_init" in an extension whose footer names the C++ ABI.
extern "C" {
DUCKDB_CPP_EXTENSION_ENTRY(quack, loader) {
  TableFunction serve("quack_serve", {LogicalType::VARCHAR}, AnswerOneRow, BindServe, InitRowState);
  serve.named_parameters["token"] = LogicalType::VARCHAR;
  serve.named_parameters["allow_other_hostname"] = LogicalType::BOOLEAN;
  loader.RegisterFunction(serve);
  loader.RegisterFunction(
      TableFunction("quack_stop", {LogicalType::VARCHAR}, AnswerOneRow, BindStop, InitRowState));
  loader.RegisterFunction(TableFunction("quack_test_internal_error", {}, AnswerOneRow,
                                        BindInternalError, InitRowState));
}
}
