// The asXML ingest end to end on arbitrary documents: Store::IngestPayload into an in-memory
// table, the rows converted to its columns (text, integer, date, bytes). The first input byte
// chooses the mode, the keys, the operation column and whether the document is sent as a KAVZ
// frame; the rest is the document. The ingest either fails and leaves the table as it was, or
// reports the rows it read, of which the table holds at most as many (all of them when it
// neither merges nor filters by the operation column). Nothing a document holds reaches any other
// table.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/store/compress.h"
#include "store/store.h"

namespace {

kavo_nox::Store& TestStore() {
  static kavo_nox::Store* store = [] {
    auto* made = new kavo_nox::Store("", "");
    made->Query(
        "CREATE TABLE t (a VARCHAR, b INTEGER, c DATE, d BLOB, op VARCHAR);"
        "CREATE TABLE kept (x INTEGER); INSERT INTO kept VALUES (1)",
        0);
    return made;
  }();
  return *store;
}

// The rows of t, and whether kept still holds its one row.
std::pair<int64_t, bool> Counts() {
  const std::vector<std::string> rows =
      TestStore()
          .Query("SELECT (SELECT count(*) FROM t) AS n, (SELECT count(*) = 1 FROM kept) AS k", 0)
          .rows;
  if (rows.size() != 1) __builtin_trap();
  const std::string& row = rows[0];  // {"n":N,"k":B}
  return {std::stoll(row.substr(5)), row.find("\"k\":true") != std::string::npos};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kavo_nox::Store& store = TestStore();
  const int mode = data[0] % 3;
  const std::vector<std::string> keys =
      data[0] & 4 ? std::vector<std::string>{"A"} : std::vector<std::string>{};
  const std::string op = data[0] & 8 ? "OP" : "";
  const std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string payload = data[0] & 16 ? kavo_fuzz::Compress(document, false) : document;
  int64_t read = -1;
  try {
    read = store.IngestPayload("t", payload, mode, keys, "", "", "", op);
  } catch (const std::exception&) {
  }
  const auto [stored, kept] = Counts();
  if (read < 0 ? stored != 0 : stored > read) __builtin_trap();
  const bool merges = mode != 0 && !keys.empty();
  const bool filters = mode == 2 && !op.empty();
  if (read >= 0 && !merges && !filters && stored != read) __builtin_trap();
  if (!kept) __builtin_trap();
  if (stored > 0) store.Query("DELETE FROM t", 0);
  return 0;
}
