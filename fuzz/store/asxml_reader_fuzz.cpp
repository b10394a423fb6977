// Feeds arbitrary bytes to the asXML reader; every value view handed out is read in full so
// that the sanitizers see a view that outlives its storage.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "store/asxml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t checksum = 0;
  try {
    kavo_nox::ParseSxml(
        input,
        [&](const std::vector<std::string>& names) {
          for (const std::string& name : names) checksum += name.size();
        },
        [&](const std::vector<kavo_nox::ByteView>& values, const std::vector<uint32_t>& ids) {
          if (values.size() != ids.size()) __builtin_trap();
          std::size_t row_bytes = 0;
          for (const kavo_nox::ByteView& value : values) {
            // Every value byte comes from its own chunk byte of the input.
            row_bytes += value.size;
            for (std::size_t i = 0; i < value.size; ++i) checksum += value.data[i];
          }
          if (row_bytes > input.size()) __builtin_trap();
        });
  } catch (const std::runtime_error&) {
  }
  asm volatile("" : : "r"(checksum));
  return 0;
}
