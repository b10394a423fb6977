// Reads arbitrary bytes as an RFC_PRO message and parses the call; a message that reads writes
// back field for field and reads again to the same fields.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kavo-proto-wire/rfc_pro.h"

namespace {

// Aborts on a failed condition, so the fuzzer reports the input as a crash even in builds without
// assertions.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Writes the fields back in order through one writer, then reopens and rereads the message; the
// fields must come back with the same count, and with the same tags and values in the same order.
void CheckWriteBack(const std::vector<kavo_proto::RfcProField>& fields) {
  using namespace kavo_proto;
  RfcProWriter writer;
  for (const RfcProField& field : fields) PutRfcProField(writer, field.tag, field.value);
  auto finished = FinishRfcProMessage(std::move(writer));
  // Finishing may yield an error instead of a message; for fields that were just read, it must
  // not.
  Check(std::holds_alternative<std::string>(finished));
  const std::string& message = std::get<std::string>(finished);

  auto reopened = RfcProReader::Open(message);
  Check(std::holds_alternative<RfcProReader>(reopened));
  auto reread = ReadRfcProFields(std::get<RfcProReader>(reopened));
  Check(std::holds_alternative<std::vector<RfcProField>>(reread));
  const auto& again = std::get<std::vector<RfcProField>>(reread);
  Check(again.size() == fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    Check(again[i].tag == fields[i].tag && again[i].value == fields[i].value);
  }

  std::string joined;
  // Each piece must fit in kMaxPiecePayload, and the pieces joined in order must give the message
  // again.
  for (std::string_view piece : SplitPieces(message)) {
    Check(piece.size() <= kMaxPiecePayload);
    joined.append(piece);
  }
  Check(joined == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavo_proto;
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  auto opened = RfcProReader::Open(message);
  if (auto* reader = std::get_if<RfcProReader>(&opened)) {
    auto read = ReadRfcProFields(*reader);
    if (auto* fields = std::get_if<std::vector<RfcProField>>(&read)) {
      const InboundCall call = ParseInboundCall(*fields);
      Check(call.imports.size() <= fields->size());
      CheckWriteBack(*fields);
    } else {
      // A read that fails must still carry a nonempty error message.
      Check(!std::get<RfcProError>(read).Message().empty());
    }
  }

  // Runs on every input, opened or not; the parsed text must be unchanged by a lossy UTF-8 decode
  // and by trimming.
  const std::string text = ParseInboundText(message);
  Check(DecodeUtf8Lossy(text) == text);
  Check(TrimUnicodeWhiteSpace(text) == text);
  return 0;
}
