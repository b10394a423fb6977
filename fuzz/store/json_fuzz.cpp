// Feeds arbitrary bytes to the JSON record reader. A parse either succeeds or throws the
// reader's runtime error; anything else (a crash, a sanitizer report, another exception) is a
// finding. Every parsed text value is escaped and read back to check that quoting round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<kavo_nox::JsonRecord> records;
  try {
    records = kavo_nox::ParseJsonRecords(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const kavo_nox::JsonRecord& record : records) {
    for (const kavo_nox::JsonField& field : record) {
      const std::string again =
          "[{" + kavo_nox::JsonQuote(field.key) + ":" + kavo_nox::JsonQuote(field.text) + "}]";
      const auto parsed = kavo_nox::ParseJsonRecords(again);
      if (parsed.size() != 1 || parsed[0].size() != 1 || parsed[0][0].key != field.key ||
          parsed[0][0].text != field.text) {
        std::abort();
      }
    }
  }
  return 0;
}
