#include "bridge/rfc_glue.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "kavo-proto-nwrfc/utf8_string.h"
#include "platform/memory.h"

namespace kavo_nox {
namespace {

// The UTF-8 bytes that `count` units can give at most: 1 for a unit below 0x80, 2 below 0x800, 3
// for any other (a surrogate pair gives 4 bytes for its 2 units, an unpaired surrogate 3). Sizes
// the receiving buffer close to the result instead of 4 bytes a unit, which for a large text
// would mean touching several times the memory the text needs.
size_t Utf8Bound(const SAP_UC* units, uint32_t count) {
  size_t bytes = 0;
  for (uint32_t i = 0; i < count; ++i) bytes += units[i] < 0x80 ? 1 : (units[i] < 0x800 ? 2 : 3);
  return bytes;
}

// UTF-8 bytes of `count` units (count > 0), failing with the interface's error.
std::string ConvertUnits(const SAP_UC* units, uint32_t count) {
  const size_t bound = Utf8Bound(units, count) + 1;
  const uint32_t capacity =
      static_cast<uint32_t>(std::min<size_t>(bound, std::numeric_limits<uint32_t>::max()));
  std::string buffer(capacity, '\0');
  uint32_t size = capacity;
  uint32_t written = 0;
  RFC_ERROR_INFO info{};
  if (RfcSAPUCToUTF8(units, count, reinterpret_cast<RFC_BYTE*>(buffer.data()), &size, &written,
                     &info) != RFC_OK) {
    ThrowRfcError("RfcSAPUCToUTF8", info);
  }
  buffer.resize(written);
  return buffer;
}

// Unit buffers of at least this many units are kept for the next conversion: a fresh buffer costs
// a page fault per page on its first write and as much again to unmap at its release, which for a
// large text is more than converting it. Larger ones than kMaxKeptBufferUnits are released after
// their call, so that what the glue holds between calls stays bounded; they get huge pages
// instead, which make both costs small.
constexpr size_t kKeptBufferUnits = size_t{1} << 20;
constexpr size_t kMaxKeptBufferUnits = kMaxKeptTextBufferBytes / sizeof(SAP_UC);

// The one large unit buffer kept between conversions, and its size in units.
struct KeptUnits {
  std::unique_ptr<SAP_UC[]> units;
  size_t capacity = 0;
};

std::mutex& KeptUnitsMutex() {
  static std::mutex mutex;
  return mutex;
}

KeptUnits& KeptUnitsSlot() {  // guarded by KeptUnitsMutex()
  static KeptUnits kept;
  return kept;
}

// `size` SAP_UC units that are not zero-filled: whoever fills the buffer writes every unit that
// is read afterwards, and for a large value the fill alone would cost a pass over hundreds of
// megabytes. A large buffer is the kept one when that is large enough, and at its end becomes
// the kept one when larger than it and not over kMaxKeptBufferUnits, so between calls the glue
// holds at most one buffer, of the largest text converted up to that bound.
class UnitBuffer {
 public:
  explicit UnitBuffer(size_t size) {
    if (size >= kKeptBufferUnits) {
      std::lock_guard<std::mutex> lock(KeptUnitsMutex());
      KeptUnits& kept = KeptUnitsSlot();
      if (kept.capacity >= size) std::swap(buffer_, kept);
    }
    if (buffer_.units == nullptr) {
      buffer_ = {std::unique_ptr<SAP_UC[]>(new SAP_UC[size]), size};
      platform::PrepareForWriting(buffer_.units.get(), size * sizeof(SAP_UC), 1);
    }
  }
  UnitBuffer(UnitBuffer&& other) noexcept : buffer_(std::move(other.buffer_)) {
    other.buffer_.capacity = 0;
  }
  UnitBuffer& operator=(UnitBuffer&&) = delete;
  ~UnitBuffer() {
    if (buffer_.capacity < kKeptBufferUnits || buffer_.capacity > kMaxKeptBufferUnits) return;
    KeptUnits released = std::move(buffer_);
    {
      std::lock_guard<std::mutex> lock(KeptUnitsMutex());
      KeptUnits& kept = KeptUnitsSlot();
      if (kept.capacity < released.capacity) std::swap(released, kept);
    }
    // `released` holds the smaller of the two, freed without the mutex.
  }
  SAP_UC* get() const { return buffer_.units.get(); }

