/*
 * Tests the frame every handler runs in: how a failure is reported when even EV_ERROR cannot be
 * written, how the error info is filled and cut, how any exception ends up in EV_ERROR with a
 * named export emptied, and how SQL and error texts that name credentials are logged only by
 * length. The last test runs a file-backed store into a fatal database error and checks that later
 * store calls are refused while the connection test still answers. ThrowingModuleTest installs a
 * probe module once per suite whose body each case supplies through g_body.
 */
#include "bridge/handler_frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bridge/handlers.h"
#include "bridge/rfc_glue.h"
#include "handler_test_support.h"
#include "tests/store/file_size_limit.h"

namespace kavo_nox {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::Call;

// A function handle no call answers to: every read and write through it fails.
RFC_FUNCTION_HANDLE UnknownHandle() {
  return reinterpret_cast<RFC_FUNCTION_HANDLE>(static_cast<uintptr_t>(1) << 40);
}

std::string Message(const RFC_ERROR_INFO& info) {
  size_t length = 0;
  while (length < 512 && info.message[length] != 0) ++length;
  return SapUcToUtf8(info.message, static_cast<uint32_t>(length));
}

TEST(HandlerFrame, FailureThatCannotReachEvErrorIsAnExternalFailure) {
  // Reading IV_SQL fails, and so does writing EV_ERROR: the caller must not see an answer with
  // an empty EV_ERROR, which would read as success.
  RFC_ERROR_INFO info{};
  // With no connection and a function handle nothing knows, reading IV_SQL fails and so does the
  // fallback of writing EV_ERROR, leaving only the return code and error info to carry the
  // failure.
  EXPECT_EQ(HandleQuery(nullptr, UnknownHandle(), &info), RFC_EXTERNAL_FAILURE);
  EXPECT_EQ(info.code, static_cast<uint32_t>(RFC_EXTERNAL_FAILURE));
  // The message names the module, the call that failed and its parameter, followed by the SDK's
  // own code, group and key.
  EXPECT_THAT(Message(info), StartsWith("Z_DUCKDB_QUERY failed: RfcGetStringLength(IV_SQL): "
                                        "code=17 group=5 key=RFC_NOT_FOUND"));

  RFC_ERROR_INFO plan_info{};
  EXPECT_EQ(HandleCdcPlan(nullptr, UnknownHandle(), &plan_info), RFC_EXTERNAL_FAILURE);
  EXPECT_THAT(Message(plan_info), StartsWith("Z_DUCKDB_CDC_PLAN failed: RfcGetStringLength("));
}

TEST(HandlerFrame, ConnectionTestFailureFillsOnlyCodeAndMessage) {
  RFC_ERROR_INFO info{};
  // These fields are set first so the test can see the frame clear them along with filling code
  // and message.
  info.group = 9;
  info.key[0] = u'k';
  info.abapMsgV1[0] = u'v';
  EXPECT_EQ(HandleStfcConnection(nullptr, UnknownHandle(), &info), RFC_EXTERNAL_FAILURE);
  EXPECT_EQ(info.code, static_cast<uint32_t>(RFC_EXTERNAL_FAILURE));
  EXPECT_EQ(info.group, 0u);
  EXPECT_EQ(info.key[0], 0);
  EXPECT_EQ(info.abapMsgV1[0], 0);
  // The connection test's failures are prefixed "ping" rather than with the module name.
  EXPECT_THAT(Message(info), StartsWith("ping failed: RfcGetChars(REQUTEXT): code=17"));
}

TEST(HandlerFrame, LongFailureMessageIsCutTo511Units) {
  RFC_ERROR_INFO info{};
  FillErrorInfo(&info, RFC_EXTERNAL_FAILURE, std::string(600, 'x'));
  // 600 characters are cut to 511 so that unit 511 can hold the terminator.
  EXPECT_EQ(Message(info), std::string(511, 'x'));
  EXPECT_EQ(info.message[511], 0);
}

// A module whose body does and throws what the test asks for, run in the handler frame that
// empties EV_PLAN on failure.
std::function<void(RFC_FUNCTION_HANDLE)> g_body;

RFC_RC ThrowingHandler(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* info) {
  static const HandlerSpec spec{"Z_FRAME_PROBE", "probe", "probe_error", "EV_PLAN"};
  // The spec names EV_PLAN as the export the frame empties when the body fails.
  return RunHandler(spec, function, info, [function] { g_body(function); });
}

class ThrowingModuleTest : public ::testing::Test {
 protected:
  // The description is installed once for the whole suite, with EV_PLAN and EV_ERROR as STRING
  // exports.
  static void SetUpTestSuite() {
    RFC_ERROR_INFO info{};
    RFC_FUNCTION_DESC_HANDLE description =
        RfcCreateFunctionDesc(Utf8ToSapUc("Z_FRAME_PROBE").data(), &info);
    ASSERT_NE(description, nullptr);
    for (const char* name : {"EV_PLAN", "EV_ERROR"}) {
      RFC_PARAMETER_DESC parameter{};
      CopySapUcBounded(parameter.name, Utf8ToSapUc(name).data(), 31);
      parameter.type = RFCTYPE_STRING;
      parameter.direction = RFC_EXPORT;
      ASSERT_EQ(RfcAddParameter(description, &parameter, &info), RFC_OK);
    }
    ASSERT_EQ(RfcInstallServerFunction(nullptr, description, &ThrowingHandler, &info), RFC_OK);
  }
};

// A standard exception answers its what() text, and anything else thrown answers "unknown
// exception".
TEST_F(ThrowingModuleTest, AnyExceptionEndsInEvErrorWithThePlanEmptied) {
  const struct {
    std::function<void()> raise;
    const char* error;
  } cases[] = {
      {[] { throw std::runtime_error("boom"); }, "boom"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The body writes half a plan before throwing, so an empty EV_PLAN afterwards proves the frame
    // cleared it.
    g_body = [&c](RFC_FUNCTION_HANDLE function) {
      SetStringField(function, "EV_PLAN", "{\"half\":1}");
      c.raise();
    };
    testing::internal::CaptureStderr();
    const auto answer = Call("Z_FRAME_PROBE", {});
    const std::string log = testing::internal::GetCapturedStderr();
    // The failure goes into EV_ERROR; the call itself still succeeds at the protocol level.
    ASSERT_FALSE(answer.failed) << answer.message;
    EXPECT_EQ(testing_support::StringValue(answer["EV_ERROR"]), c.error);
    EXPECT_EQ(testing_support::StringValue(answer["EV_PLAN"]), "");
    EXPECT_THAT(log, HasSubstr(std::string("[rfc] Z_FRAME_PROBE failed error=\"") + c.error));
  }
}

TEST(SqlLogField, SqlNamingACredentialInAnyCaseIsLoggedByLength) {
  // Any SQL holding "secret" in any case, even inside "secretive", or a key, password or token
  // setting, is logged as sql_len with its length, for example 28 for the CREATE SECRET line;
  // "secre t" and the bare words "key" and "pass" in the last case stay in the log as sql.
  const struct {
    const char* sql;
    const char* key;
    const char* value;
  } cases[] = {
      {"SELECT 1", "sql", "SELECT 1"},
      {"CREATE SECRET s (KEY_ID 'k')", "sql_len", "28"},
      {"select 'secretive'", "sql_len", "18"},
      {"SeCrEt", "sql_len", "6"},
      {"SELECT 'secre t'", "sql", "SELECT 'secre t'"},
      {"ATTACH 'enc.db' AS enc (ENCRYPTION_KEY 'hunter2-key')", "sql_len", "53"},
      {"PRAGMA add_parquet_key('k1', '0123456789112345')", "sql_len", "48"},
      {"CREATE TEMP TABLE s3 AS SELECT 'AKIA' AS key_id", "sql_len", "47"},
      {"ATTACH 'host=db user=u Password=hunter2' AS pg (TYPE postgres)", "sql_len", "62"},
      {"SELECT 'ghp_x' AS Token", "sql_len", "23"},
      {"SELECT 'key' AS k, 'pass' AS p", "sql", "SELECT 'key' AS k, 'pass' AS p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const LogField field = SqlLogField(c.sql);
    EXPECT_EQ(field.key, c.key);
    EXPECT_EQ(field.value, c.value);
    // Only the plain sql field is quoted; the length is written as a bare number.
    EXPECT_EQ(field.quoted, std::string(c.key) == "sql");
  }
}

TEST(ErrorLogField, ErrorQuotingASecretIsLoggedByLength) {
  // An error naming no credential is logged in full under "error", quoted.
  const LogField plain = ErrorLogField("Table with name t does not exist");
  EXPECT_EQ(plain.key, "error");
  EXPECT_EQ(plain.value, "Table with name t does not exist");
  EXPECT_TRUE(plain.quoted);
  // This error quotes a SECRET statement, so only its length, 37, is logged.
  const LogField quoting = ErrorLogField("LINE 1: CREATE SECRET s (SECRET 'x' y");
  EXPECT_EQ(quoting.key, "error_len");
  EXPECT_EQ(quoting.value, "37");
  EXPECT_FALSE(quoting.quoted);
}

TEST(ErrorLogField, ErrorQuotingAnyCredentialWordIsLoggedByLength) {
  // DuckDB quotes the statement it could not parse.
  const LogField attach = ErrorLogField(
      "Parser Error: syntax error at or near \"x\"\n\nLINE 1: ATTACH 'e.db' AS e "
      "(encryption_key 'hunter2' x");
  EXPECT_EQ(attach.key, "error_len");
  // Whatever the key, the value must not contain the key text quoted in the error.
  EXPECT_EQ(attach.value.find("hunter2"), std::string::npos);
}

// A store on a file, as the server has it; the disk fills up when the test says so.
class FatalFailureTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory holding a database file.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavo_fatal_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    InstallHandlers(dir_ + "/db.duckdb", "");
  }
  void TearDown() override {
    // The store is shut down before its directory is removed, so its files are closed first.
    ShutdownStore();
    std::filesystem::remove_all(dir_);
  }

  static std::string Query(const std::string& sql) {
    // Answers EV_ERROR as the caller reads it, empty on success.
    return testing_support::StringValue(Call("Z_DUCKDB_QUERY", {{"IV_SQL", sql}})["EV_ERROR"]);
  }

  std::string dir_;
};

TEST_F(FatalFailureTest, AFailureThatInvalidatesTheDatabaseIsNotedAndLaterCallsAreRefused) {
  // 5000 rows of hash text give the checkpoint enough data to write.
  ASSERT_EQ(Query("CREATE TABLE t AS SELECT md5(i::VARCHAR) AS s FROM range(5000) r(i)"), "");
  std::string checkpoint;
  // The checkpoint runs with the file size capped at the file's current size.
  testing_support::WithFileSizeLimit(std::filesystem::file_size(dir_ + "/db.duckdb"),
                                     [&] { checkpoint = Query("CHECKPOINT"); });
  EXPECT_THAT(checkpoint, StartsWith("DuckDB query failed: FATAL Error: "));
  // The store records the same text it answered as its fatal failure.
  EXPECT_EQ(global_store->FatalFailure(), checkpoint);

  testing::internal::CaptureStderr();
  const std::string refused = Query("SELECT 1");
  const std::string log = testing::internal::GetCapturedStderr();
  // Once a fatal failure is recorded, every later query gets this fixed refusal instead of
  // reaching the database, and the refusal is still logged as a failure.
  EXPECT_EQ(refused,
            "the server is stopping after a fatal database error; call again once it has "
            "restarted");
  EXPECT_THAT(log, HasSubstr("Z_DUCKDB_QUERY failed"));
  // The connection test does not touch the store, so it keeps answering.
  const auto ping = Call("STFC_CONNECTION", {{"REQUTEXT", "still answered"}});
  EXPECT_EQ(ping["ECHOTEXT"], "still answered");
}

}  // namespace
}  // namespace kavo_nox
