// A binary asXML document of rows, as an ingest payload or a cursor page carries them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/asxml_writer.h"

namespace kavo_nox {

// The document of rows under column names; a missing value is written as an element without
// text.
inline std::string SxmlPayload(const std::vector<std::string>& names,
                               const std::vector<std::vector<std::optional<std::string>>>& rows) {
  SxmlWriter writer{std::vector<std::string>(names)};
  for (const auto& row : rows) {
    writer.BeginRow();
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (row[j]) {
        writer.WriteColumn(j, row[j]->data(), row[j]->size());
      } else {
        writer.WriteColumn(j, nullptr, 0);
      }
    }
    writer.EndRow();
  }
  return writer.Finish();
}

}  // namespace kavo_nox
