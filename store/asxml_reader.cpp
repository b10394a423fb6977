#include "store/asxml_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

namespace kavo_nox {
namespace {

constexpr unsigned char kCodeProperty = 0x3F;
constexpr unsigned char kCodeNameDefinition = 0x2B;
constexpr unsigned char kCodeNamespace = 0x3A;
constexpr unsigned char kCodeOpen = 0x3C;
constexpr unsigned char kCodeAttribute = 0x40;
constexpr unsigned char kCodeText = 0x54;
constexpr unsigned char kCodeBytes = 0x42;
constexpr unsigned char kCodeEnd = 0x3E;
constexpr std::size_t kSlotBits = 12;
constexpr std::size_t kContextBytes = 24;
// How far a streamed document is read on after a chunk-length error to learn its length.
constexpr uint64_t kContextReadOnBytes = 16ULL << 20;
constexpr std::string_view kMagic = "BXML";

const char kHexDigits[] = "0123456789ABCDEF";
// Where an empty value points, so that it is never taken for the null view.
const char kEmptyText[] = "";

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// The error context over window, whose first byte is at offset base of a document of n bytes
// (at least n bytes when n_known is false).
std::string FormatContext(std::string_view window, uint64_t base, uint64_t position, uint64_t n,
                          bool n_known) {
  const uint64_t from = position > kContextBytes ? position - kContextBytes : 0;
  const uint64_t to = std::min<uint64_t>({position + kContextBytes, n, base + window.size()});
  std::string text =
      "off=" + std::to_string(position) + "/" + (n_known ? "" : ">=") + std::to_string(n) + " ctx=";
  for (uint64_t i = std::max(from, base); i < to; ++i) {
    const auto byte = static_cast<unsigned char>(window[i - base]);
    if (i == position) text += '[';
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
    if (i == position) text += ']';
  }
  return text;
}

bool Within(const char* pointer, const char* begin, std::size_t size) {
  const auto at = reinterpret_cast<std::uintptr_t>(pointer);
  const auto from = reinterpret_cast<std::uintptr_t>(begin);
  return at >= from && at - from < size;
}

// Cursor over the document that raises the reader's errors for missing bytes. Over a byte
// string the window is the whole input. Over a source it is a buffer refilled on demand that
// keeps the unread bytes and the 24 bytes before the read position; it grows only when a
// record's bytes do not fit, and then by what has arrived. Before the window moves, the views
// of the parse state that point into it are copied into held texts.
class RecordReader {
 public:
  explicit RecordReader(std::string_view input)
      : input_(input), data_(input.data()), end_(input.size()) {}

  RecordReader(SxmlSource& source, std::size_t read_bytes, SxmlParseState* state)
      : state_(state), source_(&source), read_bytes_(std::max<std::size_t>(read_bytes, 1)) {}

  ~RecordReader() { std::free(buffer_); }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool AtEnd() { return pos_ >= end_ && !Fill(1); }
  // At least n bytes are left to read.
  bool Available(uint64_t n) { return end_ - pos_ >= n || Fill(n); }
  // Offset of the next byte in the document.
  uint64_t offset() const { return base_ + pos_; }
  unsigned char Peek() const { return static_cast<unsigned char>(data_[pos_]); }
  // The bytes already in the window from the read position, and a step past some of them.
  const unsigned char* Cursor() const {
    return reinterpret_cast<const unsigned char*>(data_ + pos_);
  }
  std::size_t Buffered() const { return end_ - pos_; }
  void Advance(std::size_t n) { pos_ += n; }

  // One byte of a fixed-size part of a record.
  unsigned char Byte() {
    if (pos_ >= end_ && !Fill(1)) Fail("sXML: unexpected end of input");
    return static_cast<unsigned char>(data_[pos_++]);
  }

