// The text conversions of the function interface on arbitrary input, checked against each other
// and against the wire's own UTF-8 decoder (both replace each maximal ill-formed subpart with
// U+FFFD, so they must agree byte for byte).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo_proto;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // As UTF-8.
  std::u16string units = DecodeUtf8(bytes);
  Check(Utf16Length(bytes) == units.size());
  std::string repaired = CaptureSapUcText(units.data(), units.size());
  Check(repaired == DecodeUtf8Lossy(bytes));
  Check(DecodeUtf8(repaired) == units);

  std::u16string out(units.size() + 1, u'#');
  uint32_t room = static_cast<uint32_t>(out.size());
  uint32_t length = 0;
  Check(RfcUTF8ToSAPUC(data, static_cast<uint32_t>(size), out.data(), &room, &length, nullptr) ==
        RFC_OK);
  Check(length == units.size() && out.compare(0, length, units) == 0 && out[length] == 0);

  for (size_t cut : {size_t{0}, size / 2, size_t{40}}) {
    std::string_view kept = CutAtCharBoundary(repaired, cut);
    Check(kept.size() <= cut && repaired.compare(0, kept.size(), kept) == 0);
    Check(DecodeUtf8Lossy(kept) == kept);
  }

  // As UTF-16 units.
  std::u16string raw(size / 2, u'\0');
  std::memcpy(raw.data(), data, raw.size() * 2);
  std::string utf8 = CaptureSapUcText(raw.data(), raw.size());
  Check(DecodeUtf8Lossy(utf8) == utf8);
  // Cut into slices converted on threads, for one input in sixteen: starting threads is slow.
  if (size % 16 == 0) Check(CaptureSapUcTextInSlices(raw.data(), raw.size(), 2 + size % 5) == utf8);
  std::string buffer(utf8.size() + 1, '#');
  uint32_t capacity = static_cast<uint32_t>(buffer.size());
  Check(RfcSAPUCToUTF8(raw.data(), static_cast<uint32_t>(raw.size()),
                       reinterpret_cast<RFC_BYTE*>(buffer.data()), &capacity, &length,
                       nullptr) == RFC_OK);
  Check(length == utf8.size() && buffer.compare(0, length, utf8) == 0 && buffer[length] == '\0');
  std::u16string back = DecodeUtf8(utf8);
  Check(back.size() == raw.size());  // every unit survives as itself or as U+FFFD
  return 0;
}
