// Feeds arbitrary bytes to the asXML reader, once whole and once streamed in small pieces;
// every value view handed out is read in full so that the sanitizers see a view that outlives
// its storage, and both ways must see the same rows and the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/asxml_reader.h"

namespace {

// Hands out the input in pieces whose sizes follow the input's own bytes.
class PieceSource : public kavo_nox::SxmlSource {
 public:
  explicit PieceSource(std::string_view input) : input_(input) {}

  std::size_t Read(char* out, std::size_t capacity) override {
    if (read_ == input_.size()) return 0;
    const std::size_t piece = static_cast<unsigned char>(input_[read_]) % 13 + 1;
    const std::size_t count = std::min({capacity, piece, input_.size() - read_});
    input_.copy(out, count, read_);
    read_ += count;
    return count;
  }

 private:
  std::string_view input_;
  std::size_t read_ = 0;
};

// What the callbacks saw, as one string, and the error text if any.
template <typename Input>
std::string Run(Input& input, std::size_t limit) {
  std::string seen;
  try {
    kavo_nox::ParseSxml(
        input,
        [&](const std::vector<std::string>& names) {
          for (const std::string& name : names) seen += name + '\x01';
          seen += '\x02';
        },
        [&](const std::vector<kavo_nox::ByteView>& values, const std::vector<uint32_t>& ids) {
          if (values.size() != ids.size()) __builtin_trap();
          std::size_t row_bytes = 0;
          for (std::size_t i = 0; i < values.size(); ++i) {
            // Every value byte comes from its own chunk byte of the input.
            row_bytes += values[i].size;
            seen += values[i].is_null() ? "\x03" : std::string(values[i].view()) + '\x04';
            seen += std::to_string(ids[i]);
          }
          if (row_bytes > limit) __builtin_trap();
          seen += '\x05';
        });
  } catch (const std::runtime_error& e) {
    seen += std::string("error: ") + e.what();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string whole = Run(input, size);
  PieceSource source(input);
  if (Run(source, size) != whole) __builtin_trap();
  return 0;
}
