// RFC_PRO: the flat field stream that carries the content of an RFC call and of its reply.
//
// A message is an optional 12-byte header (present when the message is at least 12 bytes long
// and begins with D9 C6 C3, "RFC" in EBCDIC; its other 9 bytes are not interpreted), then field
// after field, then an end marker (a field with tag 0xFFFF; written as FF FF 00 00 FF FF).
//
// A field is: tag (u16 big-endian), length (u16 big-endian; 0xFFFF announces a u32 big-endian
// long length right after it), the value bytes, and the tag once more as its closing tag.
// Values of up to 65534 bytes are written with the short length, longer ones with the long one.
//
// Bytes are carried in std::string (owning) and std::string_view (borrowed); any byte value may
// occur. Everything here is pure: no I/O, no shared state, no exceptions.

#ifndef KAVO_PROTO_WIRE_RFC_PRO_H_
#define KAVO_PROTO_WIRE_RFC_PRO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavo_proto {

// Tags of incoming calls that the call parse understands; every other tag is read and skipped.
inline constexpr uint16_t kTagFunctionName = 0x0102;     // text
inline constexpr uint16_t kTagParameterName = 0x0201;    // text; also export names in replies
inline constexpr uint16_t kTagParameterValue = 0x0203;   // raw bytes; also export values
inline constexpr uint16_t kTagRequestedExport = 0x0205;  // text, one field per requested name

// Tags written in replies and failures (all texts UTF-16LE without terminator).
inline constexpr uint16_t kTagProgramId = 0x0130;
inline constexpr uint16_t kTagAbapExceptionKey = 0x0401;
inline constexpr uint16_t kTagAbapMessageEnd = 0x0402;  // empty value; closes the message fields
inline constexpr uint16_t kTagAbapMessageVariable1 = 0x0411;  // variables 2..4: 0x0412..0x0414
inline constexpr uint16_t kTagAbapMessageClass = 0x0415;
inline constexpr uint16_t kTagAbapMessageType = 0x0416;
inline constexpr uint16_t kTagAbapMessageNumber = 0x0417;
inline constexpr uint16_t kTagReplyTrailer = 0x0667;  // 8 zero bytes; last field of every reply

inline constexpr uint16_t kTagEndMarker = 0xFFFF;

inline constexpr size_t kRfcProHeaderSize = 12;
inline constexpr uint32_t kRfcProFieldLimit = 100000;  // the end marker counts as a field
inline constexpr size_t kRfcProWriterInitialCapacity = 256;
inline constexpr size_t kMaxPiecePayload = 28000;  // largest data record payload on the way out

// The error value of reading and writing a message. Message() gives the system's text:
//   kBadHeader      "not an RFC_PRO message: bad EBCDIC header"
//   kTruncated      "RFC_PRO field at offset <offset> is truncated"
//   kTagMismatch    "RFC_PRO field at offset <offset> opened with tag 0x<opening_tag> but
//                    closed with 0x<closing_tag>" (tags as four lower-case hex digits)
//   kNoEndMarker    "RFC_PRO message ended without a 0xffff marker"
//   kTooManyFields  "RFC_PRO message contains more than <limit> fields"
//   kValueTooLong   "RFC_PRO value of <length> bytes exceeds the 16-bit length field"
// Offsets count from the first byte of the message, a header included; numbers are decimal.
struct RfcProError {
  enum class Kind {
    kBadHeader,
    kTruncated,
    kTagMismatch,
    kNoEndMarker,
    kTooManyFields,
    kValueTooLong
  };

  Kind kind = Kind::kBadHeader;
  uint64_t offset = 0;       // kTruncated, kTagMismatch: first byte of the field
  uint16_t opening_tag = 0;  // kTagMismatch
  uint16_t closing_tag = 0;  // kTagMismatch
  uint32_t limit = 0;        // kTooManyFields
  uint64_t length = 0;       // kValueTooLong: the offending value length

  static RfcProError BadHeader();
  static RfcProError Truncated(uint64_t offset);
  static RfcProError TagMismatch(uint64_t offset, uint16_t opening_tag, uint16_t closing_tag);
  static RfcProError NoEndMarker();
  static RfcProError TooManyFields(uint32_t limit);
  static RfcProError ValueTooLong(uint64_t length);

  std::string Message() const;

  friend bool operator==(const RfcProError&, const RfcProError&) = default;
};

// One field read from a message; `value` is a view into the message bytes.
struct RfcProField {
  uint16_t tag = 0;
  std::string_view value;
};

// Returned by ReadRfcProField once the end marker has been read.
struct RfcProEnd {};

// The state of reading one message. Borrows the message bytes: they must outlive the reader and
// every RfcProField it returned.
class RfcProReader {
 public:
  // Opens a reader. Reading starts at offset 12 when the message is at least 12 bytes long and
  // begins with D9 C6 C3, else at 0. At least 4 bytes must follow the start; otherwise the
  // result is the kBadHeader error.
  static std::variant<RfcProReader, RfcProError> Open(std::string_view message);

