// Binary asXML documents (magic "BXML") and the writer of cursor pages.
//
// A page is the fixed 106-byte header that opens asx:abap (version "1.0"), asx:values and
// DATA, then one `item` element per row whose children are the columns in order, each holding
// its value as text chunks, then ">>>" closing DATA, asx:values and asx:abap. Names are
// numbered from 2: asx, the asXML namespace URI, abap, version, values, DATA, item, then
// 9 + j for column j.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_nox {

// Most columns a page can number: element numbers end at 4095 and columns start at 9.
inline constexpr std::size_t kMaxPageColumns = 4087;

// Text chunks hold at least this many bytes (extended to the end of a UTF-8 character), but
// for the last chunk of a value.
inline constexpr std::size_t kTextChunkBytes = 1024;

// Bytes from a text of hexadecimal digit pairs (first digit in the high four bits). A character
// that is not 0-9, A-F or a-f counts as 0; a single digit left at the end is ignored.
std::string HexDecode(std::string_view text);

// Appends n in the length code of text chunks: the UTF-8 pattern extended to six bytes, most
// significant bits first. n must be below 2^31.
void AppendUtf8CodePoint(std::string& buffer, uint64_t n);

// The 106 header bytes every page starts with.
const std::string& SxmlPageHeader();

// The bytes that end every page: the closing of DATA, asx:values and asx:abap.
inline constexpr std::string_view kSxmlPageEnd = ">>>";

// Writes one page. Calling order: constructor; per row BeginRow, WriteColumn for every column
// j = 0, 1, ... in order, EndRow; Finish once when at least one row was written.
class SxmlWriter {
 public:
  // Takes over the column names (names is left empty). Names longer than 255 bytes are cut to
  // 255 in their definitions. Throws std::invalid_argument when there are more than
  // kMaxPageColumns names.
  explicit SxmlWriter(std::vector<std::string>&& names);

  // A writer of rows that continue a page begun by another writer: no header and no name
  // definitions. Its bytes() follow those of the page begun before; Finish is not called.
  static SxmlWriter Continuation(std::size_t column_count);

  // Starts over with no rows (a page writer with the header again), keeping the memory, so
  // that one writer can write many pages or chunks without allocating each time.
  void Restart();

  // Memory held for the document, in bytes.
  std::size_t capacity() const { return capacity_; }

  // Makes room for at least bytes more bytes, so that writing them does not reallocate.
  void ReserveMore(std::size_t bytes) { Reserve(bytes); }

  // Opens the row's `item` element (with its name definition on the first row).
  void BeginRow();

  // Writes column j with the value bytes data[0..length); length 0 writes no text (NULL and the
  // empty string look the same). On the first row the column's name is defined first.
  void WriteColumn(std::size_t j, const char* data, std::size_t length);

  // Closes the row's `item` element.
  void EndRow();

  // Appends the closing of DATA, asx:values and asx:abap and hands the document out; the
  // writer holds no bytes afterwards (its memory is kept for Restart).
  std::string Finish();

  // Appends data[0..length) as 'T' chunks of kTextChunkBytes, each extended so that it never
  // ends before a UTF-8 continuation byte.
  static void AppendText(std::string& buffer, const char* data, std::size_t length);

  int64_t rows() const { return rows_; }

  // Bytes written so far.
  std::size_t size() const { return used_; }

  // The bytes written so far: a page without its closing (page writer), or rows that continue
  // a page (continuation writer). Valid until the next call that writes or restarts.
  std::string_view bytes() const { return std::string_view(buffer_.get(), used_); }

 private:
  SxmlWriter() = default;

  // Room for bytes more at the end of the document; the pointer is valid until the next call.
  char* Reserve(std::size_t bytes);
  void Append(const char* data, std::size_t length);
  void DefineName(std::string_view name);

  std::vector<std::string> names_;
  // Grown ahead of the document and never zero-filled; only its first used_ bytes count.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  int64_t rows_ = 0;
  bool first_row_ = false;
  bool continuation_ = false;
};

}  // namespace kavo_nox
