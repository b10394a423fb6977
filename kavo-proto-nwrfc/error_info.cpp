/*
 * Fills or clears the caller's error record; FailWith picks the group from the code and hands the
 * rest to FillErrorInfo.
 */
#include "kavo-proto-nwrfc/error_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kavo-proto-nwrfc/sapuc_text.h"

namespace kavo_proto {
namespace {

template <size_t N>
void StoreText(SAP_UC (&field)[N], std::string_view utf8) {
  std::u16string units = DecodeUtf8(utf8);
  // N - 1 leaves the last unit untouched, and FillErrorInfo zeroed it just before, so it ends the
  // text. For example, a 200-unit text in a 128-unit field keeps its first 127 units.
  size_t count = std::min(units.size(), N - 1);
  std::copy_n(units.data(), count, field);
}

template <size_t N>
void Zero(SAP_UC (&field)[N]) {
  std::fill_n(field, N, SAP_UC{0});
}

}  // namespace

RFC_RC FillErrorInfo(RFC_ERROR_INFO* error_info, RFC_RC code, RFC_ERROR_GROUP group,
                     std::string_view key, std::string_view message) {
  // Returns the code even when there is no record, so callers can write return FailWith(...).
  if (error_info == nullptr) return code;
  Zero(error_info->key);
  Zero(error_info->message);
  Zero(error_info->abapMsgClass);
  Zero(error_info->abapMsgType);
  Zero(error_info->abapMsgNumber);
  Zero(error_info->abapMsgV1);
  Zero(error_info->abapMsgV2);
  Zero(error_info->abapMsgV3);
  Zero(error_info->abapMsgV4);
  error_info->code = static_cast<uint32_t>(code);
  error_info->group = group;
  StoreText(error_info->key, key);
  StoreText(error_info->message, message);
  return code;
}

RFC_RC FailWith(RFC_ERROR_INFO* error_info, RFC_RC code, std::string_view key,
                std::string_view message) {
  RFC_ERROR_GROUP group =
      code == RFC_COMMUNICATION_FAILURE ? COMMUNICATION_FAILURE : EXTERNAL_RUNTIME_FAILURE;
  return FillErrorInfo(error_info, code, group, key, message);
}

void ClearErrorInfo(RFC_ERROR_INFO* error_info) {
  if (error_info != nullptr) std::memset(error_info, 0, sizeof(*error_info));
}

}  // namespace kavo_proto
