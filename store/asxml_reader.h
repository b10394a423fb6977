// Reader of binary asXML documents (magic "BXML"): delivers the rows of the table inside as
// byte views, in one forward pass and without building a tree. The document is either one
// byte string or a stream read piece by piece (SxmlSource), of which only the row being read
// is held.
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

// The open elements down to the column depth, and the row being read. Deeper elements are only
// counted, so nesting costs no memory.
struct SxmlParseState {
  struct Element {
    std::string name;          // recorded only while the first row's names are collected
    uint32_t id = 0;           // column id (see SxmlRowCallback)
    ByteView content;          // the element's text (the last run of chunks)
    bool has_content = false;  // a text record was read for this element
  };

  std::array<Element, kSxmlColumnDepth> stack;
  std::size_t depth = 0;     // open elements, also those deeper than the stack
  bool record_names = true;  // false once the header callback has run
  std::vector<std::string> names;
  std::vector<ByteView> values;
  std::vector<uint32_t> value_ids;
  std::deque<std::string> held_texts;  // texts of this row that came in several chunks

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

  // Reads the rest of the document, dropping it, and returns the document's whole length
  // (the bytes already read included). May throw like Read.
  virtual uint64_t Drain() = 0;
};

// "off=" p "/" n " ctx=" and the bytes from p-24 to p+24 (clipped to the input) as upper-case
// hex, the byte at p in brackets.
std::string SxmlErrorContext(std::string_view input, std::size_t position);

// Reads the document and calls on_header once (with the first row's column names) and on_row
// for every row. A document without any complete row calls neither. Throws
// std::invalid_argument when a callback is empty, and std::runtime_error on the first error:
// "sXML: truncated content", "sXML: missing BXML magic", "sXML: unexpected end of input",
// "sXML: bad chunk-length lead byte 0x" + hex + " " + context, "sXML: bad chunk-length
// continuation " + context. Callbacks already made stay made. Exceptions thrown by a callback
// propagate unchanged.
void ParseSxml(std::string_view input, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row);

// The same for a document read from source, with the same callbacks and errors. The views
// handed to on_row point into the reader's window or its held texts and are valid until
// on_row returns. Memory held: the current row and a read buffer. For the position context
// of a chunk-length error the rest of the document is drained to learn its length, so an
// error the source raises there replaces the document error.
void ParseSxml(SxmlSource& source, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row);

}  // namespace kavo_nox
