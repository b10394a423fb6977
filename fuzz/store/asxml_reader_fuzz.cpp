// Feeds arbitrary bytes to the asXML reader, once whole and twice streamed in small pieces (from
// a source that can be reopened and from one that cannot), with read sizes and value limits
// that follow the input's length; every value view handed out is read in full so that the
// sanitizers see a view that outlives its storage, and all three ways must see the same rows
// and the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/asxml_reader.h"

namespace {

// Hands out the input in pieces whose sizes follow the input's own bytes.
class PieceSource : public kavo_nox::SxmlSource {
 public:
  PieceSource(std::string_view input, bool reopenable) : input_(input), reopenable_(reopenable) {}

  std::size_t Read(char* out, std::size_t capacity) override {
    if (read_ == input_.size()) return 0;
    const std::size_t piece = static_cast<unsigned char>(input_[read_]) % 13 + 1;
    const std::size_t count = std::min({capacity, piece, input_.size() - read_});
    input_.copy(out, count, read_);
    read_ += count;
    return count;
  }

  std::unique_ptr<kavo_nox::SxmlSource> Reopen() override {
    if (!reopenable_) return nullptr;
    return std::make_unique<PieceSource>(input_, true);
  }

 private:
  std::string_view input_;
  bool reopenable_;
  std::size_t read_ = 0;
};

// What the callbacks saw, as one string, and the error text if any.
template <typename Input>
std::string Run(Input& input, std::size_t limit, const kavo_nox::SxmlReadOptions& options) {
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
            if (values[i].size > options.max_value_bytes) __builtin_trap();
            seen += values[i].is_null() ? "\x03" : std::string(values[i].view()) + '\x04';
            seen += std::to_string(ids[i]);
          }
          if (row_bytes > limit) __builtin_trap();
          seen += '\x05';
        },
        options);
  } catch (const std::runtime_error& e) {
    seen += std::string("error: ") + e.what();
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kavo_nox::SxmlReadOptions options;
  options.read_bytes = size % 61 + 1;
  options.join_as_read_bytes = size % 7 * 300;
  options.max_value_bytes = size % 3 == 0 ? 2000 : options.max_value_bytes;
  const std::string whole = Run(input, size, options);
  for (const bool reopenable : {false, true}) {
    PieceSource source(input, reopenable);
    if (Run(source, size, options) != whole) __builtin_trap();
  }
  return 0;
}
