// Peak memory of the asXML ingest under hostile or huge payloads: each case runs
// Store::IngestPayload in a child process of its own and prints the growth of its peak resident
// memory during the call against the size of its input, with the target beside it:
//   - a chunk that declares 2^31 - 1 bytes after ~600 KB of namespace records (gzip, and plain);
//   - 4 GiB of zeros behind a KAVZ frame (a zip bomb that is no document);
//   - a row held open over 1 GiB and over 4 GiB of stray bytes;
//   - one value of 1 MiB chunks totalling 1 GiB (legitimate: it must load, at no more than
//     twice its length), and one totalling 4 GiB, past DuckDB's string limit (refused before its
//     chunks are joined).
// The payloads are built from deflate pieces that are repeated, so that building them takes
// no time worth counting. Run: build/release/bench/store/bench_store_ingest_memory_bench [part
// of a case's name]
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/support/load_average.h"
#include "store/store.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = 1 << 30;

// A piece of the document and how often it stands there in a row.
struct Piece {
  std::string bytes;
  uint64_t copies = 1;
};

struct Payload {
  std::string bytes;      // as sent
  uint64_t document = 0;  // bytes of the document inside
};

// A raw deflate stream of the pieces. Every piece is compressed once, closed with a full flush
// (which makes it independent of what came before) and repeated.
std::string DeflatePieces(const std::vector<Piece>& pieces, int window_bits) {
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  auto compress = [&](const std::string& input, int flush) {
    std::string piece(deflateBound(&stream, input.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_out = static_cast<uInt>(piece.size());
    deflate(&stream, flush);
    piece.resize(piece.size() - stream.avail_out);
    return piece;
  };
  for (const Piece& piece : pieces) {
    const std::string compressed = compress(piece.bytes, Z_FULL_FLUSH);
    for (uint64_t i = 0; i < piece.copies; ++i) out += compressed;
  }
  out += compress("", Z_FINISH);
  deflateEnd(&stream);
  return out;
}

uint64_t DocumentBytes(const std::vector<Piece>& pieces) {
  uint64_t total = 0;
  for (const Piece& piece : pieces) total += piece.bytes.size() * piece.copies;
  return total;
}

Payload Kavz(const std::vector<Piece>& pieces) {
  return {"KAVZ" + DeflatePieces(pieces, -15), DocumentBytes(pieces)};
}

Payload Plain(const std::vector<Piece>& pieces) {
  Payload payload{"", DocumentBytes(pieces)};
  for (const Piece& piece : pieces) {
    for (uint64_t i = 0; i < piece.copies; ++i) payload.bytes += piece.bytes;
  }
  return payload;
}

// A gzip member around the plain document (small documents only).
Payload Gzip(const std::vector<Piece>& pieces) {
  const Payload plain = Plain(pieces);
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, plain.bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.bytes.data()));
  stream.avail_in = static_cast<uInt>(plain.bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return {out, plain.document};
}

// The length code of a text chunk.
std::string ChunkLength(uint64_t n) {
  std::string code;
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  int continuation = n < 0x800 ? 1 : n < 0x10000 ? 2 : n < 0x200000 ? 3 : n < 0x4000000 ? 4 : 5;
  static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  code += static_cast<char>(kLead[continuation] | (n >> (6 * continuation)));
  for (int i = continuation - 1; i >= 0; --i) {
    code += static_cast<char>(0x80 | ((n >> (6 * i)) & 0x3F));
  }
  return code;
}

// The document up to the open column A of the first row (elements at depths 1 to 5, A
// defined as name 9), and what closes it again.
const std::string kOpenColumn = std::string("BXML") +
                                "\x3C\x02\x01"
                                "\x3C\x02\x01"
                                "\x3C\x02\x01"
                                "\x3C\x02\x01"
                                "\x2B\x01"
                                "A\x3C\x09\x01";
const std::string kCloseColumn = "\x3E\x3E\x3E\x3E\x3E";

std::string Text(const std::string& text) { return "T" + ChunkLength(text.size()) + text; }

struct Case {
  std::string name;
  std::function<Payload()> payload;
  uint64_t target_growth;  // bytes
  uint64_t value_bytes;    // for a target relative to a value's length: that length, else 0
};

// /proc/self/status field in KiB.
long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

struct Outcome {
  uint64_t sent = 0;      // bytes of the payload
  uint64_t document = 0;  // bytes of the document inside
  long growth_kib = 0;
  double seconds = 0;
  char result[160] = {};
};

// In a child process: the ingest of the case's payload into a table with the column A.
Outcome RunCase(const Case& c) {
  Outcome outcome;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    const Payload payload = c.payload();
    outcome.sent = payload.bytes.size();
    outcome.document = payload.document;
    {
      kavo_nox::Store store("", "");
      store.Query("CREATE TABLE t (a VARCHAR)", 0);
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      const long before = StatusKib("VmRSS");
      const auto start = std::chrono::steady_clock::now();
      std::string result;
      try {
        result = "loaded " +
                 std::to_string(store.IngestPayload("t", payload.bytes, 0, {}, "", "", "", "")) +
                 " row(s)";
      } catch (const std::exception& e) {
        result = e.what();
      }
      outcome.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      outcome.growth_kib = StatusKib("VmHWM") - before;
      std::snprintf(outcome.result, sizeof outcome.result, "%s", result.c_str());
    }
    const bool sent = write(pipe_fds[1], &outcome, sizeof outcome) == sizeof outcome;
    _exit(sent ? 0 : 1);
  }
  close(pipe_fds[1]);
  if (read(pipe_fds[0], &outcome, sizeof outcome) != sizeof outcome) {
    outcome = Outcome();
    std::snprintf(outcome.result, sizeof outcome.result, "the child process failed");
  }
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return outcome;
}