  // length bytes of variable content in one piece; valid until the reader is next used.
  std::string_view Take(uint64_t length) {
    if (length > end_ - pos_ && !Fill(length)) Fail("sXML: truncated content");
    std::string_view bytes(data_ + pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return bytes;
  }

  // Reads past length bytes of variable content without holding them.
  void Skip(uint64_t length) { Consume(nullptr, length); }

  // Copies length bytes of variable content to out.
  void CopyTo(char* out, uint64_t length) { Consume(out, length); }

  // The length code of a text chunk, after its code byte.
  uint64_t ChunkLength() {
    const unsigned char lead = Byte();
    if (lead < 0x80) return lead;
    int continuation;
    uint64_t length;
    if ((lead & 0xE0) == 0xC0) {
      continuation = 1;
      length = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      continuation = 2;
      length = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      continuation = 3;
      length = lead & 0x07;
    } else if ((lead & 0xFC) == 0xF8) {
      continuation = 4;
      length = lead & 0x03;
    } else if ((lead & 0xFE) == 0xFC) {
      continuation = 5;
      length = lead & 0x01;
    } else {
      std::string message = "sXML: bad chunk-length lead byte 0x";
      message += kHexDigits[lead >> 4];
      message += kHexDigits[lead & 0x0F];
      Fail(message + " " + Context());
    }
    for (int i = 0; i < continuation; ++i) {
      const unsigned char next = Byte();
      if ((next & 0xC0) != 0x80) Fail("sXML: bad chunk-length continuation " + Context());
      length = (length << 6) | (next & 0x3F);
    }
    return length;
  }

  // A reader of the same document from its first byte, or null when the source cannot be
  // reopened.
  std::unique_ptr<RecordReader> Reopen() {
    if (source_ == nullptr) return std::make_unique<RecordReader>(input_);
    std::unique_ptr<SxmlSource> source = source_->Reopen();
    if (source == nullptr) return nullptr;
    auto reader = std::make_unique<RecordReader>(*source, read_bytes_, nullptr);
    reader->owned_source_ = std::move(source);
    return reader;
  }

 private:
  void Consume(char* out, uint64_t length) {
    for (;;) {
      const uint64_t here = std::min<uint64_t>(length, end_ - pos_);
      if (out != nullptr && here > 0) {
        std::memcpy(out, data_ + pos_, static_cast<std::size_t>(here));
        out += here;
      }
      pos_ += static_cast<std::size_t>(here);
      length -= here;
      if (length == 0) return;
      if (!Fill(1)) Fail("sXML: truncated content");
    }
  }

  // The error context at the read position.
  std::string Context() {
    const uint64_t position = offset();
    if (source_ == nullptr) return FormatContext({data_, end_}, 0, position, end_, true);
    Fill(kContextBytes);
    // The document's length: read on, dropping the bytes, but not without end.
    uint64_t n = base_ + end_;
    bool n_known = source_done_;
    std::unique_ptr<char[]> scratch;
    while (!n_known && n - position < kContextReadOnBytes) {
      if (!scratch) scratch.reset(new char[read_bytes_]);
      const std::size_t read = source_->Read(scratch.get(), read_bytes_);
      n += read;
      n_known = read == 0;
    }
    return FormatContext({data_, end_}, base_, position, n, n_known);
  }

  // Makes at least need bytes readable from the read position; false when the document ends
  // before.
  bool Fill(uint64_t need) {
    if (source_ == nullptr) return false;
    const std::size_t room_wanted = std::max<std::size_t>(read_bytes_ / 2, 1);
    while (end_ - pos_ < need) {
      if (source_done_) return false;
      if (capacity_ - end_ < room_wanted) MakeRoom(room_wanted);
      const std::size_t read = source_->Read(buffer_ + end_, capacity_ - end_);
      if (read == 0) {
        source_done_ = true;
      } else {
        end_ += read;
      }
    }
    return true;
  }

  // Drops the bytes before the context of the read position and, if that leaves less than
  // room_wanted free, grows the buffer: to twice its size at most, so that it never holds
  // more than twice the bytes that arrived plus one read.
  void MakeRoom(std::size_t room_wanted) {
    const std::size_t keep = pos_ > kContextBytes ? pos_ - kContextBytes : 0;
    const bool grow = capacity_ - (end_ - keep) < room_wanted;
    if (keep == 0 && !grow) return;
    MoveViewsOut();
    if (keep > 0) {
      std::memmove(buffer_, buffer_ + keep, end_ - keep);
      base_ += keep;
      pos_ -= keep;
      end_ -= keep;
    }
    if (grow) {
      const std::size_t capacity = end_ + std::max(read_bytes_, capacity_);
      char* larger = static_cast<char*>(std::realloc(buffer_, capacity));
      if (larger == nullptr) throw std::bad_alloc();
      buffer_ = larger;
      capacity_ = capacity;
    }
    data_ = buffer_;
  }

  // Copies the row's values and the open column's text that point into the window out of it.
  void MoveViewsOut() {
    if (state_ == nullptr || buffer_ == nullptr) return;
    auto in_window = [&](const ByteView& view) {
      return view.data != nullptr && Within(view.data, buffer_, capacity_);
    };
    for (std::size_t i = state_->values_held; i < state_->values.size(); ++i) {
      ByteView& value = state_->values[i];
      if (!in_window(value)) continue;
      if (value.size == 0) {
        value.data = kEmptyText;
        continue;
      }
      state_->held_texts.emplace_back();
      HeldText& held = state_->held_texts.back();
      held.Append(value.data, value.size);
      value.data = held.data();
    }
    state_->values_held = state_->values.size();
    SxmlParseState::Element& column = state_->stack[kSxmlColumnDepth - 1];
    if (in_window(column.content)) {
      column.held.clear();
      column.held.Append(column.content.data, column.content.size);
      column.content.data = column.content.size == 0 ? kEmptyText : column.held.data();
    }
  }

  std::string_view input_;  // the whole document, when there is no source
  SxmlParseState* state_ = nullptr;
  SxmlSource* source_ = nullptr;
  std::unique_ptr<SxmlSource> owned_source_;  // a reopened source
  std::size_t read_bytes_ = 0;
  char* buffer_ = nullptr;  // the window over a source
  std::size_t capacity_ = 0;
  const char* data_ = nullptr;
  uint64_t base_ = 0;    // document offset of data_[0]
  std::size_t pos_ = 0;  // read position in the window
  std::size_t end_ = 0;  // bytes in the window
  bool source_done_ = false;
};

// Reads the text runs of the fields into the column element's content: in place when the run
// is one chunk, else joined. A run's length is checked against the limit chunk by chunk,
// before its bytes are joined.
class ColumnTextReader {
 public:
  ColumnTextReader(RecordReader& reader, SxmlParseState& state, const SxmlReadOptions& options,
                   const std::vector<std::string>& slots)
      : reader_(reader), state_(state), options_(options), slots_(slots) {}

