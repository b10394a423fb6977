/*
 * Converts between wire bytes and RfcValue in both directions. DecodeParameter and DecodeAbapValue
 * turn an import's raw bytes into a value according to its AbapType, with Latin-1, lossy UTF-8,
 * packed decimal and little-endian number decoders beneath them. On the export side, ToWireExport
 * reshapes a value for its parameter type, and then PutExportValueField or ExportWireBytes produce
 * the reply bytes. TranscodeUtf16 serves both for sizing and for writing UTF-16LE, so a reserved
 * region and the text written into it always match. ArrayText values are written from their
 * elements, either joined into one place or passed on as pieces.
 */
#include "kavo-proto-wire/abap_value.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kavo-proto-wire/decfloat.h"

namespace kavo_proto {

namespace {

// The pieces of the text "[", `elements` joined by ",", "]", with the one zero byte of a STRING
// export after it when `wire_zero` is set.
RfcProPieces ArrayTextPieces(const std::vector<std::string>& elements, bool wire_zero) {
  // The literal holds an embedded zero, so its length of 2 is given explicitly; substr(0, 1)
  // leaves just "]".
  static constexpr std::string_view kCloseAndZero("]\0", 2);
  return RfcProPieces{"[", &elements, ",", wire_zero ? kCloseAndZero : kCloseAndZero.substr(0, 1)};
}

constexpr size_t kFloatBytes = 8;
constexpr size_t kInt1Bytes = 1;
constexpr size_t kInt2Bytes = 2;
constexpr size_t kInt4Bytes = 4;
constexpr size_t kInt8Bytes = 8;
constexpr unsigned char kBcdNegativeSign = 0xD;
// The first code point that needs a surrogate pair in UTF-16.
constexpr char32_t kFirstSupplementary = 0x10000;
constexpr uint64_t kHighBitOfEachByte = 0x8080808080808080ull;

// memcpy reads the eight bytes whatever their alignment; the caller must make sure eight bytes
// remain.
bool AllAscii8(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & kHighBitOfEachByte) == 0;
}

uint64_t ReadLittleEndian(std::string_view bytes, size_t count) {
  uint64_t v = 0;
  // The byte at index 0 is least significant: bytes 34 12 with count 2 give 0x1234.
  for (size_t i = count; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

void AppendLittleEndian(uint64_t v, size_t count, std::string* out) {
  for (size_t i = 0; i < count; ++i) {
    // Lowest byte first; any bits above count bytes are dropped.
    out->push_back(static_cast<char>(v & 0xFF));
    v >>= 8;
  }
}

DecodeResult DecodeDecFloatText(std::string_view bytes, size_t width) {
  // Extra bytes beyond width are ignored, and a decoder failure is also reported as kTooShort.
  if (bytes.size() < width) return ValueError::kTooShort;
  const std::string_view first = bytes.substr(0, width);
  const auto decoded =
      width == kDecFloat16Bytes ? DecodeDecFloat16(first) : DecodeDecFloat34(first);
  if (!decoded) return ValueError::kTooShort;
  return RfcValue(RfcValue::Text{DecFloatToText(*decoded)});
}

// Writes the UTF-16LE units of `c` at `out`; returns the bytes written (2 or 4).
size_t PutUtf16(char32_t c, char* out) {
  if (c < kFirstSupplementary) {
    out[0] = static_cast<char>(c & 0xFF);
    out[1] = static_cast<char>(c >> 8);
    return 2;
  }
  // Example U+1F600: offset 0xF600, high 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
  const char32_t offset = c - kFirstSupplementary;
  const char32_t high = 0xD800 + (offset >> 10);
  const char32_t low = 0xDC00 + (offset & 0x3FF);
  out[0] = static_cast<char>(high & 0xFF);
  out[1] = static_cast<char>(high >> 8);
  out[2] = static_cast<char>(low & 0xFF);
  out[3] = static_cast<char>(low >> 8);
  return 4;
}

// UTF-8 to UTF-16LE in one pass: writes to `out` unless it is null, and returns the number of
// bytes (written or needed). Counting and writing share this loop so they always agree.
size_t TranscodeUtf16(std::string_view utf8, char* out) {
  const char* p = utf8.data();
  const size_t n = utf8.size();
  char unit[4];
  size_t written = 0;
  size_t i = 0;
  while (i < n) {
    // Fast path: eight ASCII bytes become sixteen output bytes, each byte followed by a zero high
    // byte.
    if (n - i >= 8 && AllAscii8(p + i)) {
      if (out != nullptr) {
        char* w = out + written;
        for (size_t k = 0; k < 8; ++k) {
          w[2 * k] = p[i + k];
          w[2 * k + 1] = '\0';
        }
      }
      written += 16;
      i += 8;
      continue;
    }
    const auto lead = static_cast<unsigned char>(p[i]);
    char32_t c;
    if (lead < 0x80) {
      c = lead;
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF && i + 1 < n &&
               (static_cast<unsigned char>(p[i + 1]) & 0xC0) == 0x80) {
      // Leads C2..DF with a continuation byte are decoded inline, which excludes the overlong C0
      // and C1: C3 A9 gives (3 << 6) | 0x29 = U+00E9.
      c = (char32_t{lead & 0x1Fu} << 6) | (static_cast<unsigned char>(p[i + 1]) & 0x3Fu);
      i += 2;
    } else {
      size_t length = 0;
      // Longer sequences, and any byte the checks above reject, are left to NextUtf8Character, and
      // its length advances i.
      c = NextUtf8Character(utf8.substr(i), &length);
      i += length;
    }
    // While counting, unit is a throwaway target, so PutUtf16 still reports the size it would
    // write.
    written += PutUtf16(c, out != nullptr ? out + written : unit);
  }
  return written;
}

}  // namespace

std::string Latin1ToUtf8(std::string_view bytes) {
  const char* p = bytes.data();
  const size_t n = bytes.size();
  size_t high_bytes = 0;
  size_t i = 0;
  // First pass: each byte of 0x80 or above will grow by one byte, so counting them gives the exact
  // output size.
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    // Masking the high bits and taking the popcount counts the high bytes in eight bytes at once.
    high_bytes += static_cast<size_t>(std::popcount(word & kHighBitOfEachByte));
  }
  for (; i < n; ++i) high_bytes += static_cast<unsigned char>(p[i]) >> 7;
  // Pure ASCII is already UTF-8 and is copied unchanged.
  if (high_bytes == 0) return std::string(bytes);

  std::string out(n + high_bytes, '\0');
  char* w = out.data();
  i = 0;
  while (i < n) {
    if (n - i >= 8 && AllAscii8(p + i)) {
      std::memcpy(w, p + i, 8);
      w += 8;
      i += 8;
      continue;
    }
    const auto b = static_cast<unsigned char>(p[i++]);
    if (b < 0x80) {
      *w++ = static_cast<char>(b);
    } else {
      *w++ = static_cast<char>(0xC0 | (b >> 6));
      *w++ = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::variant<std::string, ValueError> DecodeBcd(std::string_view bytes) {
  if (bytes.empty()) return ValueError::kMalformedBcd;
  std::string digits;
  digits.reserve(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char high = b >> 4;
    const unsigned char low = b & 0xF;
    if (high > 9) return ValueError::kMalformedBcd;
    digits.push_back(static_cast<char>('0' + high));
    // The last byte's low nibble is the sign, so it is never taken as a digit or checked against
    // 9.
    if (i + 1 < bytes.size()) {
      if (low > 9) return ValueError::kMalformedBcd;
      digits.push_back(static_cast<char>('0' + low));
    }
  }
  const bool negative = (static_cast<unsigned char>(bytes.back()) & 0xF) == kBcdNegativeSign;
  // min keeps at least one digit: for 00 0D the digits "000" have no nonzero digit, so the result
  // is the last "0" and, with the 0xD sign, "-0".
  const size_t first_significant = std::min(digits.find_first_not_of('0'), digits.size() - 1);
  std::string text = negative ? "-" : "";
  text.append(digits, first_significant);
  return text;
}

DecodeResult DecodeAbapValue(std::string_view bytes, AbapType type) {
  switch (type.kind()) {
    case AbapType::Kind::Float: {
      if (bytes.size() < kFloatBytes) return ValueError::kTooShort;
      return RfcValue(RfcValue::Float{std::bit_cast<double>(ReadLittleEndian(bytes, kFloatBytes))});
    }
    case AbapType::Kind::Int1:
      if (bytes.size() < kInt1Bytes) return ValueError::kTooShort;
      // Int1 is read unsigned, so FF gives 255.
      return RfcValue(RfcValue::Int{static_cast<unsigned char>(bytes[0])});
    case AbapType::Kind::Int2:
      if (bytes.size() < kInt2Bytes) return ValueError::kTooShort;
      return RfcValue(
          RfcValue::Int{static_cast<int16_t>(static_cast<uint16_t>(ReadLittleEndian(bytes, 2)))});
    case AbapType::Kind::Int4:
      if (bytes.size() < kInt4Bytes) return ValueError::kTooShort;
      return RfcValue(
          RfcValue::Int{static_cast<int32_t>(static_cast<uint32_t>(ReadLittleEndian(bytes, 4)))});
    case AbapType::Kind::Int8:
      if (bytes.size() < kInt8Bytes) return ValueError::kTooShort;
      return RfcValue(RfcValue::Int{static_cast<int64_t>(ReadLittleEndian(bytes, kInt8Bytes))});
    case AbapType::Kind::Byte:
    case AbapType::Kind::XString:
    case AbapType::Kind::Structure:
    case AbapType::Kind::Table:
      return RfcValue(RfcValue::Bytes{std::string(bytes)});
    case AbapType::Kind::DecFloat16:
      return DecodeDecFloatText(bytes, kDecFloat16Bytes);
    case AbapType::Kind::DecFloat34:
      return DecodeDecFloatText(bytes, kDecFloat34Bytes);
    case AbapType::Kind::Char:
    case AbapType::Kind::Numc:
    case AbapType::Kind::Date:
    case AbapType::Kind::Time:
    case AbapType::Kind::Bcd:
    case AbapType::Kind::String:
    case AbapType::Kind::Unknown:
      // These kinds fall through to kNoDecoding; DecodeParameter handles the text kinds before
      // they get here.
      break;
  }
  return ValueError::kNoDecoding;
}

DecodeResult DecodeParameter(std::string_view bytes, AbapType type) {
  switch (type.kind()) {
    case AbapType::Kind::Char:
    case AbapType::Kind::Numc:
    case AbapType::Kind::Date:
    case AbapType::Kind::Time:
      return RfcValue(RfcValue::Text{Latin1ToUtf8(bytes)});
    case AbapType::Kind::String: {
      std::string text = DecodeUtf8Lossy(bytes);
      // A zero byte is always a whole character (U+0000) in valid UTF-8.
      while (!text.empty() && text.back() == '\0') text.pop_back();
      return RfcValue(RfcValue::Text{std::move(text)});
    }
    case AbapType::Kind::Bcd: {
      auto decoded = DecodeBcd(bytes);
      // A malformed packed decimal passes its error on instead of yielding text.
      if (auto* error = std::get_if<ValueError>(&decoded)) return *error;
      return RfcValue(RfcValue::Text{std::move(std::get<std::string>(decoded))});
    }
    default:
      return DecodeAbapValue(bytes, type);
  }
}

ImportLookup FindImport(const InboundCall& call, std::string_view name, AbapType type) {
  for (const InboundImport& import : call.imports) {
    // Only the first import with the name is decoded; a decoding error is returned even if a later
    // import has the same name.
    if (import.name != name) continue;
    auto decoded = DecodeParameter(import.value, type);
    if (auto* error = std::get_if<ValueError>(&decoded)) return *error;
    return std::move(std::get<RfcValue>(decoded));
  }
  return NoSuchImport{};
}

size_t Utf16Size(std::string_view utf8) { return TranscodeUtf16(utf8, nullptr); }

void AppendUtf16(std::string_view utf8, std::string* out) {
  const size_t start = out->size();
  // Sizing and writing run the same loop, so the resized region is filled exactly.
  out->resize(start + Utf16Size(utf8));
  TranscodeUtf16(utf8, out->data() + start);
}

std::string EncodeUtf16(std::string_view utf8) {
  std::string out;
  AppendUtf16(utf8, &out);
  return out;
}

size_t ArrayTextSize(const std::vector<std::string>& elements) {
  size_t element_bytes = 0;
  for (const std::string& element : elements) element_bytes += element.size();
  return ArrayTextSize(element_bytes, elements.size());
}

size_t ArrayTextSize(size_t element_bytes, size_t count) {
  // Example: two elements of 3 bytes in all give 3 + 1 + 2 = 6; no elements give 2, the text "[]".
  return element_bytes + (count == 0 ? 0 : count - 1) + 2;  // the "," between them, "[" and "]"
}

namespace {

// Copies `size` bytes (N to 2N) from `from` to `out` as two fixed-size pieces that overlap.
template <size_t N>
void CopyOverlapping(char* out, const char* from, size_t size) {
  char head[N];
  char tail[N];
  // Both pieces are read into temporaries before writing. For size 11 with N = 8, bytes 0..7 and
  // 3..10 are copied and overlap in the middle.
  std::memcpy(head, from, N);
  std::memcpy(tail, from + size - N, N);
  std::memcpy(out, head, N);
  std::memcpy(out + size - N, tail, N);
}

// Copies `size` bytes from `from` to `out`. Up to 16 bytes as two fixed-size copies that overlap
// (or byte by byte below 4), which the compiler writes as a few moves: an answer's elements are
// mostly a dozen bytes or so, and a call of memcpy for each cost more than the bytes it moved.
void CopyElement(char* out, const char* from, size_t size) {
  if (size > 16) {
    std::memcpy(out, from, size);
  } else if (size >= 8) {
    CopyOverlapping<8>(out, from, size);
  } else if (size >= 4) {
    CopyOverlapping<4>(out, from, size);
  } else {
    for (size_t i = 0; i < size; ++i) out[i] = from[i];
  }
}

// Writes the joined text of `elements` ("[", the elements joined by ",", "]") at `out`, which
// has room for ArrayTextSize(elements) bytes.
void WriteArrayText(const std::vector<std::string>& elements, char* out) {
  *out++ = '[';
  // Writes exactly ArrayTextSize bytes and no terminator; the caller supplies any zero after the
  // text.
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) *out++ = ',';
    CopyElement(out, elements[i].data(), elements[i].size());
    out += elements[i].size();
  }
  *out = ']';
}

}  // namespace

std::string JoinArrayText(const RfcValue::ArrayText& array) {
  std::string joined(ArrayTextSize(array.elements), '\0');
  WriteArrayText(array.elements, joined.data());
  return joined;
}

RfcValue ToWireExport(AbapType type, RfcValue value) {
  if (auto* array = value.If<RfcValue::ArrayText>()) {
    // Through a String parameter the elements stay unjoined so the reply can be written from them.
    if (type == AbapType::String) return value;
    return RfcValue(RfcValue::Text{JoinArrayText(*array)});
  }
  if (type != AbapType::String) return value;
  RfcValue::Text* text = value.If<RfcValue::Text>();
  if (text == nullptr) return value;
  std::string bytes;
  // Spare capacity means the later push_back cannot reallocate, so the buffer is moved rather than
  // copied.
  if (text->utf8.capacity() > text->utf8.size()) {
    bytes = std::move(text->utf8);
  } else {
    // Growing a full string would double its capacity; one exact allocation and one copy.
    bytes.reserve(text->utf8.size() + 1);
    bytes.append(text->utf8);
  }
  // The one zero byte that a String export carries.
  bytes.push_back('\0');
  return RfcValue(RfcValue::Bytes{std::move(bytes)});
}

void PutExportValueField(RfcProWriter& writer, uint16_t tag, const RfcValue& value) {
  if (const auto* array = value.If<RfcValue::ArrayText>()) {
    // The length includes the zero byte; the pieces borrow the elements, so value must outlive the
    // message.
    if (array->size >= kPiecewiseArrayTextBytes) {
      PutRfcProFieldPieces(writer, tag, ArrayTextPieces(array->elements, true), array->size + 1);
    } else if (char* place = PutRfcProFieldInPlace(writer, tag, array->size + 1)) {
      WriteArrayText(array->elements, place);  // the zero byte after it is there already
    }
    return;
  }
  if (const auto* text = value.If<RfcValue::Text>()) {
    // The field is sized by Utf16Size and then filled by the same transcoder, so no UTF-16 copy is
    // made.
    char* place = PutRfcProFieldInPlace(writer, tag, Utf16Size(text->utf8));
    if (place != nullptr) TranscodeUtf16(text->utf8, place);
    return;
  }
  if (const auto* bytes = value.If<RfcValue::Bytes>();
      bytes != nullptr && bytes->data.size() >= kBorrowedValueBytes) {
    PutRfcProFieldBorrowed(writer, tag, bytes->data);
    return;
  }
  std::string scratch;
  // Small Bytes and all numbers take the copying path through ExportWireBytes.
  PutRfcProField(writer, tag, ExportWireBytes(value, &scratch));
}

std::string_view ExportWireBytes(const RfcValue& value, std::string* scratch) {
  if (const auto* bytes = value.If<RfcValue::Bytes>()) return bytes->data;
  // Cleared because AppendUtf16 appends rather than overwrites.
  scratch->clear();
  if (const auto* text = value.If<RfcValue::Text>()) {
    AppendUtf16(text->utf8, scratch);
  } else if (const auto* number = value.If<RfcValue::Int>()) {
    // Only the low four bytes are written, which is why FitsInt4 is required beforehand.
    AppendLittleEndian(static_cast<uint64_t>(number->value), kInt4Bytes, scratch);
  } else if (const auto* real = value.If<RfcValue::Float>()) {
    AppendLittleEndian(std::bit_cast<uint64_t>(real->value), kFloatBytes, scratch);
  } else if (const auto* array = value.If<RfcValue::ArrayText>()) {
    *scratch = JoinArrayText(*array);
    scratch->push_back('\0');
  }
  return *scratch;
}

}  // namespace kavo_proto
