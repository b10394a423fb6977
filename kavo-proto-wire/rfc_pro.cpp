/*
 * Implements the RFC_PRO field stream declared in rfc_pro.h, along with the UTF-8 handling used
 * for incoming texts. Reading starts with Open and then calls ReadRfcProField repeatedly, or
 * ReadRfcProFields once, on one reader whose position_, fields_read_ and finished_ carry the state
 * between calls; every field returned is a view into the message. Writing goes through the Put
 * functions on one RfcProWriter, each of which starts with BeginField, and ends with
 * FinishRfcProMessage or FinishRfcProRuns, either of which consumes the writer. A borrowed value
 * is recorded by its offset in the writer's own bytes and is joined in, if at all, only when the
 * message is finished. Incoming texts pass through DecodeUtf8Lossy and then TrimUnicodeWhiteSpace,
 * and ParseInboundCall applies this to the text fields of a call.
 */
#include "kavo-proto-wire/rfc_pro.h"

#include <algorithm>
#include <cstring>

#include "kavo-proto-wire/gateway_record.h"

namespace kavo_proto {

namespace {

// These are the three leading bytes that mark the optional 12-byte header; Open compares only
// these and skips the other nine header bytes unread.
constexpr unsigned char kEbcdicR = 0xD9;
constexpr unsigned char kEbcdicF = 0xC6;
constexpr unsigned char kEbcdicC = 0xC3;

// A short header is the tag plus a u16 length; a long header adds a u32 length after the FFFF
// escape. kMaxShortLength is one below the escape, so a 65534-byte value still uses the short form
// and a 65535-byte value needs the long one.
constexpr size_t kShortFieldHeader = 4;  // tag + short length
constexpr size_t kLongFieldHeader = 8;   // tag + FF FF + long length
constexpr size_t kClosingTagSize = 2;
constexpr uint16_t kLongLengthEscape = 0xFFFF;
constexpr size_t kMaxShortLength = 65534;
constexpr uint64_t kMaxValueLength = 0xFFFFFFFFull;

// The end marker is a tag FFFF, a zero short length and a closing tag FFFF, so it reads back as an
// ordinary empty field with tag kTagEndMarker.
constexpr char kEndMarker[] = {'\xFF', '\xFF', '\x00', '\x00', '\xFF', '\xFF'};

// Headroom reserved behind a large value, so that the fields that close a reply (closing tag,
// trailer field, end marker) do not move the whole buffer once more.
constexpr size_t kLargeValueSlack = 1024;

// DecodeUtf8Lossy appends the byte form for each ill-formed subpart; NextUtf8Character returns the
// code point form.
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr char32_t kReplacementCodePoint = 0xFFFD;

uint16_t ReadU16BigEndian(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ReadU32BigEndian(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void AppendU16BigEndian(uint16_t v, std::string* out) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

void AppendU32BigEndian(uint32_t v, std::string* out) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>((v >> 16) & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

// Fills the digits from the right, so 0x0203 gives "0203" and 0xABCD gives "abcd"; Message is its
// only caller.
std::string Hex4(uint16_t v) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i) {
    s[i] = kDigits[v & 0xF];
    v = static_cast<uint16_t>(v >> 4);
  }
  return s;
}

// The default range covers an ordinary continuation byte (10xxxxxx); WellFormedLength narrows it
// for the second byte after some lead bytes.
bool IsContinuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return b >= low && b <= high;
}

// Length of the well-formed UTF-8 character at p[0..n), or 0 when it is ill-formed; then
// *subpart receives the length of its maximal ill-formed subpart (at least 1).
size_t WellFormedLength(const unsigned char* p, size_t n, size_t* subpart) {
  const unsigned char lead = p[0];
  size_t need;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  // Callers handle bytes below 0x80 before this point; the lead bytes C0, C1 and F5..FF, and any
  // lone continuation byte, fall to the else branch as a one-byte subpart.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no over-long forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) second_low = 0x90;   // no over-long forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  // Counts the lead and each in-range continuation byte, stopping at the end of the input. For
  // example, E0 80 stops at i=1 because 80 is below A0, giving subpart 1; E2 82 at the very end
  // stops at i=2, giving subpart 2.
  size_t i = 1;
  while (i < need && i < n &&
         IsContinuation(p[i], i == 1 ? second_low : 0x80, i == 1 ? second_high : 0xBF)) {
    ++i;
  }
  if (i == need) return need;
  *subpart = i;
  return 0;
}

// Decodes one character of valid UTF-8 at p (n > 0 bytes available); *length gets its size.
char32_t DecodeValid(const unsigned char* p, size_t n, size_t* length) {
  // For any n of at least 1, *length always lands between 1 and n, so every loop that advances by
  // it makes progress even when fewer bytes are present than the lead announces.
  const unsigned char lead = p[0];
  if (lead < 0x80 || n < 2) {
    *length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    *length = 2;
    return (char32_t{lead & 0x1Fu} << 6) | (p[1] & 0x3Fu);
  }
  if (lead < 0xF0 || n < 4) {
    *length = std::min<size_t>(3, n);
    if (n < 3) return lead;
    return (char32_t{lead & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
  }
  *length = 4;
  return (char32_t{lead & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
         (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
}

// Works on decoded code points, so both trimming loops decode each character first and stop at the
// first one this rejects.
bool IsUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reading through memcpy means p needs no alignment. The masked word is zero only when none of the
// 8 bytes has its high bit set, whatever the byte order. The caller must make sure 8 bytes are
// available.
bool AllAscii8(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

}  // namespace

// A default-constructed error already has kind kBadHeader and all other fields zero.
RfcProError RfcProError::BadHeader() { return RfcProError{}; }

RfcProError RfcProError::Truncated(uint64_t offset) {
  RfcProError e;
  e.kind = Kind::kTruncated;
  e.offset = offset;
  return e;
}

RfcProError RfcProError::TagMismatch(uint64_t offset, uint16_t opening_tag, uint16_t closing_tag) {
  RfcProError e;
  e.kind = Kind::kTagMismatch;
  e.offset = offset;
  e.opening_tag = opening_tag;
  e.closing_tag = closing_tag;
  return e;
}

RfcProError RfcProError::NoEndMarker() {
  RfcProError e;
  e.kind = Kind::kNoEndMarker;
  return e;
}

RfcProError RfcProError::TooManyFields(uint32_t limit) {
  RfcProError e;
  e.kind = Kind::kTooManyFields;
  e.limit = limit;
  return e;
}

RfcProError RfcProError::ValueTooLong(uint64_t length) {
  RfcProError e;
  e.kind = Kind::kValueTooLong;
  e.length = length;
  return e;
}

std::string RfcProError::Message() const {
  switch (kind) {
    case Kind::kBadHeader:
      return "not an RFC_PRO message: bad EBCDIC header";
    case Kind::kTruncated:
      return "RFC_PRO field at offset " + std::to_string(offset) + " is truncated";
    case Kind::kTagMismatch:
      return "RFC_PRO field at offset " + std::to_string(offset) + " opened with tag 0x" +
             Hex4(opening_tag) + " but closed with 0x" + Hex4(closing_tag);
    case Kind::kNoEndMarker:
      return "RFC_PRO message ended without a 0xffff marker";
    case Kind::kTooManyFields:
      return "RFC_PRO message contains more than " + std::to_string(limit) + " fields";
    case Kind::kValueTooLong:
      return "RFC_PRO value of " + std::to_string(length) +
             " bytes exceeds the 16-bit length field";
  }
  // Reached only for a kind outside the enumerators, which gives an empty text.
  return {};
}

std::variant<RfcProReader, RfcProError> RfcProReader::Open(std::string_view message) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  // Without the three header bytes, reading starts at 0 and the first bytes are taken as a field.
  // Either way, fewer than 4 bytes after the start is kBadHeader: a 14-byte message with the
  // header leaves 2 bytes and fails.
  size_t start = 0;
  if (message.size() >= kRfcProHeaderSize && bytes[0] == kEbcdicR && bytes[1] == kEbcdicF &&
      bytes[2] == kEbcdicC) {
    start = kRfcProHeaderSize;
  }
  if (message.size() - start < kShortFieldHeader) return RfcProError::BadHeader();
  return RfcProReader(message, start);
}

std::variant<RfcProField, RfcProEnd, RfcProError> ReadRfcProField(RfcProReader& reader) {
  // Once the end marker has been read, every call returns RfcProEnd again without looking at any
  // bytes.
  if (reader.finished_) return RfcProEnd{};
  const std::string_view message = reader.message_;
  const size_t field_start = reader.position_;
  // Ending exactly on a field boundary means the marker is missing; a partial field header is
  // reported as truncated instead.
  if (field_start == message.size()) return RfcProError::NoEndMarker();
  const size_t remaining = message.size() - field_start;
  if (remaining < kShortFieldHeader) return RfcProError::Truncated(field_start);

  const auto* p = reinterpret_cast<const unsigned char*>(message.data()) + field_start;
  const uint16_t tag = ReadU16BigEndian(p);
  const uint16_t short_length = ReadU16BigEndian(p + 2);
  uint64_t length = short_length;
  size_t header = kShortFieldHeader;
  // A long length may itself be small, for example 5, and is accepted as it is.
  if (short_length == kLongLengthEscape) {
    if (remaining < kLongFieldHeader) return RfcProError::Truncated(field_start);
    length = ReadU32BigEndian(p + 4);
    header = kLongFieldHeader;
  }
  // remaining >= header here, and length < 2^32, so nothing below can overflow.
  if (length + kClosingTagSize > remaining - header) return RfcProError::Truncated(field_start);

  const size_t value_length = static_cast<size_t>(length);
  const uint16_t closing_tag = ReadU16BigEndian(p + header + value_length);
  if (closing_tag != tag) return RfcProError::TagMismatch(field_start, tag, closing_tag);

  // The count is raised before the end-marker check, so the marker counts toward
  // kRfcProFieldLimit: 99999 fields plus the marker make 100000 and pass, and one more field
  // fails.
  ++reader.fields_read_;
  if (reader.fields_read_ > kRfcProFieldLimit) return RfcProError::TooManyFields(kRfcProFieldLimit);

  // Example: a field at offset 12 with short length 3 needs 4+3+2 = 9 bytes; its closing tag was
  // read at 12+4+3 = 19, and the next field starts at 21. For the marker too, position moves past
  // it.
  reader.position_ = field_start + header + value_length + kClosingTagSize;
  if (tag == kTagEndMarker) {
    reader.finished_ = true;
    return RfcProEnd{};
  }
  return RfcProField{tag, message.substr(field_start + header, value_length)};
}

// The collected fields are views into the reader's message; on an error, the fields gathered so
// far are dropped.
std::variant<std::vector<RfcProField>, RfcProError> ReadRfcProFields(RfcProReader& reader) {
  std::vector<RfcProField> fields;
  for (;;) {
    auto next = ReadRfcProField(reader);
    if (auto* field = std::get_if<RfcProField>(&next)) {
      fields.push_back(*field);
    } else if (auto* error = std::get_if<RfcProError>(&next)) {
      return *error;
    } else {
      return fields;
    }
  }
}

// pieces must not be null. For example, open "[", pieces {"a","bc"}, between "," and close "]"
// give 1+1+1+2+1 = 6; an empty vector counts only open and close.
size_t RfcProPieces::JoinedSize() const {
  size_t size = open.size() + close.size();
  if (!pieces->empty()) size += between.size() * (pieces->size() - 1);
  for (const std::string& piece : *pieces) size += piece.size();
  return size;
}

RfcProWriter::RfcProWriter() { out_.reserve(kRfcProWriterInitialCapacity); }

void RfcProWriter::Reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

bool RfcProWriter::BeginField(uint16_t tag, size_t length, bool value_here) {
  // Only the first oversized value becomes the sticky error. Later valid fields are still
  // appended, but finishing will return the error.
  if (static_cast<uint64_t>(length) > kMaxValueLength) {
    if (!sticky_error_) sticky_error_ = RfcProError::ValueTooLong(length);
    return false;
  }
  const bool long_form = length > kMaxShortLength;
  const size_t field_size = (long_form ? kLongFieldHeader : kShortFieldHeader) +
                            (value_here ? length : 0) + kClosingTagSize;
  // Grows to whichever is larger, double the capacity or the field plus slack. For example,
  // capacity 256 with size 250 and a 100-byte value (field 106) reserves max(512, 250+106+1024) =
  // 1380.
  if (out_.capacity() - out_.size() < field_size) {
    out_.reserve(std::max(out_.capacity() * 2, out_.size() + field_size + kLargeValueSlack));
  }
  // The closing tag is not written here; each caller appends it after the value, or after the
  // borrowed slot.
  AppendU16BigEndian(tag, &out_);
  if (long_form) {
    AppendU16BigEndian(kLongLengthEscape, &out_);
    AppendU32BigEndian(static_cast<uint32_t>(length), &out_);
  } else {
    AppendU16BigEndian(static_cast<uint16_t>(length), &out_);
  }
  return true;
}

RfcProWriter& PutRfcProField(RfcProWriter& writer, uint16_t tag, std::string_view value) {
  if (writer.BeginField(tag, value.size())) {
    writer.out_.append(value);
    AppendU16BigEndian(tag, &writer.out_);
  }
  return writer;
}

RfcProWriter& PutRfcProFieldBorrowed(RfcProWriter& writer, uint16_t tag, std::string_view value) {
  // An empty value takes the ordinary path, so no Borrowed entry has an empty value.
  if (value.empty()) return PutRfcProField(writer, tag, value);  // nothing to borrow
  if (writer.BeginField(tag, value.size(), /*value_here=*/false)) {
    // at is the offset just after the length, and the closing tag is appended right after it, so
    // joining puts the value between the length and the closing tag.
    writer.borrowed_.push_back({writer.out_.size(), value, {}});
    writer.borrowed_size_ += value.size();
    AppendU16BigEndian(tag, &writer.out_);
  }
  return writer;
}

RfcProWriter& PutRfcProFieldPieces(RfcProWriter& writer, uint16_t tag, const RfcProPieces& value,
                                   size_t length) {
  // A zero length writes an ordinary empty field, so pieces are never borrowed for an empty joined
  // value.
  if (length == 0) return PutRfcProField(writer, tag, {});
  if (writer.BeginField(tag, length, /*value_here=*/false)) {
    writer.borrowed_.push_back({writer.out_.size(), {}, value});
    writer.borrowed_size_ += length;
    AppendU16BigEndian(tag, &writer.out_);
  }
  return writer;
}

char* PutRfcProFieldInPlace(RfcProWriter& writer, uint16_t tag, size_t length) {
  if (!writer.BeginField(tag, length)) return nullptr;
  const size_t value_at = writer.out_.size();
  // resize fills the value with zero bytes. BeginField already reserved room for the whole field,
  // and the pointer is computed last, after the closing tag.
  writer.out_.resize(value_at + length);
  AppendU16BigEndian(tag, &writer.out_);
  return writer.out_.data() + value_at;
}

std::variant<RfcProRuns, RfcProError> FinishRfcProRuns(RfcProWriter&& writer) {
  // On an error, the own bytes are released at once and the borrowed entries are never handed out.
  if (writer.sticky_error_) {
    RfcProError error = *writer.sticky_error_;
    writer.out_ = std::string();
    return error;
  }
  // The marker goes into the own bytes after every borrowed offset, so it is always the last run.
  writer.out_.append(kEndMarker, sizeof kEndMarker);
  RfcProRuns runs;
  runs.own_ = std::move(writer.out_);
  runs.borrowed_ = std::move(writer.borrowed_);
  runs.borrowed_size_ = writer.borrowed_size_;
  return runs;
}

std::string RfcProRuns::Joined() const {
  std::string joined;
  joined.reserve(size());
  ForEachRun([&](std::string_view run) { joined.append(run); });
  return joined;
}

std::variant<std::string, RfcProError> FinishRfcProMessage(RfcProWriter&& writer) {
  std::variant<RfcProRuns, RfcProError> runs = FinishRfcProRuns(std::move(writer));
  if (auto* error = std::get_if<RfcProError>(&runs)) return *error;
  RfcProRuns& message = std::get<RfcProRuns>(runs);
  // With nothing borrowed, the own bytes move out without a copy; otherwise Joined copies
  // everything into one new string.
  if (message.borrowed_.empty()) return std::move(message.own_);
  return message.Joined();
}

std::vector<std::string_view> SplitPieces(std::string_view message) {
  std::vector<std::string_view> pieces;
  // For example, 60000 bytes give ceil(60000/28000) = 3 pieces of 28000, 28000 and 4000 bytes;
  // exactly 28000 bytes stay as one piece.
  if (message.size() <= kMaxPiecePayload) {
    pieces.push_back(message);
    return pieces;
  }
  pieces.reserve((message.size() + kMaxPiecePayload - 1) / kMaxPiecePayload);
  for (size_t at = 0; at < message.size(); at += kMaxPiecePayload) {
    pieces.push_back(message.substr(at, kMaxPiecePayload));
  }
  return pieces;
}

char32_t NextUtf8Character(std::string_view bytes, size_t* length) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // p[0] is read before any size check, so bytes must not be empty.
  if (p[0] < 0x80) {
    *length = 1;
    return p[0];
  }
  size_t subpart = 0;
  const size_t well_formed = WellFormedLength(p, bytes.size(), &subpart);
  if (well_formed == 0) {
    *length = subpart;
    return kReplacementCodePoint;
  }
  // DecodeValid is given exactly the well-formed length, so *length equals it.
  return DecodeValid(p, well_formed, length);
}

std::string DecodeUtf8Lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t run_start = 0;  // start of the well-formed bytes not yet copied
  size_t i = 0;
  while (i < n) {
    // Well-formed bytes are only scanned, eight ASCII bytes at a time where possible, and copied
    // as a run when an ill-formed subpart ends the run. For example, "a\xFFb" copies "a", adds EF
    // BF BD, skips one byte, and the final append copies "b".
    if (n - i >= 8 && AllAscii8(p + i)) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t subpart = 0;
    const size_t length = WellFormedLength(p + i, n - i, &subpart);
    if (length != 0) {
      i += length;
      continue;
    }
    out.append(bytes.data() + run_start, i - run_start);
    out.append(kReplacementCharacter, 3);
    i += subpart;
    run_start = i;
  }
  // When the input has no ill-formed bytes, this single append copies all of it.
  out.append(bytes.data() + run_start, n - run_start);
  return out;
}

std::string_view TrimUnicodeWhiteSpace(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    size_t length = 0;
    if (!IsUnicodeWhiteSpace(DecodeValid(p + begin, end - begin, &length))) break;
    begin += length;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    size_t length = 0;
    if (!IsUnicodeWhiteSpace(DecodeValid(p + start, end - start, &length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ParseInboundText(std::string_view bytes) {
  // Decoding comes first so that trimming's precondition of valid UTF-8 holds; the trimmed view
  // points into decoded, so it is copied out.
  const std::string decoded = DecodeUtf8Lossy(bytes);
  return std::string(TrimUnicodeWhiteSpace(decoded));
}

std::string ParseInboundTextStart(std::string_view bytes, size_t max_bytes) {
  size_t begin = 0;
  while (begin < bytes.size()) {
    size_t length = 0;
    // Uses NextUtf8Character because these bytes may be ill-formed: an ill-formed start gives
    // U+FFFD, which is not white space, and stops the skip. The skipped white space does not count
    // against max_bytes.
    if (!IsUnicodeWhiteSpace(NextUtf8Character(bytes.substr(begin), &length))) break;
    begin += length;
  }
  return ParseInboundText(CutUtf8(bytes.substr(begin), max_bytes));
}

InboundCall ParseInboundCall(const std::vector<RfcProField>& fields) {
  InboundCall call;
  std::optional<std::string> pending_name;
  // For example, 0x0201 "A", 0x0201 "B", 0x0203 v give one import B=v, since the later name
  // replaces the earlier one. Values are copied raw, without decoding or trimming.
  for (const RfcProField& field : fields) {
    switch (field.tag) {
      case kTagFunctionName:
        call.function_name = ParseInboundText(field.value);
        break;
      case kTagParameterName:
        pending_name = ParseInboundText(field.value);
        break;
      case kTagParameterValue:
        if (pending_name) {
          call.imports.push_back({std::move(*pending_name), std::string(field.value)});
          pending_name.reset();
        }
        break;
      case kTagRequestedExport:
        call.requested_names.push_back(ParseInboundText(field.value));
        break;
      default:
        break;
    }
  }
  return call;
}

}  // namespace kavo_proto
