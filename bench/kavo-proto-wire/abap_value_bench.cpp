// Throughput of the value codec on a 10 MB value: STRING and XSTRING decode (import bytes to a
// value) and encode (value to the bytes of a reply field), CHAR decode (ISO-8859-1 to UTF-8) and
// encode (UTF-8 to UTF-16LE). Two baselines run in the same process: a plain memcpy of the same
// 10 MB into a buffer in use, and a copy into a newly allocated buffer (page faults included, as
// every decoded or encoded value pays them). A summary after the table gives each case's MB/s,
// its target and its speed relative to both.
//
// Targets: STRING and XSTRING at least 1 GB/s both ways, CHAR at least 300 MB/s.

#include <benchmark/benchmark.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace {

using kavo_proto::AbapType;
using kavo_proto::RfcValue;

constexpr size_t kValueBytes = 10 * 1000 * 1000;
constexpr double kMegabyte = 1e6;

// Mostly ASCII text with a two-byte character in every line, as typical JSON rows are.
std::string SampleUtf8() {
  std::string text;
  text.reserve(kValueBytes);
  const std::string line = "{\"id\":12345,\"name\":\"M\xC3\xBCller GmbH\",\"city\":\"Berlin\"}\n";
  while (text.size() + line.size() <= kValueBytes) text += line;
  text.append(kValueBytes - text.size(), 'x');
  return text;
}

// ISO-8859-1 text with one high byte in every line.
std::string SampleLatin1() {
  std::string text;
  text.reserve(kValueBytes);
  const std::string line = "M\xFCller GmbH, Hauptstrasse 12, 10115 Berlin          \n";
  while (text.size() + line.size() <= kValueBytes) text += line;
  text.append(kValueBytes - text.size(), ' ');
  return text;
}

std::string SampleBinary() {
  std::string bytes(kValueBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return bytes;
}

void Report(benchmark::State& state, double bytes) {
  state.counters["MB/s"] = benchmark::Counter(
      bytes * static_cast<double>(state.iterations()) / kMegabyte, benchmark::Counter::kIsRate);
}

// The baseline: a plain copy of the same number of bytes into a buffer of the same size.
void BM_Memcpy(benchmark::State& state) {
  const std::string source = SampleBinary();
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  Report(state, kValueBytes);
}

// The second baseline: a copy of the same bytes into a newly allocated buffer, the least work
// of any codec step that hands out a value of its own.
void BM_CopyToNewBuffer(benchmark::State& state) {
  const std::string source = SampleBinary();
  for (auto _ : state) {
    std::string copy(source);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  Report(state, kValueBytes);
}

void Decode(benchmark::State& state, const std::string& bytes, AbapType type) {
  for (auto _ : state) {
    auto decoded = kavo_proto::DecodeParameter(bytes, type);
    benchmark::DoNotOptimize(decoded);
  }
  Report(state, static_cast<double>(bytes.size()));
}

// Encoding as the reply does it: the wire value written into an RFC_PRO field.
void EncodeIntoField(benchmark::State& state, const RfcValue& value, AbapType type) {
  for (auto _ : state) {
    state.PauseTiming();
    RfcValue copy = value;
    state.ResumeTiming();
    const RfcValue wire = kavo_proto::ToWireExport(type, std::move(copy));
    kavo_proto::RfcProWriter writer;
    kavo_proto::PutExportValueField(writer, kavo_proto::kTagParameterValue, wire);
    auto message = kavo_proto::FinishRfcProMessage(std::move(writer));
    benchmark::DoNotOptimize(message);
  }
  Report(state, kValueBytes);
}

void BM_StringDecode(benchmark::State& state) { Decode(state, SampleUtf8(), AbapType::String); }
void BM_XStringDecode(benchmark::State& state) { Decode(state, SampleBinary(), AbapType::XString); }
void BM_CharDecode(benchmark::State& state) { Decode(state, SampleLatin1(), AbapType::Char); }

void BM_StringEncode(benchmark::State& state) {
  EncodeIntoField(state, RfcValue::Text{SampleUtf8()}, AbapType::String);
}
void BM_XStringEncode(benchmark::State& state) {
  EncodeIntoField(state, RfcValue::Bytes{SampleBinary()}, AbapType::XString);
}
void BM_CharEncode(benchmark::State& state) {
  EncodeIntoField(state, RfcValue::Text{SampleUtf8()}, AbapType::Char);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyToNewBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StringEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XStringDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XStringEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CharDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CharEncode)->Unit(benchmark::kMillisecond);

// Prints the usual table, then each case's throughput against the memcpy of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With --benchmark_repetitions, the median of the repetitions stands for the case.
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (run.error_occurred || (aggregate && run.aggregate_name != "median") ||
          (!aggregate && run.repetitions > 1)) {
        continue;
      }
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      results_.push_back({run.run_name.str(), kValueBytes / kMegabyte / seconds});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    double memcpy_rate = 0;
    double new_copy_rate = 0;
    for (const Result& r : results_) {
      if (r.name == "BM_Memcpy") memcpy_rate = r.megabytes_per_second;
      if (r.name == "BM_CopyToNewBuffer") new_copy_rate = r.megabytes_per_second;
    }
    auto ratio = [](double rate, double baseline) { return baseline > 0 ? rate / baseline : 0.0; };
    std::printf("\n%-20s %9s %9s %10s %12s\n", "case", "MB/s", "target", "vs memcpy",
                "vs new copy");
    for (const Result& r : results_) {
      const bool baseline = r.name == "BM_Memcpy" || r.name == "BM_CopyToNewBuffer";
      const double target = baseline                                   ? 0
                            : r.name.find("Char") != std::string::npos ? kCharTarget
                                                                       : kStringTarget;
      std::printf("%-20s %9.0f %9.0f %10.3f %12.3f%s\n", r.name.c_str(), r.megabytes_per_second,
                  target, ratio(r.megabytes_per_second, memcpy_rate),
                  ratio(r.megabytes_per_second, new_copy_rate),
                  r.megabytes_per_second < target ? "  below target" : "");
    }
  }

 private:
  static constexpr double kStringTarget = 1000;  // MB/s, STRING and XSTRING
  static constexpr double kCharTarget = 300;     // MB/s, CHAR

  struct Result {
    std::string name;
    double megabytes_per_second;
  };
  std::vector<Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Keep freed heap memory mapped, as a long-running server's heap mostly is: without this, glibc
  // hands the 10-20 MB buffers back to the kernel after every iteration and the figures measure
  // page faults instead of the codec. The baselines run under the same setting.
  constexpr int kKeepHeapBytes = 1 << 30;
  constexpr int kHeapAllocationLimit = 256 << 20;
  mallopt(M_TRIM_THRESHOLD, kKeepHeapBytes);
  mallopt(M_MMAP_THRESHOLD, kHeapAllocationLimit);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
