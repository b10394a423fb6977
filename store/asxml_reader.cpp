#include "store/asxml_reader.h"

#include <cstdint>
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

const char kHexDigits[] = "0123456789ABCDEF";

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// Cursor over the input that raises the reader's errors for missing bytes.
class RecordReader {
 public:
  RecordReader(std::string_view input, std::size_t pos) : input_(input), pos_(pos) {}

  bool AtEnd() const { return pos_ >= input_.size(); }
  std::size_t pos() const { return pos_; }
  unsigned char Peek() const { return static_cast<unsigned char>(input_[pos_]); }

  // One byte of a fixed-size part of a record.
  unsigned char Byte() {
    if (pos_ >= input_.size()) Fail("sXML: unexpected end of input");
    return static_cast<unsigned char>(input_[pos_++]);
  }

  // length bytes of variable content.
  std::string_view Take(std::size_t length) {
    if (length > input_.size() - pos_) Fail("sXML: truncated content");
    std::string_view bytes = input_.substr(pos_, length);
    pos_ += length;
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
      Fail(message + " " + SxmlErrorContext(input_, pos_));
    }
    for (int i = 0; i < continuation; ++i) {
      const unsigned char next = Byte();
      if ((next & 0xC0) != 0x80) {
        Fail("sXML: bad chunk-length continuation " + SxmlErrorContext(input_, pos_));
      }
      length = (length << 6) | (next & 0x3F);
    }
    return Take(static_cast<std::size_t>(length));
  }

 private:
  std::string_view input_;
  std::size_t pos_;
};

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
  const std::size_t n = input.size();
  const std::size_t from = position > kContextBytes ? position - kContextBytes : 0;
  const std::size_t to = position + kContextBytes < n ? position + kContextBytes : n;
  std::string text = "off=" + std::to_string(position) + "/" + std::to_string(n) + " ctx=";
  for (std::size_t i = from; i < to; ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    if (i == position) text += '[';
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
    if (i == position) text += ']';
  }
  return text;
}

void ParseSxml(std::string_view input, const SxmlHeaderCallback& on_header,
               const SxmlRowCallback& on_row) {
  if (!on_header || !on_row) throw std::invalid_argument("ParseSxml needs both callbacks");
  if (input.size() < kMagic.size()) Fail("sXML: truncated content");
  if (input.substr(0, kMagic.size()) != kMagic) Fail("sXML: missing BXML magic");

  RecordReader reader(input, kMagic.size());
  std::vector<std::string> slots(kNameSlots);
  std::vector<uint32_t> renames(kNameSlots);  // per slot: definitions that changed its name
  std::string pending_name;
  bool name_pending = false;
  SxmlParseState state;

  while (!reader.AtEnd()) {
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
        std::string_view first = reader.Chunk();
        ByteView content{first.data(), first.size()};
        if (!reader.AtEnd() && reader.Peek() == code) {
          std::string joined;
          if (keep) joined.assign(first);
          while (!reader.AtEnd() && reader.Peek() == code) {
            reader.Byte();
            std::string_view next = reader.Chunk();
            if (keep) joined.append(next);
          }
          if (keep) {
            state.held_texts.push_back(std::move(joined));
            const std::string& held = state.held_texts.back();
            content = ByteView{held.data(), held.size()};
          }
        }
        if (keep) {
          SxmlParseState::Element& element = state.stack[kSxmlColumnDepth - 1];
          element.content = content;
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
        }
        --state.depth;
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace kavo_nox
