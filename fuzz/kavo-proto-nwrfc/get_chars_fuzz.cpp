// The text getters of the function interface (RfcGetChars, RfcGetString, RfcGetStringLength) on
// a field whose value the input gives, into buffers of every length up to far beyond the value:
// a success writes exactly the value's units (and a terminator for RfcGetString) and nothing
// after them; a failure writes nothing at all.
//
// Input: one byte for the value's kind (Text, Int, Float, Bytes, ArrayText), two bytes for the
// buffer length in units (big-endian), one byte of flags, then the value: the Text's UTF-8 bytes
// (any bytes), the Int's or Float's 8 bytes, the Bytes, or the ArrayText's elements separated by
// '|', the Text, the Bytes and the elements repeated to a length the flags pick, up to 16 KiB.
// An ArrayText reads as its joined text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kavo-proto-nwrfc/field_values.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/sapuc_text.h"
#include "kavo-proto-nwrfc/value_text.h"

namespace {

using namespace kavo_proto;

constexpr SAP_UC kCanary = 0xA5A5;
constexpr SAP_UC kName[] = u"IV_FIELD";

void Check(bool condition) {
  if (!condition) std::abort();
}

RfcValue ValueOf(uint8_t kind, std::string_view bytes) {
  uint64_t bits = 0;
  std::memcpy(&bits, bytes.data(), std::min(bytes.size(), sizeof bits));
  switch (kind % 5) {
    case 0:
      return RfcValue::Text{std::string(bytes)};  // as a setter stores it: any bytes
    case 1:
      return RfcValue::Int{static_cast<int64_t>(bits)};
    case 2: {
      double real = 0;
      std::memcpy(&real, &bits, sizeof real);
      return RfcValue::Float{real};
    }
    case 3:
      return RfcValue::Bytes{std::string(bytes)};
    default: {  // the elements of an array: the bytes cut at each '|'
      RfcValue::ArrayText array;
      for (size_t cut = bytes.find('|'); cut != std::string_view::npos; cut = bytes.find('|')) {
        array.elements.emplace_back(bytes.substr(0, cut));
        bytes.remove_prefix(cut + 1);
      }
      array.elements.emplace_back(bytes);
      array.size = ArrayTextSize(array.elements);
      return array;
    }
  }
}

// True when units [from, to) of `buffer` still hold the canary.
bool Untouched(const std::vector<SAP_UC>& buffer, size_t from, size_t to) {
  static const std::vector<SAP_UC> canaries(size_t{1} << 18, kCanary);
  return from >= to ||
         std::memcmp(buffer.data() + from, canaries.data(), (to - from) * sizeof(SAP_UC)) == 0;
}

// Runs one getter into a buffer of `length` units framed by canaries; checks what it wrote.
void CheckGetter(RFC_FUNCTION_HANDLE handle, uint32_t length, bool terminate,
                 const std::u16string& expected) {
  std::vector<SAP_UC> buffer(size_t{length} + 2, kCanary);
  RFC_ERROR_INFO info{};
  uint32_t written = 0;
  const RFC_RC rc = terminate
                        ? RfcGetString(handle, kName, buffer.data() + 1, length, &written, &info)
                        : RfcGetChars(handle, kName, buffer.data() + 1, length, &info);
  const size_t room = terminate ? (length == 0 ? 0 : length - 1) : length;
  const bool fits = expected.size() <= room && !(terminate && length == 0);
  Check((rc == RFC_OK) == fits);
  Check(buffer.front() == kCanary && buffer.back() == kCanary);
  if (rc != RFC_OK) {
    Check(info.code == static_cast<uint32_t>(rc) && info.key[0] != 0 && info.message[0] != 0);
    Check(Untouched(buffer, 1, size_t{length} + 1));
    return;
  }
  Check(std::memcmp(buffer.data() + 1, expected.data(), expected.size() * sizeof(SAP_UC)) == 0);
  if (terminate) {
    Check(written == expected.size() && buffer[1 + expected.size()] == 0);
  }
  Check(Untouched(buffer, 1 + expected.size() + (terminate ? 1 : 0), size_t{length} + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t kind = data[0];
  uint32_t length = (uint32_t{data[1]} << 8) | data[2];
  const uint8_t flags = data[3];
  const std::string_view sample(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::string bytes(sample);
  const size_t grown = static_cast<size_t>(flags >> 2) * 256;
  while (bytes.size() < grown) {  // doubling: few appends for any size
    bytes.append(bytes, 0, std::min(bytes.size(), grown - bytes.size()));
  }

  auto entry = std::make_shared<FunctionHandleEntry>();
  entry->name = "Z_FUZZ";
  entry->values["IV_FIELD"] = std::make_shared<RfcValue>(ValueOf(kind, bytes));
  const RFC_FUNCTION_HANDLE handle = RegisterFunctionHandle(entry);

  std::string scratch;
  const std::u16string expected = DecodeUtf8(ValueToText(*entry->values["IV_FIELD"], &scratch));
  uint32_t reported = 0;
  Check(RfcGetStringLength(handle, kName, &reported, nullptr) == RFC_OK);
  if (kind % 5 != 3) Check(reported == expected.size());  // Bytes report their byte count
  if (kind % 5 == 4) {
    std::string joined = "[" + bytes + "]";
    std::replace(joined.begin(), joined.end(), '|', ',');
    Check(scratch == joined);
  }
  for (uint32_t tried : {length, static_cast<uint32_t>(expected.size()),
                         static_cast<uint32_t>(expected.size() + 1)}) {
    CheckGetter(handle, tried, false, expected);
    CheckGetter(handle, tried, true, expected);
  }
  ReleaseFunctionHandle(handle);
  return 0;
}