  size_t position() const { return position_; }
  uint32_t fields_read() const { return fields_read_; }
  bool finished() const { return finished_; }

 private:
  explicit RfcProReader(std::string_view message, size_t start)
      : message_(message), position_(start) {}

  friend std::variant<RfcProField, RfcProEnd, RfcProError> ReadRfcProField(RfcProReader& reader);

  std::string_view message_;
  size_t position_ = 0;
  uint32_t fields_read_ = 0;
  bool finished_ = false;
};

// Reads the next field. Returns RfcProEnd once the end marker (any field with tag 0xFFFF, any
// value length) has been read, and again on every later call; bytes after the marker are never
// looked at. Errors, checked in this order: kNoEndMarker (no bytes left), kTruncated (header,
// value or closing tag runs past the end), kTagMismatch, kTooManyFields (the field count,
// the end marker included, exceeds kRfcProFieldLimit). After an error the reader must be
// discarded. Never reads outside the message.
std::variant<RfcProField, RfcProEnd, RfcProError> ReadRfcProField(RfcProReader& reader);

// Reads every field before the end marker, in order, or returns the first error.
std::variant<std::vector<RfcProField>, RfcProError> ReadRfcProFields(RfcProReader& reader);

class RfcProRuns;

// A value that a message borrows as the pieces it is joined of: `open`, each of `*pieces`
// followed by `between` except the last, then `close`. The pieces are read when the message's
// runs are, never joined into one buffer.
struct RfcProPieces {
  std::string_view open;
  const std::vector<std::string>* pieces = nullptr;
  std::string_view between;
  std::string_view close;

  // The bytes of the joined value.
  size_t JoinedSize() const;

  // Calls visit(run) for every non-empty run of the joined value, in order.
  template <typename Visit>
  void ForEachRun(Visit& visit) const {
    if (!open.empty()) visit(open);
    for (size_t i = 0; i < pieces->size(); ++i) {
      if (i > 0 && !between.empty()) visit(between);
      if (!(*pieces)[i].empty()) visit(std::string_view((*pieces)[i]));
    }
    if (!close.empty()) visit(close);
  }
};

// Collects fields into one growing byte buffer; a value may instead be borrowed, so that the
// message refers to it rather than holding a copy. A value of 2^32 bytes or more cannot be
// written: the first such value is kept as a sticky kValueTooLong error, nothing of it is
// written, and finishing the message then returns that error instead of the bytes.
class RfcProWriter {
 public:
  RfcProWriter();

  // Reserves room for `bytes` more bytes of output, so that appending a large value of known
  // size does not reallocate. Optional.
  void Reserve(size_t bytes);

  // The bytes written so far, borrowed values included.
  size_t size() const { return out_.size() + borrowed_size_; }

 private:
  friend RfcProWriter& PutRfcProField(RfcProWriter& writer, uint16_t tag, std::string_view value);
  friend RfcProWriter& PutRfcProFieldBorrowed(RfcProWriter& writer, uint16_t tag,
                                              std::string_view value);
  friend RfcProWriter& PutRfcProFieldPieces(RfcProWriter& writer, uint16_t tag,
                                            const RfcProPieces& value, size_t length);
  friend char* PutRfcProFieldInPlace(RfcProWriter& writer, uint16_t tag, size_t length);
  friend std::variant<std::string, RfcProError> FinishRfcProMessage(RfcProWriter&& writer);
  friend std::variant<RfcProRuns, RfcProError> FinishRfcProRuns(RfcProWriter&& writer);
  friend class RfcProRuns;

  // A borrowed value, which belongs `at` bytes into out_ (before the byte there): `value`, or
  // the joined `pieces` when they are set.
  struct Borrowed {
    size_t at;
    std::string_view value;
    RfcProPieces pieces;

    template <typename Visit>
    void ForEachRun(Visit& visit) const {
      if (pieces.pieces != nullptr) {
        pieces.ForEachRun(visit);
      } else {
        visit(value);
      }
    }
  };

  // Checks the length (recording the sticky error), makes room for the whole field (without its
  // value when `value_here` is false) and appends its tag and length; false when the value
  // cannot be written.
  bool BeginField(uint16_t tag, size_t length, bool value_here = true);

  std::string out_;
  std::vector<Borrowed> borrowed_;
  size_t borrowed_size_ = 0;
  std::optional<RfcProError> sticky_error_;
};

// A finished message whose borrowed values have not been copied in: its own bytes and the
// borrowed values, read in order as runs of bytes. Valid while the borrowed values are.
class RfcProRuns {
 public:
  size_t size() const { return own_.size() + borrowed_size_; }

  // Calls visit(run) for every non-empty run of the message's bytes, in order.
  template <typename Visit>
  void ForEachRun(Visit visit) const {
    size_t from = 0;
    for (const RfcProWriter::Borrowed& borrowed : borrowed_) {
      if (borrowed.at > from) visit(std::string_view(own_).substr(from, borrowed.at - from));
      borrowed.ForEachRun(visit);
      from = borrowed.at;
    }
    if (own_.size() > from) visit(std::string_view(own_).substr(from));
  }

