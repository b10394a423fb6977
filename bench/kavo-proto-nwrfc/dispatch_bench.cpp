// Calls per second of the in-process call path: parse an incoming call's RFC_PRO message and
// dispatch it to a handler that reads ten CHAR/STRING/XSTRING imports and writes ten exports
// through the function interface, as the bridge's handlers do. The baseline, run in the same
// process, is the parse alone; the ratio shows what the dispatch adds.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kavo-proto-nwrfc/dispatch.h"
#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace {

constexpr int kFields = 10;

// Cycles the three types by index modulo 3, so of the ten fields 0, 3, 6 and 9 are CHAR, 1, 4 and
// 7 are STRING, and 2, 5 and 8 are XSTRING.
RFCTYPE TypeOf(int i) {
  static constexpr RFCTYPE kTypes[] = {RFCTYPE_CHAR, RFCTYPE_STRING, RFCTYPE_XSTRING};
  return kTypes[i % 3];
}
// The suffix is one character, u'0' + i, so names are digits only for i from 0 to 9; kFields above
// 10 would give non-digit names.
std::u16string ImportName(int i) { return u"IV_F" + std::u16string(1, u'0' + i); }
std::u16string ExportName(int i) { return u"EV_F" + std::u16string(1, u'0' + i); }

// Reads a text the way the bridge does (length, SAP_UC, UTF-8) and writes it back converted.
RFC_RC EchoTen(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE handle, RFC_ERROR_INFO* info) {
  std::u16string units;
  std::string utf8;
  std::string bytes;
  for (int i = 0; i < kFields; ++i) {
    std::u16string in = ImportName(i);
    std::u16string out = ExportName(i);
    // The length is read first so that each buffer below can be sized before the value is copied
    // out.
    uint32_t length = 0;
    if (RfcGetStringLength(handle, in.c_str(), &length, info) != RFC_OK)
      return RFC_EXTERNAL_FAILURE;
    // XSTRING values are copied byte for byte, with no text conversion.
    if (TypeOf(i) == RFCTYPE_XSTRING) {
      bytes.resize(length);
      RfcGetXString(handle, in.c_str(), reinterpret_cast<SAP_RAW*>(bytes.data()), length, &length,
                    info);
      RfcSetXString(handle, out.c_str(), reinterpret_cast<const SAP_RAW*>(bytes.data()), length,
                    info);
      continue;
    }
    // One extra unit leaves room for the terminator RfcGetString may write.
    units.resize(length + 1);
    RfcGetString(handle, in.c_str(), units.data(), length + 1, &length, info);
    // A UTF-16 unit needs at most three UTF-8 bytes, so 40 units get 121 bytes.
    uint32_t capacity = length * 3 + 1;
    uint32_t utf8_length = 0;
    utf8.resize(capacity);
    RfcSAPUCToUTF8(units.data(), length, reinterpret_cast<RFC_BYTE*>(utf8.data()), &capacity,
                   &utf8_length, info);
    // The number of UTF-16 units never exceeds the number of UTF-8 bytes, so utf8_length + 1 units
    // are enough.
    uint32_t room = utf8_length + 1;
    units.resize(room);
    RfcUTF8ToSAPUC(reinterpret_cast<const RFC_BYTE*>(utf8.data()), utf8_length, units.data(), &room,
                   &length, info);
    RfcSetString(handle, out.c_str(), units.data(), length, info);
  }
  return RFC_OK;
}

void InstallEchoTen() {
  // The static initializer runs the lambda once, so later benchmark runs and repetitions do not
  // install Z_BENCH_TEN again.
  static const bool installed = [] {
    RFC_FUNCTION_DESC_HANDLE desc = RfcCreateFunctionDesc(u"Z_BENCH_TEN", nullptr);
    for (int i = 0; i < kFields; ++i) {
      for (bool is_import : {true, false}) {
        RFC_PARAMETER_DESC param{};
        std::u16string name = is_import ? ImportName(i) : ExportName(i);
        // Copies at most 30 code units into the name; the names here have five.
        name.copy(param.name, 30);
        param.type = TypeOf(i);
        param.direction = is_import ? RFC_IMPORT : RFC_EXPORT;
        param.nucLength = 40;
        RfcAddParameter(desc, &param, nullptr);
      }
    }
    return RfcInstallServerFunction(nullptr, desc, EchoTen, nullptr) == RFC_OK;
  }();
  // Aborting here stops the program, since no dispatch figure would be valid without the handler.
  if (!installed) std::abort();
}

