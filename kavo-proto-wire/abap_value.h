// ABAP values on the wire: the engine's parameter type, the field value, how the raw bytes of an
// import become a value, and how export values become reply bytes.
//
// The codec is asymmetric. Incoming character data is 8-bit text (ISO-8859-1; STRING imports
// are UTF-8); outgoing text is UTF-16LE without terminator (STRING exports: UTF-8 followed by
// one zero byte). Numbers are little-endian both ways.
//
// Pure functions of their arguments; no exceptions. Large values (multi-megabyte STRING and
// XSTRING) are moved, never copied more than once per decode or encode.

#ifndef KAVO_PROTO_WIRE_ABAP_VALUE_H_
#define KAVO_PROTO_WIRE_ABAP_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavo-proto-wire/rfc_pro.h"

namespace kavo_proto {

// The ABAP type of a parameter. Compare whole values (AbapType::Char == type) or switch on
// kind(); an Unknown type keeps the RFCTYPE code it was made from.
class AbapType {
 public:
  enum class Kind : uint8_t {
    Char,        // character field
    Numc,        // numeric text
    Date,        // date (text)
    Time,        // time (text)
    Bcd,         // packed decimal
    Float,       // IEEE double
    Int1,        // 1-byte integer (unsigned)
    Int2,        // 2-byte integer
    Int4,        // 4-byte integer
    Int8,        // 8-byte integer
    Byte,        // byte field
    String,      // character string
    XString,     // byte string
    DecFloat16,  // decimal floating point, 16 digits
    DecFloat34,  // decimal floating point, 34 digits
    Structure,
    Table,
    Unknown,  // an RFCTYPE code without a member
  };

  static const AbapType Char, Numc, Date, Time, Bcd, Float, Int1, Int2, Int4, Int8, Byte, String,
      XString, DecFloat16, DecFloat34, Structure, Table;

  static constexpr AbapType Unknown(uint32_t rfc_type_code) {
    return AbapType(Kind::Unknown, rfc_type_code);
  }

  constexpr Kind kind() const { return kind_; }
  // The RFCTYPE code an Unknown type was made from; 0 for every other kind.
  constexpr uint32_t unknown_code() const { return unknown_code_; }

  friend constexpr bool operator==(AbapType, AbapType) = default;

 private:
  constexpr AbapType(Kind kind, uint32_t unknown_code) : kind_(kind), unknown_code_(unknown_code) {}

