// Test helper: bytes written as hexadecimal pairs.

#ifndef KAVO_TESTS_KAVO_PROTO_WIRE_HEX_BYTES_H_
#define KAVO_TESTS_KAVO_PROTO_WIRE_HEX_BYTES_H_

#include <string>
#include <string_view>

namespace kavo_proto {

// "01 02 ab" gives the bytes 0x01 0x02 0xAB; characters that are not hex digits are skipped.
inline std::string Hex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

}  // namespace kavo_proto

#endif  // KAVO_TESTS_KAVO_PROTO_WIRE_HEX_BYTES_H_
