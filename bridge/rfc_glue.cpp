#include "bridge/rfc_glue.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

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
// holds at most one buffer, of the largest text converted up to that bound. `threads` is how
// many threads the caller may use.
class UnitBuffer {
 public:
  UnitBuffer(size_t size, size_t threads) {
    if (size >= kKeptBufferUnits) {
      std::lock_guard<std::mutex> lock(KeptUnitsMutex());
      KeptUnits& kept = KeptUnitsSlot();
      if (kept.capacity >= size) std::swap(buffer_, kept);
    }
    if (buffer_.units == nullptr) {
      buffer_ = {std::unique_ptr<SAP_UC[]>(new SAP_UC[size]), size};
      platform::PrepareForWriting(buffer_.units.get(), size * sizeof(SAP_UC), threads);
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
  ConvertedText converted{UnitBuffer(static_cast<size_t>(length) + 1, 1)};
  uint32_t capacity = length + 1;
  RFC_ERROR_INFO info{};
  if (RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(text.data()), length, converted.units.get(),
                     &capacity, &converted.length, &info) != RFC_OK) {
    ThrowRfcError("RfcUTF8ToSAPUC", info);
  }
  return converted;
}

// Joined array text converted per call of RfcUTF8ToSAPUC: small enough to stay in the cache.
constexpr size_t kArrayPieceBytes = 64 * 1024;

// The bytes of the JSON array of `elements`.
size_t JsonArrayBytes(const std::vector<std::string>& elements) {
  size_t bytes = 2 + (elements.empty() ? 0 : elements.size() - 1);
  for (const std::string& element : elements) bytes += element.size();
  return bytes;
}

// The elements [first, last) of a JSON array, converted by one thread. The run's text starts at
// unit `offset` of the buffer, which is its byte position in the joined text: n bytes never give
// more than n units, so the run's units never reach the next run. A run but the first leaves the
// "," before it (at offset - 1) to be written after all runs have ended: that unit is where the
// conversion of the run before may put its terminator.
struct ArrayRun {
  size_t first = 0;
  size_t last = 0;
  size_t bytes = 0;  // of the run's elements and the "," between them
  size_t offset = 0;
  size_t written = 0;  // units of the run's text, once converted
};

size_t RunBytes(const std::vector<std::string>& elements, const ArrayRun& run) {
  if (run.first == run.last) return 0;
  size_t bytes = run.last - run.first - 1;
  for (size_t i = run.first; i < run.last; ++i) bytes += elements[i].size();
  return bytes;
}

// Runs work(k) for every k below `count`, k = 0 on the calling thread and every other one on a
// thread of its own, and returns when all have ended; the first exception of a work is rethrown.
// The default launch policy runs a work on the calling thread, at get(), when no thread can be
// started. Should a work fail, the destructors of the futures still wait for the others.
template <typename Work>
void RunSideBySide(size_t count, const Work& work) {
  std::vector<std::future<void>> others;
  others.reserve(count - 1);
  for (size_t k = 1; k < count; ++k) others.push_back(std::async(work, k));
  work(0);
  for (std::future<void>& other : others) other.get();
}

// Converts the run's text, "[" first for the first run and "]" last for the last run, a piece at
// a time: a piece ends at the end of an element, next to an ASCII separator, where no UTF-8
// sequence can reach across, so the pieces convert to the same units as the whole. `capacity` is
// the buffer's size in units. Fails like Utf8ToSapUc.
void ConvertArrayRun(const std::vector<std::string>& elements, bool first_run, bool last_run,
                     SAP_UC* units, size_t capacity, ArrayRun& run) {
  size_t length = run.offset;
  const auto convert = [&](std::string_view text) {
    uint32_t room = static_cast<uint32_t>(
        std::min<size_t>(capacity - length, std::numeric_limits<uint32_t>::max()));
    uint32_t converted = 0;
    RFC_ERROR_INFO info{};
    if (RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(text.data()),
                       static_cast<uint32_t>(text.size()), units + length, &room, &converted,
                       &info) != RFC_OK) {
      ThrowRfcError("RfcUTF8ToSAPUC", info);
    }
    length += converted;
  };
  std::string piece;
  piece.reserve(2 * kArrayPieceBytes);
  if (first_run) piece += '[';
  for (size_t i = run.first; i < run.last; ++i) {
    if (i > run.first) piece += ',';
    if (elements[i].size() >= kArrayPieceBytes) {  // a large element is converted where it is
      convert(piece);
      piece.clear();
      convert(elements[i]);
      continue;
    }
    piece += elements[i];
    if (piece.size() >= kArrayPieceBytes) {
      convert(piece);
      piece.clear();
    }
  }
  if (last_run) piece += ']';
  convert(piece);
  run.written = length - run.offset;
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

void SetJsonArrayField(RFC_FUNCTION_HANDLE function, const char* name,
                       const std::vector<std::string>& elements) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  size_t slices = 1;
  if (elements.size() >= kParallelArrayElements) {
    slices = std::min(cores, kMaxArrayThreads);
  } else if (const size_t bytes = JsonArrayBytes(elements); bytes >= kParallelArrayBytes) {
    slices = std::min({cores, kMaxArrayThreads, bytes / kArrayBytesPerThread});
  }
  SetJsonArrayFieldInSlices(function, name, elements, slices);
}

void SetJsonArrayFieldInSlices(RFC_FUNCTION_HANDLE function, const char* name,
                               const std::vector<std::string>& elements, size_t slices) {
  const SapUcText field = Utf8ToSapUc(name);
  slices = std::max<size_t>(1, std::min(slices, elements.size()));
  // Each run's thread adds up the bytes of its own elements: for a large answer that pass over a
  // million texts costs as much as converting them. The runs' places follow from the sums.
  std::vector<ArrayRun> runs(slices);
  for (size_t k = 0; k < slices; ++k) {
    runs[k].first = elements.size() * k / slices;
    runs[k].last = elements.size() * (k + 1) / slices;
  }
  RunSideBySide(slices, [&](size_t k) { runs[k].bytes = RunBytes(elements, runs[k]); });
  size_t end = 1 + runs[0].bytes;  // "[" and the first run
  for (size_t k = 1; k < slices; ++k) {
    runs[k].offset = end + 1;  // after the "," before the run
    end = runs[k].offset + runs[k].bytes;
  }
  const size_t bytes = end + 1;  // and "]"

  const UnitBuffer units(bytes + 1, slices);
  RunSideBySide(slices, [&](size_t k) {
    ConvertArrayRun(elements, k == 0, k + 1 == slices, units.get(), bytes + 1, runs[k]);
  });
  // The runs moved together where text of several bytes a unit left gaps, with their separators.
  size_t length = runs[0].written;
  for (size_t k = 1; k < runs.size(); ++k) {
    units.get()[length++] = u',';
    if (length != runs[k].offset) {
      std::memmove(units.get() + length, units.get() + runs[k].offset,
                   runs[k].written * sizeof(SAP_UC));
    }
    length += runs[k].written;
  }
  RFC_ERROR_INFO info{};
  if (RfcSetString(function, field.data(), units.get(), static_cast<uint32_t>(length), &info) !=
      RFC_OK) {
    ThrowRfcError(FieldContext("RfcSetString", name), info);
  }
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
