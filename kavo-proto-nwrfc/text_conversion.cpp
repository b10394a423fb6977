// The two text conversions of the function interface: RfcSAPUCToUTF8 and RfcUTF8ToSAPUC.

#include <string>
#include <string_view>

#include "kavo-proto-nwrfc/buffer_output.h"
#include "kavo-proto-nwrfc/error_info.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"

namespace {
constexpr char kNoInputBuffer[] = "no input buffer";
constexpr char kNoBuffer[] = "no buffer";
}  // namespace

RFC_RC RfcSAPUCToUTF8(const SAP_UC* sapucStr, uint32_t sapucLen, RFC_BYTE* utf8,
                      uint32_t* utf8BufferLength, uint32_t* resultLength,
                      RFC_ERROR_INFO* errorInfo) {
  using namespace kavo_proto;
  if (sapucStr == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter, kNoInputBuffer);
  }
  size_t bytes = Utf8Size(sapucStr, sapucLen);
  if (utf8BufferLength == nullptr || *utf8BufferLength < bytes + 1) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyBufferTooSmall,
                    "the buffer is too small for the converted text");
  }
  // A size that suffices does not make a null buffer writable.
  if (utf8 == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter, kNoBuffer);
  }
  EncodeUtf8Into(sapucStr, sapucLen, reinterpret_cast<char*>(utf8));
  utf8[bytes] = 0;
  if (resultLength != nullptr) *resultLength = static_cast<uint32_t>(bytes);
  ClearErrorInfo(errorInfo);
  return RFC_OK;
}

RFC_RC RfcUTF8ToSAPUC(const RFC_BYTE* utf8, uint32_t utf8Len, SAP_UC* sapucStr, uint32_t* sapucSize,
                      uint32_t* resultLength, RFC_ERROR_INFO* errorInfo) {
  using namespace kavo_proto;
  if (utf8 == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter, kNoInputBuffer);
  }
  std::string_view bytes(reinterpret_cast<const char*>(utf8), utf8Len);
  uint32_t size = sapucSize != nullptr ? *sapucSize : 0;
  if (size <= utf8Len) {
    return WriteSapUcOut(bytes, sapucStr, size, resultLength, errorInfo, /*terminate=*/true);
  }
  // n bytes never give more than n units, so the buffer holds any result and its terminator:
  // none of WriteSapUcOut's size checks can fail, and the units are written without counting
  // them first.
  if (sapucStr == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter, kNoBuffer);
  }
  size_t units = DecodeUtf8Into(bytes, sapucStr);
  sapucStr[units] = 0;
  if (resultLength != nullptr) *resultLength = static_cast<uint32_t>(units);
  ClearErrorInfo(errorInfo);
  return RFC_OK;
}
