#include "store/asxml_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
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
constexpr std::size_t kNameSlots = std::size_t{1} << kSlotBits;
constexpr std::size_t kContextBytes = 24;
constexpr std::string_view kMagic = "BXML";
// Bytes asked of a source at a time; the window grows beyond it only for a longer row.
constexpr std::size_t kSourceReadBytes = 1 << 20;
constexpr std::size_t kNoPin = std::numeric_limits<std::size_t>::max();

const char kHexDigits[] = "0123456789ABCDEF";

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// The error context over window, whose first byte is at offset base of a document of n bytes.
std::string FormatContext(std::string_view window, std::size_t base, std::size_t position,
                          uint64_t n) {
  const std::size_t from = position > kContextBytes ? position - kContextBytes : 0;
  const std::size_t to = std::min<uint64_t>({position + kContextBytes, n, base + window.size()});
  std::string text = "off=" + std::to_string(position) + "/" + std::to_string(n) + " ctx=";
  for (std::size_t i = std::max(from, base); i < to; ++i) {
    const auto byte = static_cast<unsigned char>(window[i - base]);
    if (i == position) text += '[';
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
    if (i == position) text += ']';
  }
  return text;
}

// Cursor over the document that raises the reader's errors for missing bytes. Over a byte
// string the window is the whole input; over a source it is a buffer refilled on demand that
// keeps every byte from the pinned offset (the start of the open row) and the 24 bytes before
// the read position, moving the views of the parse state along when it relocates.
class RecordReader {
 public:
  RecordReader(std::string_view input, SxmlParseState& state)
      : state_(state), data_(input.data()), end_(input.size()) {}

  RecordReader(SxmlSource& source, SxmlParseState& state) : state_(state), source_(&source) {}

  bool AtEnd() { return pos_ >= end_ && !Fill(1); }
  // At least n bytes are left to read.
  bool Available(uint64_t n) { return end_ - pos_ >= n || Fill(n); }
  // Offset of the next byte in the document.
  std::size_t offset() const { return base_ + pos_; }
  unsigned char Peek() const { return static_cast<unsigned char>(data_[pos_]); }
  const char* At(std::size_t offset) const { return data_ + (offset - base_); }
  void Pin(std::size_t offset) { pin_ = offset; }
  void Unpin() { pin_ = kNoPin; }

  // One byte of a fixed-size part of a record.
  unsigned char Byte() {
    if (pos_ >= end_ && !Fill(1)) Fail("sXML: unexpected end of input");
    return static_cast<unsigned char>(data_[pos_++]);
  }

