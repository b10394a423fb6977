// Makes a local extension repository out of a loadable extension built here:
//   extension_repository <library> <repository> <name>
// writes <repository>/<DuckDB version>/<platform>/<name>.duckdb_extension, the library followed
// by the metadata footer DuckDB reads before it installs or loads an extension. Version and
// platform are asked from the linked DuckDB, which checks both against its own.
//
// The footer is the last 512 bytes of the file: eight fields of 32 bytes, zero-padded and stored
// last field first, then 256 bytes of signature. Read back in reverse, the fields are the magic
// value "4", the platform, the DuckDB version, the extension's version and the ABI ("CPP": the
// entry point is <name>_duckdb_cpp_init and the DuckDB version must match exactly); three are
// unused. The signature stays zero: such an extension installs and loads only in a database
// opened with allow_unsigned_extensions.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "duckdb.hpp"

namespace {

constexpr size_t kFieldBytes = 32;
constexpr size_t kSignatureBytes = 256;
constexpr char kExtensionVersion[] = "v0.0.1";

std::string Field(const std::string& text) {
  std::string field = text.substr(0, kFieldBytes);
  field.resize(kFieldBytes, '\0');
  return field;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: extension_repository <library> <repository> <name>\n";
    return 2;
  }
  std::ifstream library(argv[1], std::ios::binary);
  if (!library.is_open()) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string bytes((std::istreambuf_iterator<char>(library)), std::istreambuf_iterator<char>());
  const std::vector<std::string> fields_last_first = {"",
                                                      "",
                                                      "",
                                                      "CPP",
                                                      kExtensionVersion,
                                                      duckdb::DuckDB::LibraryVersion(),
                                                      duckdb::DuckDB::Platform(),
                                                      "4"};
  for (const std::string& field : fields_last_first) bytes += Field(field);
  bytes.append(kSignatureBytes, '\0');

  const std::filesystem::path folder = std::filesystem::path(argv[2]) /
                                       duckdb::DuckDB::LibraryVersion() /
                                       duckdb::DuckDB::Platform();
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / (std::string(argv[3]) + ".duckdb_extension");
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::cerr << "cannot write " << target << "\n";
    return 1;
  }
  return 0;
}
