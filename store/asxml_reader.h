// Reader of binary asXML documents (magic "BXML"): delivers the rows of the table inside as
// byte views, in one forward pass and without building a tree. The document is either one
// byte string or a stream read piece by piece (SxmlSource), of which only the values of the
// row being read and the record being read are held.
//
// Depth alone decides what is a row and what is a column: an element closing at depth 4 ends a
// row, one closing at depth 5 ends a column of that row (asx:abap / asx:values / table / line /
// field). Element names are not tested.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavo_nox {

// A value of a row: bytes that stay valid until the row callback returns. A value without any
// text record is the null view (data == nullptr), which differs from an empty text.
struct ByteView {
  const char* data = nullptr;
  std::size_t size = 0;

  bool is_null() const { return data == nullptr; }
  std::string_view view() const { return {data == nullptr ? "" : data, size}; }
};

// Depth of the elements that are table lines, and of their fields.
inline constexpr std::size_t kSxmlRowDepth = 4;
inline constexpr std::size_t kSxmlColumnDepth = 5;

// Called once, with the column names of the first row, before that row's values.
using SxmlHeaderCallback = std::function<void(const std::vector<std::string>& names)>;
// Called for every row with the values of its own column elements, in document order, and
// their column ids: the element number in the low 12 bits, above it how often that number was
// given a different name before. Equal ids mean the same element name.
using SxmlRowCallback =
    std::function<void(const std::vector<ByteView>& values, const std::vector<uint32_t>& ids)>;

// Bounds of one parse.
struct SxmlReadOptions {
  // Longest value a column may hold (DuckDB's string limit). A longer run of chunks is refused
  // with "asXML row N, column C: value exceeds the string limit of L bytes" as soon as its
  // chunks pass the limit, before they are joined.
  uint64_t max_value_bytes = 0xFFFFFFFFULL;
  // A run of chunks read from a source that can be reopened is joined as it arrives only up to
  // this length; a longer one is counted to its end and then read again from the reopened
  // source into storage of its exact length.
  uint64_t join_as_read_bytes = 16ULL << 20;
  // Bytes asked of a source at a time. The window holds at most the bytes still to be read of
  // the current record, this much room and a few bytes of context, however long a row is.
  std::size_t read_bytes = std::size_t{1} << 20;
};

// Storage of a text that came in several chunks (or that had to leave the read window): its
// bytes stay where they are when the buffer is moved, and it is never filled with zeros.
class HeldText {
 public:
  HeldText() = default;
  HeldText(HeldText&& other) noexcept;
  HeldText& operator=(HeldText&& other) noexcept;
  HeldText(const HeldText&) = delete;
  HeldText& operator=(const HeldText&) = delete;
  ~HeldText();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Makes room for at least capacity bytes, keeping the content. Throws std::bad_alloc.
  void Reserve(std::size_t capacity);
  // Appends size bytes, growing the storage by at least half its size when it is full.
  void Append(const char* bytes, std::size_t size);
  // Room for size more bytes at the end, grown as by Append, which the caller fills before
  // calling Grew(size).
  char* Room(std::size_t size);
  void Grew(std::size_t size) { size_ += size; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The open elements down to the column depth, and the row being read. Deeper elements are only
// counted, so nesting costs no memory.
struct SxmlParseState {
  struct Element {
    std::string name;          // recorded only while the first row's names are collected
    uint32_t id = 0;           // column id (see SxmlRowCallback)
    ByteView content;          // the element's text (the last run of chunks)
    bool has_content = false;  // a text record was read for this element
    HeldText held;             // the content when it is not a view into the input
  };

  std::array<Element, kSxmlColumnDepth> stack;
  std::size_t depth = 0;     // open elements, also those deeper than the stack
  bool record_names = true;  // false once the header callback has run
  int64_t rows = 0;          // rows handed to the row callback
  std::vector<std::string> names;
  std::vector<ByteView> values;
  std::vector<uint32_t> value_ids;
  std::deque<HeldText> held_texts;  // texts of this row that are not views into the input
  std::size_t values_held = 0;      // values before this index are not in the read window

  // Opens an element named name with the column id id. Reaching the row depth starts a row:
  // names, values, value_ids and held_texts are emptied.
  void PushElement(std::string_view name, uint32_t id);
};

// Supplies a document piece by piece to ParseSxml.
class SxmlSource {
 public:
  virtual ~SxmlSource() = default;

  // Writes the next at most capacity (> 0) bytes of the document to out and returns their
  // count; 0 only at the end of the document. May throw; the error ends the parse unchanged.
  virtual std::size_t Read(char* out, std::size_t capacity) = 0;

  // A new source over the same document from its first byte, or null where there is none.
  // The reader reopens a source to read a very long value a second time (see
  // SxmlReadOptions::join_as_read_bytes).
  virtual std::unique_ptr<SxmlSource> Reopen() { return nullptr; }
};

// "off=" p "/" n " ctx=" and the bytes from p-24 to p+24 (clipped to the input) as upper-case
// hex, the byte at p in brackets.
std::string SxmlErrorContext(std::string_view input, std::size_t position);

// Reads the document and calls on_header once (with the first row's column names) and on_row
// for every row. A document without any complete row calls neither. Throws
// std::invalid_argument when a callback is empty, and std::runtime_error on the first error:
// "sXML: truncated content", "sXML: missing BXML magic", "sXML: unexpected end of input",
// "sXML: bad chunk-length lead byte 0x" + hex + " " + context, "sXML: bad chunk-length
// continuation " + context, the refusal of a value longer than options.max_value_bytes, and
// "asXML row N, column C: out of memory for a value of S bytes" when a value's storage cannot
// be had. Callbacks already made stay made. Exceptions thrown by a callback propagate
// unchanged.
void ParseSxml(std::string_view input, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row, const SxmlReadOptions& options = {});

// The same for a document read from source, with the same callbacks and errors. The views
// handed to on_row point into the reader's window or its held texts and are valid until
// on_row returns. Memory held: the values of the current row, the bytes of the record being
// read and a read buffer. For the position context of a chunk-length error the document is
// read on for at most 16 MiB to learn its length; when it goes on beyond that the length is
// given as "at least" the bytes seen. An error the source raises there replaces the
// document error.
void ParseSxml(SxmlSource& source, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row, const SxmlReadOptions& options = {});

}  // namespace kavo_nox