  // length bytes of variable content; valid until the window next moves.
  std::string_view Take(uint64_t length) {
    if (length > end_ - pos_ && !Fill(length)) Fail("sXML: truncated content");
    std::string_view bytes(data_ + pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return bytes;
  }

  // One text chunk after its code byte: the length code, then the bytes.
  std::string_view Chunk() {
    const unsigned char lead = Byte();
    if (lead < 0x80) return Take(lead);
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
    return Take(length);
  }

 private:
  // The error context at the read position.
  std::string Context() {
    const std::size_t position = offset();
    if (source_ == nullptr) return FormatContext({data_, end_}, 0, position, end_);
    Fill(kContextBytes);
    const uint64_t n = source_->Drain();
    return FormatContext({data_, end_}, base_, position, n);
  }

  // Makes at least need bytes readable from the read position; false when the document ends
  // before.
  bool Fill(uint64_t need) {
    if (source_ == nullptr) return false;
    while (end_ - pos_ < need) {
      if (source_done_) return false;
      if (capacity_ - end_ < kSourceReadBytes / 2) MakeRoom(need);
      const std::size_t read = source_->Read(buffer_.get() + end_, capacity_ - end_);
      if (read == 0) {
        source_done_ = true;
      } else {
        end_ += read;
      }
    }
    return true;
  }

  // Drops the bytes no longer needed and, if that does not leave room to read, moves the rest
  // into a larger buffer.
  void MakeRoom(uint64_t need) {
    // Index of the first byte to keep in the window.
    const std::size_t pinned = std::min(pin_, offset()) - base_;
    const std::size_t keep = pinned > kContextBytes ? pinned - kContextBytes : 0;
    const std::size_t live = end_ - keep;
    const uint64_t wanted =
        std::max<uint64_t>(live + kSourceReadBytes, (pos_ - keep) + need + kSourceReadBytes / 2);
    char* from = buffer_.get() + keep;
    if (wanted > capacity_) {
      const auto capacity = static_cast<std::size_t>(std::max<uint64_t>(wanted, 2 * capacity_));
      auto larger = std::make_unique<char[]>(capacity);
      if (live > 0) std::memcpy(larger.get(), from, live);
      Rebase(from, live, larger.get());
      buffer_ = std::move(larger);
      capacity_ = capacity;
    } else {
      if (live > 0) std::memmove(buffer_.get(), from, live);
      Rebase(from, live, buffer_.get());
    }
    data_ = buffer_.get();
    base_ += keep;
    pos_ -= keep;
    end_ -= keep;
  }

  // Points every view of the parse state into [from, from + size] at the same byte under to.
  void Rebase(const char* from, std::size_t size, const char* to) {
    auto rebase = [&](ByteView& view) {
      if (view.data != nullptr && std::less_equal<const char*>()(from, view.data) &&
          std::less_equal<const char*>()(view.data, from + size)) {
        view.data = to + (view.data - from);
      }
    };
    for (ByteView& value : state_.values) rebase(value);
    for (SxmlParseState::Element& element : state_.stack) rebase(element.content);
  }

  SxmlParseState& state_;
  SxmlSource* source_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  const char* data_ = nullptr;
  std::size_t base_ = 0;  // document offset of data_[0]
  std::size_t pos_ = 0;   // read position in the window
  std::size_t end_ = 0;   // bytes in the window
  std::size_t pin_ = kNoPin;
  bool source_done_ = false;
};

void Parse(RecordReader& reader, SxmlParseState& state, const SxmlHeaderCallback& on_header,
           const SxmlRowCallback& on_row) {
  if (!on_header || !on_row) throw std::invalid_argument("ParseSxml needs both callbacks");
  if (!reader.Available(kMagic.size())) Fail("sXML: truncated content");
  if (reader.Take(kMagic.size()) != kMagic) Fail("sXML: missing BXML magic");

  std::vector<std::string> slots(kNameSlots);
  std::vector<uint32_t> renames(kNameSlots);  // per slot: definitions that changed its name
  std::string pending_name;
  bool name_pending = false;

  while (!reader.AtEnd()) {
    const std::size_t record = reader.offset();
    const unsigned char code = reader.Byte();
    switch (code) {
      case kCodeProperty: {
        reader.Take(reader.Byte());
        reader.Take(reader.Byte());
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
        if (name_pending) {
          if (slots[number] != pending_name) ++renames[number];
          slots[number].swap(pending_name);
          name_pending = false;
        }
        state.PushElement(slots[number],
                          static_cast<uint32_t>(renames[number] << kSlotBits | number));
        if (state.depth == kSxmlRowDepth) reader.Pin(record);
        break;
      }
      case kCodeAttribute: {
        reader.Byte();  // name number
        reader.Byte();  // namespace
        reader.Byte();  // value kind
        reader.Take(reader.Byte());
        name_pending = false;
        break;
      }
      case kCodeText:
      case kCodeBytes: {
        // Only the fields' texts are ever used; the texts of other elements are read past.
        const bool keep = state.depth == kSxmlColumnDepth;
        const std::string_view first = reader.Chunk();
        const std::size_t first_offset = reader.offset() - first.size();
        const std::size_t first_size = first.size();
        if (!reader.AtEnd() && reader.Peek() == code) {
          std::string joined;
          if (keep) joined.assign(reader.At(first_offset), first_size);
          while (!reader.AtEnd() && reader.Peek() == code) {
            reader.Byte();
            const std::string_view next = reader.Chunk();
            if (keep) joined.append(next);
          }
          if (keep) {
            state.held_texts.push_back(std::move(joined));
            const std::string& held = state.held_texts.back();
            SxmlParseState::Element& element = state.stack[kSxmlColumnDepth - 1];
            element.content = ByteView{held.data(), held.size()};
            element.has_content = true;
          }
        } else if (keep) {
          SxmlParseState::Element& element = state.stack[kSxmlColumnDepth - 1];
          element.content = ByteView{reader.At(first_offset), first_size};
          element.has_content = true;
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
        } else if (state.depth == kSxmlRowDepth) {
          if (state.record_names) {
            on_header(state.names);
            state.record_names = false;
          }
          on_row(state.values, state.value_ids);
          reader.Unpin();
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
  }
}

std::string SxmlErrorContext(std::string_view input, std::size_t position) {
  return FormatContext(input, 0, position, input.size());
}

void ParseSxml(std::string_view input, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row) {
  SxmlParseState state;
  RecordReader reader(input, state);
  Parse(reader, state, on_header, on_row);
}

void ParseSxml(SxmlSource& source, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row) {
  SxmlParseState state;
  RecordReader reader(source, state);
  Parse(reader, state, on_header, on_row);
}

}  // namespace kavo_nox
