// The numbers of the first handles of a process. Handles are counted once per process, so the
// checks run in a freshly started copy of this test program (a death test in the "threadsafe"
// style starts the program anew), whatever this process did before (--gtest_repeat included).

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "kavo-proto-nwrfc/dispatch.h"
#include "kavo-proto-nwrfc/function_desc.h"
#include "kavo-proto-nwrfc/registries.h"
#include "nwrfc_test_support.h"

namespace {

std::vector<uint64_t> function_handles;

RFC_RC RecordHandle(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE handle, RFC_ERROR_INFO*) {
  function_handles.push_back(kavo_proto::HandleNumber(handle));
  return RFC_OK;
}

// Issues the first handles of each kind and ends the process with the number of handles that
// were not numbered as expected, each described on standard error.
[[noreturn]] void IssueFirstHandlesAndExit() {
  int mismatches = 0;
  const auto expect = [&](const char* what, uint64_t actual, uint64_t expected) {
    if (actual == expected) return;
    std::fprintf(stderr, "%s: 0x%" PRIx64 ", expected 0x%" PRIx64 "\n", what, actual, expected);
    ++mismatches;
  };
  expect("a function installed before any was", kavo_proto::AnyFunctionInstalled(), false);

  RFC_FUNCTION_DESC_HANDLE first = RfcCreateFunctionDesc(u"Z_FIRST", nullptr);
  RFC_FUNCTION_DESC_HANDLE second = RfcCreateFunctionDesc(u"Z_SECOND", nullptr);
  expect("first description", kavo_proto::HandleNumber(first), 0x90000000u);
  expect("second description", kavo_proto::HandleNumber(second), 0x90000001u);

  expect("first server", kavo_proto::Servers().Lock().Insert(nullptr), 0x91000000u);
  kavo_proto::Servers().Lock().Take(0x91000000);
  expect("server after a taken one", kavo_proto::Servers().Lock().Insert(nullptr), 0x91000001u);

  expect("install", RfcInstallServerFunction(nullptr, first, RecordHandle, nullptr), RFC_OK);
  expect("a function installed after the install", kavo_proto::AnyFunctionInstalled(), true);
  for (int call = 0; call < 2; ++call) {
    kavo_proto::DispatchServerCall(
        nwrfc_test::ParseCall(nwrfc_test::CallMessage({"Z_FIRST", {}, {}})));
  }
  expect("function handles issued", function_handles.size(), 2);
  for (size_t i = 0; i < function_handles.size(); ++i) {
    expect("function handle", function_handles[i], 0x1000 + i);
  }
  std::exit(mismatches);
}

TEST(HandleNumbering, EachKindStartsAtItsOwnBaseAndCountsUpWithoutReuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(IssueFirstHandlesAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
