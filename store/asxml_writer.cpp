/*
 * Builds binary asXML pages in a growable byte buffer. A page writer starts with the shared header
 * from SxmlPageHeader, which defines names 2 to 7 and opens the three outer elements. On the first
 * row, BeginRow defines name 8 for item, and each WriteColumn then defines column j's name so that
 * it gets number 9 + j; this is why the first row's columns must come in order. Later rows reuse
 * those numbers. Values go out as 'T' chunks whose lengths use the code of AppendUtf8CodePoint.
 * Continuation writers skip the header and all definitions and rely on the numbers that the page
 * writer before them defined.
 */
#include "store/asxml_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kavo_build_settings.h"

namespace kavo_nox {
namespace {

constexpr char kCodeProperty = 0x3F;
constexpr char kCodeNameDefinition = 0x2B;
constexpr char kCodeNamespace = 0x3A;
constexpr char kCodeOpen = 0x3C;
constexpr char kCodeAttribute = 0x40;
constexpr char kCodeText = 0x54;
constexpr char kCodeEnd = 0x3E;
constexpr char kUnqualified = 0x01;
constexpr char kAsxNamespace = 0x02;
constexpr char kAttributeValueKind = 0x41;
constexpr unsigned kItemNumber = 8;
constexpr unsigned kFirstColumnNumber = 9;
// Name lengths are written in one byte, so 255 is the longest name a definition can carry.
constexpr std::size_t kMaxNameBytes = 255;

// Writes a one-byte length and then the text, so the text must be at most 255 bytes for its length
// to fit.
void AppendCounted(std::string& out, std::string_view text) {
  out.push_back(static_cast<char>(text.size()));
  out.append(text);
}

// The numbers in the comments below follow the order of the definitions, starting at 2; later
// opens and attributes refer to names by that number, so reordering the definitions changes what
// those references mean.
std::string BuildPageHeader() {
  std::string header = "BXML";
  header.push_back(kCodeProperty);
  AppendCounted(header, "VER");
  AppendCounted(header, "0.7");
  header.push_back(kCodeProperty);
  AppendCounted(header, "ENC");
  AppendCounted(header, "utf-8");
  header.push_back(kCodeNameDefinition);
  AppendCounted(header, "asx");  // name 2
  header.push_back(kCodeNameDefinition);
  AppendCounted(header, build::kAsXmlNamespace);  // name 3
  header += {kCodeNamespace, 0x02, 0x03};
  header.push_back(kCodeNameDefinition);
  AppendCounted(header, "abap");  // name 4
  header += {kCodeOpen, 0x04, kAsxNamespace};
  header.push_back(kCodeNameDefinition);
  AppendCounted(header, "version");  // name 5
  header += {kCodeAttribute, 0x05, kUnqualified, kAttributeValueKind};
  AppendCounted(header, "1.0");
  header.push_back(kCodeNameDefinition);
  AppendCounted(header, "values");  // name 6
  header += {kCodeOpen, 0x06, kAsxNamespace};
  header.push_back(kCodeNameDefinition);
  AppendCounted(header, "DATA");  // name 7
  header += {kCodeOpen, 0x07, kUnqualified};
  return header;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string HexDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // The test i + 1 < size stops before a lone last digit; for "4a" the byte is (4 << 4) | 10 =
  // 0x4A.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>((HexValue(text[i]) << 4) | HexValue(text[i + 1])));
  }
  return bytes;
}

void AppendUtf8CodePoint(std::string& buffer, uint64_t n) {
  if (n < 0x80) {
    buffer.push_back(static_cast<char>(n));
    return;
  }
  // Each branch picks how many 6-bit continuation bytes follow. For n = 1024, which is below
  // 0x800, there is one continuation byte: the lead is 0xC0 + (1024 >> 6) = 0xD0, followed by 0x80
  // + (1024 & 0x3F) = 0x80.
  int continuation;
  unsigned char lead;
  if (n < 0x800) {
    continuation = 1;
    lead = 0xC0;
  } else if (n < 0x10000) {
    continuation = 2;
    lead = 0xE0;
  } else if (n < 0x200000) {
    continuation = 3;
    lead = 0xF0;
  } else if (n < 0x4000000) {
    continuation = 4;
    lead = 0xF8;
  } else {
    continuation = 5;
    lead = 0xFC;
  }
  buffer.push_back(static_cast<char>(lead + (n >> (6 * continuation))));
  for (int i = continuation - 1; i >= 0; --i) {
    buffer.push_back(static_cast<char>(0x80 + ((n >> (6 * i)) & 0x3F)));
  }
}

const std::string& SxmlPageHeader() {
  // The header is built on the first call only; a function-local static is initialised once even
  // with concurrent callers, and every later call returns the same bytes.
  static const std::string header = BuildPageHeader();
  return header;
}

namespace {

constexpr std::size_t kInitialBufferBytes = 64 * 1024;

// Writes value as 'T' chunks through append(data, size).
template <typename Append>
void WriteTextChunks(Append&& append, const char* data, std::size_t length) {
  std::size_t pos = 0;
  while (pos < length) {
    // Each chunk takes up to kTextChunkBytes, then grows past any continuation bytes so that no
    // character is split between chunks; 1500 bytes with a continuation byte at offset 1024 give a
    // first chunk of at least 1025 bytes.
    std::size_t chunk = length - pos < kTextChunkBytes ? length - pos : kTextChunkBytes;
    while (pos + chunk < length && IsContinuationByte(data[pos + chunk])) ++chunk;
    std::string head(1, kCodeText);
    // A full chunk length of 1024 goes out as the two bytes 0xD0 0x80.
    AppendUtf8CodePoint(head, chunk);
    append(head.data(), head.size());
    append(data + pos, chunk);
    pos += chunk;
  }
}

}  // namespace

SxmlWriter::SxmlWriter(std::vector<std::string>&& names) : names_(std::move(names)) {
  // A moved-from vector is valid but has unspecified contents; clearing it leaves the caller's
  // vector empty, as the constructor promises.
  names.clear();
  if (names_.size() > kMaxPageColumns) {
    throw std::invalid_argument("asXML page with " + std::to_string(names_.size()) +
                                " columns: at most " + std::to_string(kMaxPageColumns) +
                                " can be written");
  }
  // Page writers start with the header, so bytes() is always a prefix of a page.
  Append(SxmlPageHeader().data(), SxmlPageHeader().size());
}

// Only the column count is checked and no names are kept; this works because continuation_ keeps
// first_row_ false, so WriteColumn never reads names_.
SxmlWriter SxmlWriter::Continuation(std::size_t column_count) {
  if (column_count > kMaxPageColumns) {
    throw std::invalid_argument("asXML page with " + std::to_string(column_count) +
                                " columns: at most " + std::to_string(kMaxPageColumns) +
                                " can be written");
  }
  SxmlWriter writer;
  writer.continuation_ = true;
  return writer;
}

char* SxmlWriter::Reserve(std::size_t bytes) {
  if (capacity_ - used_ < bytes) {
    // Grows to the largest of double the capacity, the exact need and 64 KiB, so the first
    // 106-byte header reservation gets 65536 bytes. Only the used_ bytes are copied, and any
    // pointer returned earlier is invalid afterwards.
    const std::size_t capacity = std::max({capacity_ * 2, used_ + bytes, kInitialBufferBytes});
    // Deliberately not value-initialised: every byte below used_ is written before it counts.
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (used_ > 0) std::memcpy(grown.get(), buffer_.get(), used_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  return buffer_.get() + used_;
}

void SxmlWriter::Restart() {
  used_ = 0;
  rows_ = 0;
  first_row_ = false;
  // With rows_ back at 0, the next first row of a page writer defines item and the column names
  // again, which the fresh header needs.
  if (!continuation_) Append(SxmlPageHeader().data(), SxmlPageHeader().size());
}

void SxmlWriter::Append(const char* data, std::size_t length) {
  if (length == 0) return;
  char* out = Reserve(length);
  std::memcpy(out, data, length);
  used_ += length;
}

void SxmlWriter::DefineName(std::string_view name) {
  if (name.size() > kMaxNameBytes) name = name.substr(0, kMaxNameBytes);
  char* out = Reserve(2 + name.size());
  out[0] = kCodeNameDefinition;
  out[1] = static_cast<char>(name.size());
  std::memcpy(out + 2, name.data(), name.size());
  used_ += 2 + name.size();
}

void SxmlWriter::BeginRow() {
  // first_row_ is recomputed for every row, so it is true only on the first row of a page writer.
  first_row_ = rows_ == 0 && !continuation_;
  if (first_row_) DefineName("item");
  const char open[3] = {kCodeOpen, static_cast<char>(kItemNumber), kUnqualified};
  // kItemNumber is 8 because item's definition comes right after the six definitions in the
  // header.
  Append(open, sizeof open);
}

void SxmlWriter::WriteColumn(std::size_t j, const char* data, std::size_t length) {
  if (first_row_) DefineName(names_[j]);
  // Column j = 200 gets number 209, which does not fit one byte and is written as 0xC3 0x91;
  // kMaxPageColumns keeps every number within two bytes.
  const std::size_t number = kFirstColumnNumber + j;
  // Below 0x80 a chunk length is a single byte, so a short value fits in one chunk inside the
  // reservation.
  const bool short_value = length < 0x80;
  // Open (up to 4 bytes), a one-byte-length chunk header (2), the value, the end (1).
  char* const start = Reserve(7 + (short_value ? length : 0));
  char* out = start;
  *out++ = kCodeOpen;
  if (number < 0x80) {
    *out++ = static_cast<char>(number);
  } else {
    *out++ = static_cast<char>(0xC0 + (number >> 6));
    *out++ = static_cast<char>(0x80 + (number & 0x3F));
  }
  *out++ = kUnqualified;
  // An empty value closes at once, which is why NULL and the empty string look the same.
  if (length == 0) {
    *out++ = kCodeEnd;
    used_ += out - start;
    return;
  }
  if (short_value) {
    *out++ = kCodeText;
    *out++ = static_cast<char>(length);
    std::memcpy(out, data, length);
    out += length;
    *out++ = kCodeEnd;
    used_ += out - start;
    return;
  }
  // Long values commit the open bytes first; Append may reallocate, after which start and out
  // would dangle, so neither is used again.
  used_ += out - start;
  WriteTextChunks([this](const char* bytes, std::size_t size) { Append(bytes, size); }, data,
                  length);
  const char end = kCodeEnd;
  Append(&end, 1);
}

void SxmlWriter::EndRow() {
  const char end = kCodeEnd;
  Append(&end, 1);
  // rows_ counts only rows that have been closed.
  ++rows_;
  first_row_ = false;
}

std::string SxmlWriter::Finish() {
  Append(kSxmlPageEnd.data(), kSxmlPageEnd.size());
  std::string out(buffer_.get(), used_);
  // Resetting used_ keeps the buffer and its capacity for Restart; rows_ is left unchanged.
  used_ = 0;
  return out;
}

void SxmlWriter::AppendText(std::string& buffer, const char* data, std::size_t length) {
  WriteTextChunks([&buffer](const char* bytes, std::size_t size) { buffer.append(bytes, size); },
                  data, length);
}

}  // namespace kavo_nox