  // The run that starts with the chunk whose code byte code is at offset start.
  void Read(unsigned char code, uint64_t start) {
    SxmlParseState::Element& element = state_.stack[kSxmlColumnDepth - 1];
    uint64_t total = 0;
    try {
      total = CheckLength(0, reader_.ChunkLength());
      element.content = ByteView{};  // the earlier run's text is replaced
      element.held.clear();
      const std::string_view first = reader_.Take(total);
      element.content = ByteView{first.empty() ? kEmptyText : first.data(), first.size()};
      element.has_content = true;
      if (reader_.AtEnd() || reader_.Peek() != code) return;

      // A run. Over a byte string it is counted first and then copied once. Over a source it
      // is joined as it arrives until it grows long; then it is counted to its end, and read
      // again into storage of its exact length.
      std::unique_ptr<RecordReader> again;
      bool reopen_tried = false;
      auto count_first = [&] {
        reopen_tried = true;
        again = reader_.Reopen();
        if (again != nullptr) element.held = HeldText();
      };
      if (total > options_.join_as_read_bytes) count_first();
      if (again == nullptr && element.content.data != element.held.data()) {
        element.held.Append(element.content.data, element.content.size);
      }
      // Until the run ends the content points nowhere, so that moving the window leaves the
      // joined bytes alone.
      element.content = ByteView{};
      uint64_t chunks = 1;
      while (!reader_.AtEnd() && reader_.Peek() == code) {
        reader_.Byte();
        const uint64_t length = reader_.ChunkLength();
        total = CheckLength(total, length);
        if (!reopen_tried && total > options_.join_as_read_bytes) count_first();
        if (again != nullptr) {
          reader_.Skip(length);
        } else {
          reader_.CopyTo(element.held.Room(static_cast<std::size_t>(length)), length);
          element.held.Grew(static_cast<std::size_t>(length));
        }
        ++chunks;
      }
      if (again != nullptr) ReadAgain(*again, code, start, chunks, total, element.held);
      element.content = ByteView{element.held.size() == 0 ? kEmptyText : element.held.data(),
                                 element.held.size()};
    } catch (const std::bad_alloc&) {
      Fail(ColumnPrefix() + "out of memory for a value of " + std::to_string(total) + " bytes");
    }
  }

 private:
  // The run's total after a chunk of length bytes, refused when it passes the limit.
  uint64_t CheckLength(uint64_t total, uint64_t length) {
    if (length > options_.max_value_bytes - total) {
      Fail(ColumnPrefix() + "value exceeds the string limit of " +
           std::to_string(options_.max_value_bytes) + " bytes");
    }
    return total + length;
  }

