// The parameter tables of the caller's guide (docs/calling-from-abap.md) against the function
// catalogue the server installs, so that what the guide tells ABAP developers cannot drift from
// what the server declares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "handler_test_support.h"
#include "kavo-proto-nwrfc/function_desc.h"

namespace kavo_nox {
namespace {

using testing_support::HandlerTest;

constexpr char kModuleHeading[] = "### ";
constexpr char kTableHeader[] = "| Parameter | Direction | ABAP type | Meaning |";

const char* const kModules[] = {
    "STFC_CONNECTION",         "Z_DUCKDB_QUERY",    "Z_DUCKDB_INGEST",
    "Z_DUCKDB_SNAPSHOT_MERGE", "Z_DUCKDB_OPEN",     "Z_DUCKDB_FETCH",
    "Z_DUCKDB_CLOSE",          "Z_DUCKDB_CDC_PLAN", "Z_DUCKDB_CDC_APPLY"};

// A parameter as both sides state it: "<name> <import|export> <ABAP type>", the type as the
// guide writes it (STRING, XSTRING, CHAR 255).
using Parameters = std::vector<std::string>;

// The guide's text; empty when it cannot be read.
std::string ReadGuide() {
  std::ifstream file(KAVO_CALLING_GUIDE);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The cells of a table row, trimmed, with the back quotes of code spans removed.
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::istringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) {
    std::string plain;
    for (char c : cell) {
      if (c != '`') plain += c;
    }
    cells.push_back(Trim(plain));
  }
  return cells;
}

// The module a heading introduces: a level-3 heading whose first word (before a colon or a
// blank) is a module name of upper-case letters, digits and underscores, or empty.
std::string ModuleOfHeading(const std::string& line) {
  if (line.rfind(kModuleHeading, 0) != 0) return std::string();
  const std::string rest = line.substr(sizeof kModuleHeading - 1);
  const std::string word = rest.substr(0, rest.find_first_of(": "));
  if (word.find('_') == std::string::npos) return std::string();
  for (char c : word) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::string();
  }
  return word;
}

struct GuideTables {
  std::map<std::string, Parameters> by_module;
  std::vector<std::string> headings;  // every module heading, in order, repeats included
  std::vector<std::string> bad_rows;  // table rows that are not four cells
};

// Under each module heading, the rows of the first parameter table that follows it.
GuideTables ReadTables(const std::string& guide) {
  GuideTables tables;
  std::istringstream in(guide);
  std::string line;
  std::string module;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (const std::string heading = ModuleOfHeading(line); !heading.empty()) {
      module = heading;
      tables.headings.push_back(module);
      tables.by_module[module];
      in_table = false;
      continue;
    }
    if (line.rfind("#", 0) == 0) module.clear();
    if (module.empty()) continue;
    if (line == kTableHeader) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.rfind("|", 0) != 0) {
      module.clear();  // the table has ended; a second one under the heading is not read
      in_table = false;
      continue;
    }
    if (line.rfind("|---", 0) == 0) continue;
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() != 4) {
      tables.bad_rows.push_back(line);
      continue;
    }
    tables.by_module[module].push_back(cells[0] + " " + cells[1] + " " + cells[2]);
  }
  return tables;
}

std::string TypeText(const kavo_proto::ParameterRecord& parameter) {
  if (parameter.type == kavo_proto::AbapType::String) return "STRING";
  if (parameter.type == kavo_proto::AbapType::XString) return "XSTRING";
  // The length is in bytes of UTF-16, two to a character.
  if (parameter.type == kavo_proto::AbapType::Char) {
    return "CHAR " + std::to_string(parameter.length / 2);
  }
  return "a type the guide has no word for";
}

std::string DirectionText(kavo_proto::ParameterDirection direction) {
  switch (direction) {
    case kavo_proto::ParameterDirection::Import:
      return "import";
    case kavo_proto::ParameterDirection::Export:
      return "export";
    default:
      return "a direction the guide has no word for";
  }
}

Parameters CatalogueParameters(const std::string& module) {
  Parameters parameters;
  const auto installed = kavo_proto::LookupInstalledFunction(module);
  if (!installed) return parameters;
  for (const kavo_proto::ParameterRecord& p : installed->description->parameters) {
    parameters.push_back(p.name + " " + DirectionText(p.direction) + " " + TypeText(p));
  }
  return parameters;
}

class CallingGuide : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    const std::string guide = ReadGuide();
    ASSERT_FALSE(guide.empty()) << "cannot read " << KAVO_CALLING_GUIDE;
    tables_ = ReadTables(guide);
  }

  GuideTables tables_;
};

TEST_F(CallingGuide, DocumentsEveryModuleOfTheCatalogueOnceAndNoOther) {
  EXPECT_THAT(tables_.headings, ::testing::UnorderedElementsAreArray(kModules));
  for (const std::string& module : tables_.headings) {
    EXPECT_TRUE(kavo_proto::LookupInstalledFunction(module).has_value())
        << module << " is documented but not installed";
  }
}

TEST_F(CallingGuide, ParameterTablesListTheCatalogueNamesDirectionsAndTypesInItsOrder) {
  EXPECT_THAT(tables_.bad_rows, ::testing::IsEmpty());
  for (const char* module : kModules) {
    SCOPED_TRACE(module);
    const Parameters catalogue = CatalogueParameters(module);
    ASSERT_FALSE(catalogue.empty());
    EXPECT_EQ(tables_.by_module[module], catalogue);
  }
}

TEST(CallingGuideReader, ReadsTheFirstTableUnderEachModuleHeadingOnly) {
  GuideTables tables = ReadTables(
      "## The modules\n"
      "### Z_ONE: a module\n"
      "text\n"
      "| Parameter | Direction | ABAP type | Meaning |\n"
      "|---|---|---|---|\n"
      "| `IV_A` | import | STRING | a |\n"
      "| `EV_B` | export | CHAR 255 | |\n"
      "\n"
      "| Parameter | Direction | ABAP type | Meaning |\n"
      "| `IV_LATER` | import | STRING | not the module's table |\n"
      "### Examples\n"
      "| Parameter | Direction | ABAP type | Meaning |\n"
      "| `IV_C` | import | STRING | under no module |\n"
      "### Z_TWO\n"
      "| Parameter | Direction | ABAP type | Meaning |\n"
      "| `IV_D` | import | XSTRING | x | extra |\n");
  EXPECT_THAT(tables.headings, ::testing::ElementsAre("Z_ONE", "Z_TWO"));
  EXPECT_THAT(tables.by_module["Z_ONE"],
              ::testing::ElementsAre("IV_A import STRING", "EV_B export CHAR 255"));
  EXPECT_THAT(tables.by_module["Z_TWO"], ::testing::IsEmpty());
  EXPECT_THAT(tables.bad_rows, ::testing::ElementsAre("| `IV_D` | import | XSTRING | x | extra |"));
}

}  // namespace
}  // namespace kavo_nox
