// The numbers of the first handles of a process. This file holds one test so that it runs in a
// process where no handle was issued before.

#include <gtest/gtest.h>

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

TEST(HandleNumbering, EachKindStartsAtItsOwnBaseAndCountsUpWithoutReuse) {
  EXPECT_FALSE(kavo_proto::AnyFunctionInstalled());

  RFC_FUNCTION_DESC_HANDLE first = RfcCreateFunctionDesc(u"Z_FIRST", nullptr);
  RFC_FUNCTION_DESC_HANDLE second = RfcCreateFunctionDesc(u"Z_SECOND", nullptr);
  EXPECT_EQ(kavo_proto::HandleNumber(first), 0x90000000u);
  EXPECT_EQ(kavo_proto::HandleNumber(second), 0x90000001u);

  EXPECT_EQ(kavo_proto::Servers().Lock().Insert(nullptr), 0x91000000u);
  kavo_proto::Servers().Lock().Take(0x91000000);
  EXPECT_EQ(kavo_proto::Servers().Lock().Insert(nullptr), 0x91000001u);

  ASSERT_EQ(RfcInstallServerFunction(nullptr, first, RecordHandle, nullptr), RFC_OK);
  EXPECT_TRUE(kavo_proto::AnyFunctionInstalled());
  kavo_proto::DispatchServerCall(
      nwrfc_test::ParseCall(nwrfc_test::CallMessage({"Z_FIRST", {}, {}})));
  kavo_proto::DispatchServerCall(
      nwrfc_test::ParseCall(nwrfc_test::CallMessage({"Z_FIRST", {}, {}})));
  EXPECT_EQ(function_handles, (std::vector<uint64_t>{0x1000, 0x1001}));
}

}  // namespace