std::string CallMessage(size_t string_bytes) {
  kavo_proto::RfcProWriter writer;
  kavo_proto::PutRfcProField(writer, kavo_proto::kTagFunctionName, "Z_BENCH_TEN");
  for (int i = 0; i < kFields; ++i) {
    std::string name = "IV_F" + std::to_string(i);
    std::string value;
    switch (TypeOf(i)) {
      case RFCTYPE_CHAR:
        value = "CHAR VALUE \xC4\xD6\xDC with blanks                    ";  // ISO-8859-1, padded
        break;
      case RFCTYPE_STRING:
        // The value is string_bytes of 'x' plus a two-byte sequence, so the argument 100 yields
        // 102 bytes.
        value.assign(string_bytes, 'x');
        value += "\xC3\xA9";
        break;
      default:
        // b * 7 is cut to a char, so b = 40 gives 280, which wraps to 24.
        for (int b = 0; b < 64; ++b) value.push_back(static_cast<char>(b * 7));
    }
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterName, name);
    kavo_proto::PutRfcProField(writer, kavo_proto::kTagParameterValue, value);
  }
  // std::get throws if the writer returned its other alternative instead of the message.
  return std::get<std::string>(kavo_proto::FinishRfcProMessage(std::move(writer)));
}

// Each std::get throws when opening or reading the message did not succeed, so a broken message
// ends the run instead of being timed.
kavo_proto::InboundCall Parse(const std::string& message) {
  auto opened = kavo_proto::RfcProReader::Open(message);
  auto fields = kavo_proto::ReadRfcProFields(std::get<kavo_proto::RfcProReader>(opened));
  return kavo_proto::ParseInboundCall(std::get<std::vector<kavo_proto::RfcProField>>(fields));
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string message = CallMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Parse(message));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void BM_ParseAndDispatch(benchmark::State& state) {
  InstallEchoTen();
  const std::string message = CallMessage(static_cast<size_t>(state.range(0)));
  {
    // One untimed dispatch confirms the handler answered; a failed run is skipped, and the
    // reporter then records no time for it.
    kavo_proto::CallOutcome check = kavo_proto::DispatchServerCall(Parse(message));
    const auto* exports = check.If<kavo_proto::CallOutcome::Exports>();
    if (exports == nullptr || exports->values.size() != kFields) {
      state.SkipWithError("the echo handler did not answer with ten exports");
      return;
    }
  }
  // The loop includes the parse, so subtracting BM_ParseOnly leaves what the dispatch adds.
  for (auto _ : state) benchmark::DoNotOptimize(kavo_proto::DispatchServerCall(Parse(message)));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

// STRING values of 100 bytes (the ten-parameter call) and of 1 MiB (bulk text through the
// accessors and conversions).
BENCHMARK(BM_ParseOnly)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_ParseAndDispatch)->Arg(100)->Arg(1 << 20);

// Prints the usual table, then the cost of dispatch relative to the parse alone.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only per-iteration runs without errors are kept, keyed by names such as "BM_ParseOnly/100"; a
  // later repetition overwrites an earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        seconds_per_call_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    // 1048576 is 1 << 20, as it appears in the run names; a pair lacking either run is skipped.
    for (const char* arg : {"100", "1048576"}) {
      auto parse = seconds_per_call_.find(std::string("BM_ParseOnly/") + arg);
      auto dispatch = seconds_per_call_.find(std::string("BM_ParseAndDispatch/") + arg);
      if (parse == seconds_per_call_.end() || dispatch == seconds_per_call_.end()) continue;
      // For example, 3.0 against 1.0 per call prints 3.00x.
      std::printf("STRING %s bytes: parse+dispatch takes %.2fx the time of the parse alone\n", arg,
                  dispatch->second / parse->second);
    }
  }

 private:
  // Both benchmarks use the default time unit, so the ratio of their stored times has no unit.
  std::map<std::string, double> seconds_per_call_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Runs after all benchmarks have been reported, so every kept time is available.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