 private:
  KeptUnits buffer_;
};

// A UTF-8 text as SAP_UC units. Fails like Utf8ToSapUc.
struct ConvertedText {
  UnitBuffer units;
  uint32_t length = 0;  // without the terminator
};

ConvertedText ConvertText(const std::string& text) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  ConvertedText converted{UnitBuffer(static_cast<size_t>(length) + 1)};
  uint32_t capacity = length + 1;
  RFC_ERROR_INFO info{};
  if (RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(text.data()), length, converted.units.get(),
                     &capacity, &converted.length, &info) != RFC_OK) {
    ThrowRfcError("RfcUTF8ToSAPUC", info);
  }
  return converted;
}

// The cores of the machine, at least 1. Asked only for an array that is split: the C library
// reads the count from a system file on every call, which for a small answer costs more than
// checking its rows.
size_t CoreCount() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

// The bytes of the JSON array of `elements`.
size_t JsonArrayBytes(const std::vector<std::string>& elements) {
  size_t bytes = 2 + (elements.empty() ? 0 : elements.size() - 1);
  for (const std::string& element : elements) bytes += element.size();
  return bytes;
}

// The threads for checking `count` elements, `bytes()` bytes in all: several from
// kParallelArrayElements elements or kParallelArrayBytes bytes on (the bytes are counted only for
// fewer elements than that), each taking at least kArrayBytesPerThread bytes.
template <typename Bytes>
size_t CheckSlices(size_t count, const Bytes& bytes) {
  if (count >= kParallelArrayElements) return std::min(CoreCount(), kMaxArrayThreads);
  const size_t total = bytes();
  if (total < kParallelArrayBytes) return 1;
  return std::min({CoreCount(), kMaxArrayThreads, total / kArrayBytesPerThread});
}

// A text field of the error info: its units up to the first zero unit or the field's end.
template <size_t N>
std::string FieldText(const SAP_UC (&field)[N]) {
  uint32_t count = 0;
  while (count < N && field[count] != 0) ++count;
  return SapUcToUtf8(field, count);
}

std::string FieldContext(const char* call, const char* name) {
  return std::string(call) + "(" + name + ")";
}

}  // namespace

size_t KeptTextBufferBytes() {
  std::lock_guard<std::mutex> lock(KeptUnitsMutex());
  return KeptUnitsSlot().capacity * sizeof(SAP_UC);
}

SapUcText Utf8ToSapUc(const std::string& text) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  SapUcText units(static_cast<size_t>(length) + 1, 0);
  uint32_t capacity = length + 1;
  uint32_t converted = 0;
  RFC_ERROR_INFO info{};
  if (RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(text.data()), length, units.data(),
                     &capacity, &converted, &info) != RFC_OK) {
    ThrowRfcError("RfcUTF8ToSAPUC", info);
  }
  units.resize(static_cast<size_t>(converted) + 1);
  units[converted] = 0;
  return units;
}

std::string SapUcToUtf8(const SAP_UC* text) {
  if (text == nullptr) return std::string();
  uint32_t count = 0;
  while (text[count] != 0) ++count;
  return SapUcToUtf8(text, count);
}

std::string SapUcToUtf8(const SAP_UC* text, uint32_t count) {
  if (text == nullptr || count == 0) return std::string();
  return ConvertUnits(text, count);
}

void CopySapUcBounded(SAP_UC* destination, const SAP_UC* source, size_t size) {
  if (destination == nullptr || size == 0) return;
  size_t copied = 0;
  if (source != nullptr) {
    while (copied + 1 < size && source[copied] != 0) {
      destination[copied] = source[copied];
      ++copied;
    }
  }
  destination[copied] = 0;
}

std::string FormatRfcError(const RFC_ERROR_INFO& info) {
  std::string text = "code=" + std::to_string(static_cast<int32_t>(info.code)) +
                     " group=" + std::to_string(static_cast<int32_t>(info.group));
  if (info.key[0] != 0) text += " key=" + FieldText(info.key);
  if (info.message[0] != 0) text += " message=" + FieldText(info.message);
  return text;
}

void ThrowRfcError(const std::string& context, const RFC_ERROR_INFO& info) {
  throw std::runtime_error(context + ": " + FormatRfcError(info));
}