  // Copies the run of chunks chunks and total bytes that starts at offset start into held.
  void ReadAgain(RecordReader& again, unsigned char code, uint64_t start, uint64_t chunks,
                 uint64_t total, HeldText& held) {
    held.clear();
    held.Reserve(static_cast<std::size_t>(total));
    again.Skip(start);
    for (uint64_t i = 0; i < chunks; ++i) {
      const unsigned char read_code = again.Byte();
      const uint64_t length = again.ChunkLength();
      if (read_code != code || length > total - held.size()) {
        Fail("sXML: the document read again differs from its first reading");
      }
      again.CopyTo(held.Room(static_cast<std::size_t>(length)), length);
      held.Grew(static_cast<std::size_t>(length));
    }
    if (held.size() != total) Fail("sXML: the document read again differs from its first reading");
  }

  std::string ColumnPrefix() const {
    const uint32_t number = state_.stack[kSxmlColumnDepth - 1].id & ((1u << kSlotBits) - 1);
    const std::string name = number < slots_.size() ? slots_[number] : std::string();
    return "asXML row " + std::to_string(state_.rows + 1) + ", column " + name + ": ";
  }

  RecordReader& reader_;
  SxmlParseState& state_;
  const SxmlReadOptions& options_;
  const std::vector<std::string>& slots_;
};

// The column id of element number `number` (see SxmlRowCallback).
uint32_t ColumnId(const std::vector<uint32_t>& renames, std::size_t number) {
  return static_cast<uint32_t>(renames[number] << kSlotBits | number);
}

// Reads the common column of a row in one step, from the bytes in the window: an open record
// of a known one-byte element number (no name defined before it), then either its end or one
// text chunk shorter than 128 bytes and the end. Returns false, having read nothing, for
// anything else, which the record-by-record path then reads with all its checks and errors.
// Only rows after the first are read this way (the first one's names are collected).
bool ReadPlainColumn(RecordReader& reader, SxmlParseState& state,
                     const std::vector<std::string>& slots, const std::vector<uint32_t>& renames,
                     uint64_t max_value_bytes) {
  const std::size_t buffered = reader.Buffered();
  if (buffered < 4) return false;
  const unsigned char* p = reader.Cursor();
  const unsigned number = p[1];
  if (p[0] != kCodeOpen || number >= 0x80 || number >= slots.size()) return false;
  const unsigned char code = p[3];
  ByteView value;
  std::size_t length = 0;
  std::size_t record_bytes = 4;
  if (code == kCodeText || code == kCodeBytes) {
    if (buffered < 6) return false;
    length = p[4];
    record_bytes = 6 + length;
    if (length >= 0x80 || length > max_value_bytes || buffered < record_bytes ||
        p[5 + length] != kCodeEnd) {
      return false;
    }
    value = ByteView{length == 0 ? kEmptyText : reinterpret_cast<const char*>(p + 5), length};
  } else if (code != kCodeEnd) {
    return false;
  }
  SxmlParseState::Element& element = state.stack[kSxmlColumnDepth - 1];
  element.id = ColumnId(renames, number);
  element.held.clear();
  element.content = value;
  element.has_content = !value.is_null();
  state.values.push_back(value);
  state.value_ids.push_back(element.id);
  reader.Advance(record_bytes);
  return true;
}

void Parse(RecordReader& reader, SxmlParseState& state, const SxmlHeaderCallback& on_header,
           const SxmlRowCallback& on_row, const SxmlReadOptions& options) {
  if (!on_header || !on_row) throw std::invalid_argument("ParseSxml needs both callbacks");
  if (!reader.Available(kMagic.size())) Fail("sXML: truncated content");
  if (reader.Take(kMagic.size()) != kMagic) Fail("sXML: missing BXML magic");

  // Name slots by element number, grown as numbers appear; per slot the definitions that
  // changed its name.
  std::vector<std::string> slots;
  std::vector<uint32_t> renames;
  std::string pending_name;
  bool name_pending = false;
  ColumnTextReader column_text(reader, state, options, slots);

  while (!reader.AtEnd()) {
    if (state.depth == kSxmlRowDepth && !state.record_names && !name_pending) {
      while (ReadPlainColumn(reader, state, slots, renames, options.max_value_bytes)) {
      }
      if (reader.AtEnd()) break;
    }
    const uint64_t record = reader.offset();
    const unsigned char code = reader.Byte();
    switch (code) {
      case kCodeProperty: {
        reader.Skip(reader.Byte());
        reader.Skip(reader.Byte());
        break;
      }
      case kCodeNameDefinition: {
        pending_name.assign(reader.Take(reader.Byte()));
        name_pending = true;
        break;
      }
      case kCodeNamespace: {
        reader.Byte();
        reader.Byte();
        name_pending = false;
        break;
      }
      case kCodeOpen: {
        const unsigned first = reader.Byte();
        std::size_t number = first;
        if (first >= 0x80) number = ((first & 0x3F) << 6) + (reader.Byte() & 0x3F);
        reader.Byte();  // namespace
        if (number >= slots.size()) {
          slots.resize(number + 1);
          renames.resize(number + 1);
        }
        if (name_pending) {
          if (slots[number] != pending_name) ++renames[number];
          slots[number].swap(pending_name);
          name_pending = false;
        }
        state.PushElement(slots[number], ColumnId(renames, number));
        break;
      }
      case kCodeAttribute: {
        reader.Byte();  // name number
        reader.Byte();  // namespace
        reader.Byte();  // value kind
        reader.Skip(reader.Byte());
        name_pending = false;
        break;
      }
      case kCodeText:
      case kCodeBytes: {
        if (state.depth == kSxmlColumnDepth) {
          column_text.Read(code, record);
          break;
        }
        // Only the fields' texts are ever used; the texts of other elements are read past.
        reader.Skip(reader.ChunkLength());
        while (!reader.AtEnd() && reader.Peek() == code) {
          reader.Byte();
          reader.Skip(reader.ChunkLength());
        }
        break;
      }
      case kCodeEnd: {
        if (state.depth == 0) break;
        if (state.depth == kSxmlColumnDepth) {
          SxmlParseState::Element& element = state.stack[kSxmlColumnDepth - 1];
          if (state.record_names) state.names.push_back(element.name);
          state.values.push_back(element.has_content ? element.content : ByteView{});
          state.value_ids.push_back(element.id);
          if (element.has_content && element.content.data == element.held.data()) {
            state.held_texts.push_back(std::move(element.held));
          }
        } else if (state.depth == kSxmlRowDepth) {
          if (state.record_names) {
            on_header(state.names);
            state.record_names = false;
          }
          on_row(state.values, state.value_ids);
          ++state.rows;
        }
        --state.depth;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

HeldText::HeldText(HeldText&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

HeldText& HeldText::operator=(HeldText&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

HeldText::~HeldText() { std::free(data_); }

void HeldText::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  char* larger = static_cast<char*>(std::realloc(data_, capacity));
  if (larger == nullptr) throw std::bad_alloc();
  data_ = larger;
  capacity_ = capacity;
}

char* HeldText::Room(std::size_t size) {
  if (size > capacity_ - size_) Reserve(std::max(size_ + size, capacity_ + capacity_ / 2));
  return data_ + size_;
}

void HeldText::Append(const char* bytes, std::size_t size) {
  if (size == 0) return;
  std::memcpy(Room(size), bytes, size);
  size_ += size;
}

void SxmlParseState::PushElement(std::string_view name, uint32_t id) {
  ++depth;
  if (depth > kSxmlColumnDepth) return;
  Element& element = stack[depth - 1];
  element.content = ByteView{};
  element.has_content = false;
  element.id = id;
  if (depth == kSxmlColumnDepth && record_names) element.name.assign(name);
  if (depth == kSxmlRowDepth) {
    names.clear();
    values.clear();
    value_ids.clear();
    held_texts.clear();
    values_held = 0;
  }
}

std::string SxmlErrorContext(std::string_view input, std::size_t position) {
  return FormatContext(input, 0, position, input.size(), true);
}

void ParseSxml(std::string_view input, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row, const SxmlReadOptions& options) {
  SxmlParseState state;
  RecordReader reader(input);
  SxmlReadOptions whole = options;
  whole.join_as_read_bytes = 0;  // a run is always counted first: its bytes stay in place
  Parse(reader, state, on_header, on_row, whole);
}

void ParseSxml(SxmlSource& source, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row, const SxmlReadOptions& options) {
  SxmlParseState state;
  RecordReader reader(source, options.read_bytes, &state);
  SxmlReadOptions streamed = options;
  streamed.join_as_read_bytes = std::max<uint64_t>(options.join_as_read_bytes, 1);
  Parse(reader, state, on_header, on_row, streamed);
}

}  // namespace kavo_nox
