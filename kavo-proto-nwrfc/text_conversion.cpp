// The two text conversions of the function interface: RfcSAPUCToUTF8 and RfcUTF8ToSAPUC.

#include <cstring>
#include <string>
#include <string_view>

#include "kavo-proto-nwrfc/buffer_output.h"
#include "kavo-proto-nwrfc/error_info.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"

namespace {
constexpr char kNoInputBuffer[] = "no input buffer";
}  // namespace

RFC_RC RfcSAPUCToUTF8(const SAP_UC* sapucStr, uint32_t sapucLen, RFC_BYTE* utf8,
                      uint32_t* utf8BufferLength, uint32_t* resultLength,
                      RFC_ERROR_INFO* errorInfo) {
  using namespace kavo_proto;
  if (sapucStr == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter, kNoInputBuffer);
  }
  std::string text = CaptureSapUcText(sapucStr, sapucLen);
  if (utf8BufferLength == nullptr || *utf8BufferLength < text.size() + 1) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyBufferTooSmall,
                    "the buffer is too small for the converted text");
  }
  // A size that suffices does not make a null buffer writable.
  if (utf8 == nullptr) {
    return FailWith(errorInfo, RFC_INVALID_PARAMETER, kKeyInvalidParameter, "no buffer");
  }
  std::memcpy(utf8, text.c_str(), text.size() + 1);
  if (resultLength != nullptr) *resultLength = static_cast<uint32_t>(text.size());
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
  return WriteSapUcOut(bytes, sapucStr, size, resultLength, errorInfo, /*terminate=*/true);
}