std::string GetCharsField(RFC_FUNCTION_HANDLE function, const char* name, uint32_t length) {
  const SapUcText field = Utf8ToSapUc(name);
  std::vector<SAP_UC> buffer(static_cast<size_t>(length) + 1, 0);
  RFC_ERROR_INFO info{};
  if (RfcGetChars(function, field.data(), buffer.data(), length, &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcGetChars", name), info);
  }
  if (length == 0) return std::string();
  std::string text = ConvertUnits(buffer.data(), length);
  const size_t end = text.find_last_not_of(std::string_view(" \0", 2));
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

std::string GetStringField(RFC_FUNCTION_HANDLE function, const char* name) {
  const SapUcText field = Utf8ToSapUc(name);
  uint32_t length = 0;
  RFC_ERROR_INFO info{};
  if (RfcGetStringLength(function, field.data(), &length, &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcGetStringLength", name), info);
  }
  // Not zero-filled: RfcGetString writes the units that are read and a terminator.
  std::unique_ptr<SAP_UC[]> buffer(new SAP_UC[static_cast<size_t>(length) + 1]);
  uint32_t written = 0;
  if (RfcGetString(function, field.data(), buffer.get(), length + 1, &written, &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcGetString", name), info);
  }
  if (written == 0) return std::string();
  return ConvertUnits(buffer.get(), written);
}

std::string GetXStringField(RFC_FUNCTION_HANDLE function, const char* name) {
  const SapUcText field = Utf8ToSapUc(name);
  uint32_t length = 0;
  RFC_ERROR_INFO info{};
  if (RfcGetStringLength(function, field.data(), &length, &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcGetStringLength", name), info);
  }
  std::string bytes(length, '\0');
  uint32_t written = 0;
  if (RfcGetXString(function, field.data(), reinterpret_cast<SAP_RAW*>(bytes.data()), length,
                    &written, &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcGetXString", name), info);
  }
  bytes.resize(written);
  return bytes;
}

void SetCharsField(RFC_FUNCTION_HANDLE function, const char* name, const std::string& text) {
  const SapUcText field = Utf8ToSapUc(name);
  const ConvertedText value = ConvertText(text);
  RFC_ERROR_INFO info{};
  if (RfcSetChars(function, field.data(), value.units.get(), value.length, &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcSetChars", name), info);
  }
}

void SetStringField(RFC_FUNCTION_HANDLE function, const char* name, const std::string& text) {
  const SapUcText field = Utf8ToSapUc(name);
  const ConvertedText value = ConvertText(text);
  RFC_ERROR_INFO info{};
  if (RfcSetString(function, field.data(), value.units.get(), value.length, &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcSetString", name), info);
  }
}

namespace {

// Stores a JSON array field by set(field name, error info), one of the forms of
// kavo_proto::SetArrayTextFromUtf8. They store what RfcSetString stores for the joined text's
// units and fail as it fails, hence its name in the error text.
template <typename Set>
void SetArrayText(const char* name, const Set& set) {
  const SapUcText field = Utf8ToSapUc(name);
  RFC_ERROR_INFO info{};
  if (set(field.data(), &info) != RFC_OK) ThrowRfcError(FieldContext("RfcSetString", name), info);
}

}  // namespace

void SetJsonArrayField(RFC_FUNCTION_HANDLE function, const char* name,
                       std::vector<std::string> elements) {
  const size_t slices =
      CheckSlices(elements.size(), [&elements] { return JsonArrayBytes(elements); });
  SetJsonArrayFieldInSlices(function, name, std::move(elements), slices);
}

void SetJsonArrayField(RFC_FUNCTION_HANDLE function, const char* name,
                       std::vector<std::string> elements, const std::vector<size_t>& non_ascii) {
  const size_t slices = CheckSlices(non_ascii.size(), [&] {
    size_t bytes = 0;
    for (const size_t index : non_ascii) {
      if (index < elements.size()) bytes += elements[index].size();
    }
    return bytes;
  });
  SetArrayText(name, [&](const SAP_UC* field, RFC_ERROR_INFO* info) {
    return kavo_proto::SetArrayTextFromUtf8(function, field, std::move(elements), non_ascii,
                                            slices, info);
  });
}

void SetJsonArrayFieldInSlices(RFC_FUNCTION_HANDLE function, const char* name,
                               std::vector<std::string> elements, size_t slices) {
  SetArrayText(name, [&](const SAP_UC* field, RFC_ERROR_INFO* info) {
    return kavo_proto::SetArrayTextFromUtf8(function, field, std::move(elements), slices, info);
  });
}

void SetXStringField(RFC_FUNCTION_HANDLE function, const char* name, const std::string& bytes) {
  const SapUcText field = Utf8ToSapUc(name);
  RFC_ERROR_INFO info{};
  if (RfcSetXString(function, field.data(), reinterpret_cast<const SAP_RAW*>(bytes.data()),
                    static_cast<uint32_t>(bytes.size()), &info) != RFC_OK) {
    ThrowRfcError(FieldContext("RfcSetXString", name), info);
  }
}

}  // namespace kavo_nox