  Kind kind_;
  uint32_t unknown_code_;
};

inline constexpr AbapType AbapType::Char{Kind::Char, 0};
inline constexpr AbapType AbapType::Numc{Kind::Numc, 0};
inline constexpr AbapType AbapType::Date{Kind::Date, 0};
inline constexpr AbapType AbapType::Time{Kind::Time, 0};
inline constexpr AbapType AbapType::Bcd{Kind::Bcd, 0};
inline constexpr AbapType AbapType::Float{Kind::Float, 0};
inline constexpr AbapType AbapType::Int1{Kind::Int1, 0};
inline constexpr AbapType AbapType::Int2{Kind::Int2, 0};
inline constexpr AbapType AbapType::Int4{Kind::Int4, 0};
inline constexpr AbapType AbapType::Int8{Kind::Int8, 0};
inline constexpr AbapType AbapType::Byte{Kind::Byte, 0};
inline constexpr AbapType AbapType::String{Kind::String, 0};
inline constexpr AbapType AbapType::XString{Kind::XString, 0};
inline constexpr AbapType AbapType::DecFloat16{Kind::DecFloat16, 0};
inline constexpr AbapType AbapType::DecFloat34{Kind::DecFloat34, 0};
inline constexpr AbapType AbapType::Structure{Kind::Structure, 0};
inline constexpr AbapType AbapType::Table{Kind::Table, 0};

// The value of one field: one of Text (UTF-8), Int (signed 64 bits), Float (IEEE double), Bytes
// (raw bytes of any value, held in a std::string) or ArrayText (a text kept as the elements it is
// joined of). Default: the empty Text. A value does not remember the declared type of its field.
// Moving a value never copies its bytes.
struct RfcValue {
  struct Text {
    std::string utf8;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Int {
    int64_t value = 0;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Float {
    double value = 0;
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct Bytes {
    std::string data;
    friend bool operator==(const Bytes&, const Bytes&) = default;
  };

  // The UTF-8 text "[", the elements joined by ",", "]" (a JSON array when each element is a
  // JSON text), kept as the elements: a large answer is written into the reply's records from
  // them and never exists as one buffer. `size` is the byte length of the joined text
  // (ArrayTextSize).
  struct ArrayText {
    std::vector<std::string> elements;
    size_t size = 2;
    friend bool operator==(const ArrayText&, const ArrayText&) = default;
  };

  std::variant<Text, Int, Float, Bytes, ArrayText> content;

  RfcValue() = default;
  RfcValue(Text text) : content(std::move(text)) {}
  RfcValue(Int number) : content(number) {}
  RfcValue(Float number) : content(number) {}
  RfcValue(Bytes bytes) : content(std::move(bytes)) {}
  RfcValue(ArrayText array) : content(std::move(array)) {}

  // The alternative if the value holds it, else null: value.If<RfcValue::Text>().
  template <class Alternative>
  const Alternative* If() const {
    return std::get_if<Alternative>(&content);
  }
  template <class Alternative>
  Alternative* If() {
    return std::get_if<Alternative>(&content);
  }

  friend bool operator==(const RfcValue&, const RfcValue&) = default;
};

// Why a decoding failed. Nothing shows or logs it: the dispatch replaces such a value by its
// type default.
enum class ValueError {
  kTooShort,      // fewer bytes than the type needs (decimal floats included)
  kMalformedBcd,  // a packed decimal with a nibble above 9 in a digit position, or no bytes
  kNoDecoding,    // a type without a decoding (Unknown)
};

using DecodeResult = std::variant<RfcValue, ValueError>;

// The import's raw bytes as a value of `type`:
//   Char, Numc, Date, Time: Text; each byte is an ISO-8859-1 character, converted to UTF-8;
//       nothing trimmed, zero bytes stay U+0000; any length, 0 included.
//   String: Text; DecodeUtf8Lossy of the bytes, then trailing U+0000 removed.
//   Bcd: Text from DecodeBcd.
//   everything else: DecodeAbapValue.
DecodeResult DecodeParameter(std::string_view bytes, AbapType type);

// The general decoder of the wire types; the text types that DecodeParameter handles itself
// (Char, Numc, Date, Time, Bcd, String) give kNoDecoding here:
//   Float (>= 8 bytes): Float, first 8 bytes little-endian IEEE 754; further bytes ignored.
//   Int1 (>= 1): Int, first byte unsigned 0..255. Int2 (>= 2), Int4 (>= 4), Int8 (>= 8): Int,
//       first 2/4/8 bytes little-endian, signed.
//   Byte, XString, Structure, Table: Bytes, a copy of all bytes (any length).
//   DecFloat16 (>= 8), DecFloat34 (>= 16): Text of the first 8/16 bytes (decfloat.h).
//   Unknown: kNoDecoding. Shorter input than required: kTooShort.
DecodeResult DecodeAbapValue(std::string_view bytes, AbapType type);

// A packed decimal (two digits per byte, high nibble first; the last byte's low nibble is the
// sign, 0xD negative, anything else positive) as integer text without leading zeros: 12 3C
// gives "123", 12 3D "-123", 00 0D "-0". No bytes or a nibble above 9 in a digit position:
// kMalformedBcd. No decimal point is ever inserted.
std::variant<std::string, ValueError> DecodeBcd(std::string_view bytes);

// The ISO-8859-1 bytes as UTF-8 (a byte b >= 0x80 becomes C0|b>>6, 80|b&3F).
std::string Latin1ToUtf8(std::string_view bytes);

// No such import in the call (FindImport).
struct NoSuchImport {
  friend bool operator==(NoSuchImport, NoSuchImport) = default;
};

using ImportLookup = std::variant<RfcValue, NoSuchImport, ValueError>;

// The first import of `call` whose name equals `name` byte for byte (case-sensitive), decoded
// by DecodeParameter with `type`; NoSuchImport when there is none. Reads the call only.
ImportLookup FindImport(const InboundCall& call, std::string_view name, AbapType type);

// The UTF-16LE bytes of a UTF-8 text: each character one little-endian unit, a surrogate pair
// above U+FFFF; no terminator, no padding. Ill-formed input is read as by DecodeUtf8Lossy.
std::string EncodeUtf16(std::string_view utf8);
// Appends EncodeUtf16(utf8) to *out.
void AppendUtf16(std::string_view utf8, std::string* out);
// The number of bytes EncodeUtf16(utf8) gives, without encoding.
size_t Utf16Size(std::string_view utf8);

// The byte length of the ArrayText of `elements`: "[", the elements joined by ",", "]".
size_t ArrayTextSize(const std::vector<std::string>& elements);
// The same for `count` elements of `element_bytes` bytes in all.
size_t ArrayTextSize(size_t element_bytes, size_t count);

// The text an ArrayText stands for, joined into one string.
std::string JoinArrayText(const RfcValue::ArrayText& array);

// The value prepared for the reply: a Text exported through a String parameter becomes Bytes
// holding its UTF-8 bytes and one zero byte; an ArrayText stays as it is through a String
// parameter (its zero byte is added as the reply is written) and becomes its joined Text through
// any other; every other value is returned unchanged (moved).
RfcValue ToWireExport(AbapType type, RfcValue value);

inline constexpr int64_t kInt4Min = -2147483648LL;
inline constexpr int64_t kInt4Max = 2147483647LL;

// True when an Int export fits ABAP's INT4 and can go on the wire.
constexpr bool FitsInt4(int64_t value) { return value >= kInt4Min && value <= kInt4Max; }

// The wire bytes of an export value (the value of a 0x0203 field of a reply):
//   Text: EncodeUtf16 of the text. Int: 4 bytes little-endian two's complement.
//   Float: 8 bytes, the IEEE 754 bit pattern little-endian. Bytes: the bytes unchanged.
//   ArrayText (which ToWireExport leaves only for a String export): the joined text and one zero
//   byte, as the Bytes of the joined Text would be.
// Bytes are returned as a view of the value itself (no copy); the other kinds are written into
// *scratch and the view points there. The view lives as long as `value` and *scratch are
// unchanged. Precondition: an Int value satisfies FitsInt4 (the reply encoder refuses the
// others before calling this); a wider one would be cut to its low 32 bits.
std::string_view ExportWireBytes(const RfcValue& value, std::string* scratch);

// Appends field `tag` holding the wire bytes of an export value, exactly as ExportWireBytes
// gives them, with a Text encoded straight into the message (no temporary UTF-16 copy). Bytes of
// kBorrowedValueBytes or more are borrowed (PutRfcProFieldBorrowed), not copied, and so are the
// elements of an ArrayText of kPiecewiseArrayTextBytes or more (PutRfcProFieldPieces): `value`
// must then stay unchanged until the finished message has been used. A smaller ArrayText is
// joined into the message, which costs less than sending its many short pieces one by one. Same
// precondition on Int values.
void PutExportValueField(RfcProWriter& writer, uint16_t tag, const RfcValue& value);

// Byte values at least this long are borrowed by PutExportValueField: copying them would cost
// more than passing them on.
inline constexpr size_t kBorrowedValueBytes = 16 * 1024;

// ArrayText values at least this long are sent from their elements, never joined (see
// PutExportValueField).
inline constexpr size_t kPiecewiseArrayTextBytes = 256 * 1024;

}  // namespace kavo_proto

#endif  // KAVO_PROTO_WIRE_ABAP_VALUE_H_
