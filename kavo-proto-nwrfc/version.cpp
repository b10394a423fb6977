// RfcGetVersion: the engine's version text and numbers.

#include <cstdint>
#include <string>
#include <string_view>

#include "kavo-proto-nwrfc/nwrfc.h"

namespace {

constexpr std::string_view kVersionNumbers = "0.0.1";
constexpr char16_t kVersionText[] = u"kavo-proto 0.0.1";

// The dot-separated component at `index` as a decimal number; 0 when it is missing or is not a
// plain decimal number that fits.
uint32_t VersionComponent(size_t index) {
  std::string_view rest = kVersionNumbers;
  for (size_t i = 0; i < index; ++i) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return 0;
    rest.remove_prefix(dot + 1);
  }
  std::string_view component = rest.substr(0, rest.find('.'));
  if (component.empty()) return 0;
  uint64_t value = 0;
  for (char c : component) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// Each output that is given receives its own component, so a caller that asks only for the patch
// level gets the patch level (not the first component).
const SAP_UC* RfcGetVersion(uint32_t* majorVersion, uint32_t* minorVersion, uint32_t* patchLevel) {
  static const std::u16string* version_text = new std::u16string(kVersionText);
  uint32_t* outputs[] = {majorVersion, minorVersion, patchLevel};
  for (size_t i = 0; i < 3; ++i) {
    if (outputs[i] != nullptr) *outputs[i] = VersionComponent(i);
  }
  return version_text->c_str();
}