std::string Size(double bytes) {
  char text[32];
  if (bytes >= kGiB) {
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / kGiB);
  } else if (bytes >= kMiB) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / kMiB);
  } else {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument runs only the cases whose name holds it.
  const std::string only = argc > 1 ? argv[1] : "";
  kavo_bench::PrintLoadAverage();
  const std::string declared = "T" + ChunkLength(0x7FFFFFFF);
  const std::string namespaces = "\x3A\x02\x03";
  const std::string mib_chunk = Text(std::string(kMiB, 'x'));
  // Repeated pieces of 16 MiB compress to about a thousandth of their size.
  const std::string zeros(16 * kMiB, '\0');
  std::string mib_chunks;
  for (int i = 0; i < 16; ++i) mib_chunks += mib_chunk;
  const std::vector<Case> cases = {
      {"chunk declaring 2^31-1 bytes, gzip",
       [&] {
         return Gzip({{kOpenColumn}, {namespaces, 200000}, {declared}});
       },
       64 * kMiB, 0},
      {"chunk declaring 2^31-1 bytes, plain",
       [&] {
         return Plain({{kOpenColumn}, {namespaces, 200000}, {declared}});
       },
       64 * kMiB, 0},
      {"4 GiB of zeros (zip bomb)",
       [&] {
         return Kavz({{zeros, 256}});
       },
       64 * kMiB, 0},
      {"row open over 1 GiB of stray bytes",
       [&] {
         return Kavz({{kOpenColumn + Text("v") + ">"}, {zeros, 64}, {kCloseColumn.substr(1)}});
       },
       64 * kMiB, 0},
      {"row open over 4 GiB of stray bytes",
       [&] {
         return Kavz({{kOpenColumn + Text("v") + ">"}, {zeros, 256}, {kCloseColumn.substr(1)}});
       },
       64 * kMiB, 0},
      {"value of 1 MiB chunks, 1 GiB in all",
       [&] {
         return Kavz({{kOpenColumn}, {mib_chunks, 64}, {kCloseColumn}});
       },
       2 * kGiB, kGiB},
      {"value of 1 MiB chunks, 4 GiB in all",
       [&] {
         return Kavz({{kOpenColumn}, {mib_chunks, 256}, {kCloseColumn}});
       },
       64 * kMiB, 0},
  };
  std::printf("%-38s %10s %10s %12s %8s  %-22s %s\n", "payload", "sent", "document", "peak growth",
              "seconds", "target", "result");
  for (const Case& c : cases) {
    if (c.name.find(only) == std::string::npos) continue;
    const Outcome outcome = RunCase(c);
    const double growth = static_cast<double>(outcome.growth_kib) * 1024;
    char target[64];
    if (c.value_bytes > 0) {
      std::snprintf(target, sizeof target, "%.2fx the value, <= %.1fx",
                    growth / static_cast<double>(c.value_bytes),
                    static_cast<double>(c.target_growth) / static_cast<double>(c.value_bytes));
    } else {
      std::snprintf(target, sizeof target, "<= %s",
                    Size(static_cast<double>(c.target_growth)).c_str());
    }
    std::printf("%-38s %10s %10s %12s %8.2f  %-22s %s: %s\n", c.name.c_str(),
                Size(static_cast<double>(outcome.sent)).c_str(),
                Size(static_cast<double>(outcome.document)).c_str(), Size(growth).c_str(),
                outcome.seconds, target,
                growth <= static_cast<double>(c.target_growth) ? "met" : "NOT met", outcome.result);
    std::fflush(stdout);
  }
  return 0;
}