  // The whole message in one string (a copy).
  std::string Joined() const;

 private:
  friend std::variant<RfcProRuns, RfcProError> FinishRfcProRuns(RfcProWriter&& writer);
  friend std::variant<std::string, RfcProError> FinishRfcProMessage(RfcProWriter&& writer);

  std::string own_;
  std::vector<RfcProWriter::Borrowed> borrowed_;
  size_t borrowed_size_ = 0;
};

// Appends one field (tag, length, value, closing tag); returns the writer for chaining.
// Never fails at once: see RfcProWriter's sticky error.
RfcProWriter& PutRfcProField(RfcProWriter& writer, uint16_t tag, std::string_view value);

// Appends one field whose value the message borrows instead of copying: `value` must stay
// unchanged and alive until the finished message has been used. For large values that the
// message only passes on (FinishRfcProRuns hands them over without a copy).
RfcProWriter& PutRfcProFieldBorrowed(RfcProWriter& writer, uint16_t tag, std::string_view value);

// Appends one field whose value the message borrows as the pieces it is joined of (see
// RfcProPieces), never joined into one buffer; `length` must be value.JoinedSize(), which the
// caller usually knows already. The pieces must stay unchanged and alive until the finished
// message has been used.
RfcProWriter& PutRfcProFieldPieces(RfcProWriter& writer, uint16_t tag, const RfcProPieces& value,
                                   size_t length);

// Appends one field whose `length` value bytes the caller writes itself, for values produced
// straight into the message (no temporary copy): returns where the value goes; the bytes there
// are zero until the caller overwrites them, and the pointer is valid until the next call on the
// writer. A length of 2^32 or more records the sticky error as PutRfcProField does and returns
// null.
char* PutRfcProFieldInPlace(RfcProWriter& writer, uint16_t tag, size_t length);

// Appends the end marker FF FF 00 00 FF FF and hands over the message bytes without copying
// (borrowed values are copied into their places), or returns the sticky error (the output is
// then discarded). Consumes the writer.
std::variant<std::string, RfcProError> FinishRfcProMessage(RfcProWriter&& writer);

// FinishRfcProMessage that leaves the borrowed values where they are.
std::variant<RfcProRuns, RfcProError> FinishRfcProRuns(RfcProWriter&& writer);

// Cuts a message into the payloads of outgoing data records: a message of at most
// kMaxPiecePayload bytes is one piece (an empty message too); a longer one is cut into pieces of
// kMaxPiecePayload bytes, the last holding the rest. The pieces are views into `message`.
std::vector<std::string_view> SplitPieces(std::string_view message);

// Decodes the UTF-8 character at the start of `bytes` (not empty) and sets *length to the
// number of bytes it takes. An ill-formed start gives U+FFFD, and *length is the size of its
// maximal ill-formed subpart (at least 1), so that reading resumes at the offending byte.
char32_t NextUtf8Character(std::string_view bytes, size_t* length);

// The bytes decoded as UTF-8: well-formed characters are kept as they are, and each maximal
// ill-formed subpart (as the Unicode Standard recommends; a lone surrogate encoding and an
// over-long form included) becomes U+FFFD (EF BF BD). The result is always valid UTF-8.
std::string DecodeUtf8Lossy(std::string_view bytes);

// `text` (valid UTF-8) without the Unicode White_Space characters at both ends.
std::string_view TrimUnicodeWhiteSpace(std::string_view text);

// An incoming text: DecodeUtf8Lossy, then TrimUnicodeWhiteSpace. Never fails.
std::string ParseInboundText(std::string_view bytes);

// ParseInboundText of at most `max_bytes` bytes of `bytes`, taken after its leading white space
// (and cut where no character is split): the beginning of a text that may be far longer than
// anything that shows it, without decoding the rest.
std::string ParseInboundTextStart(std::string_view bytes, size_t max_bytes);

// One import of an incoming call: its name (as sent, trimmed) and its raw value bytes.
struct InboundImport {
  std::string name;
  std::string value;

  friend bool operator==(const InboundImport&, const InboundImport&) = default;
};

// One parsed incoming call. Texts are UTF-8.
struct InboundCall {
  std::string function_name;                 // empty when the message has no 0x0102 field
  std::vector<InboundImport> imports;        // in message order; names may repeat
  std::vector<std::string> requested_names;  // one per 0x0205 field, in message order
};

// Builds the call from the fields of its message; never fails. 0x0102 sets the function name
// (a later one replaces an earlier one); 0x0201 sets the pending import name; 0x0203 appends
// (pending name, copy of the value) and clears the pending name, or is ignored when no name is
// pending; 0x0205 appends a requested name; every other tag is ignored. Texts go through
// ParseInboundText; a name still pending at the end is dropped.
InboundCall ParseInboundCall(const std::vector<RfcProField>& fields);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_WIRE_RFC_PRO_H_
