// A small RFC server for the end-to-end tests: installs a few test handlers through the function
// interface, registers at the gateway given on the command line, and serves until its standard
// input closes; then shuts the server down and destroys it.
//
//   kavo_proto_test_server <gwhost> <gwserv> <reg_count> [program_id] [options]
//
// Options, so that a test need not wait out the server's own time-outs or send a gigabyte:
//   --io-timeout-ms N          the read time-out while serving (default 5000)
//   --registration-wait-ms N   the wait for the gateway's answer to a registration (default 2000)
//   --max-call-bytes N         the connection parameter max_call_bytes (default: not given)
//
// Prints "launched" once the launch succeeded, or "launch failed: <message>" and exits 2;
// prints "stopped" after the shutdown and exits 0. Prints "server error: <message>" for each
// report of the server's error listener.
//
// Functions:
//   Z_TEST_ECHO       IV_CHAR CHAR(10), IV_STRING STRING, IV_XSTRING XSTRING in;
//                     EV_CHAR, EV_STRING, EV_XSTRING out (the imports echoed)
//   Z_TEST_SLOW       IV_MILLIS INT in; prints "slow call started", sleeps that long, then
//                     EV_DONE STRING "done" out
//   Z_TEST_GATHER     IV_COUNT INT in; waits (at most 20 s) until IV_COUNT calls of it have run
//                     at once in this process; EV_MET STRING "X" when they did, else empty
//   Z_TEST_EXCEPTION  raises the ABAP exception TEST_FAILED
//   Z_TEST_MESSAGE    answers the ABAP message ZK/W/042 with variables one, two, three, four
//   Z_TEST_THROW      throws a C++ exception
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto-nwrfc/server_handles.h"

namespace {

constexpr uint32_t kCharLength = 10;

std::u16string Units(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

template <size_t N>
void CopyUnits(SAP_UC (&field)[N], const std::u16string& text) {
  size_t count = std::min(text.size(), N - 1);
  for (size_t i = 0; i < count; ++i) field[i] = text[i];
  field[count] = 0;
}

RFC_PARAMETER_DESC Parameter(const std::string& name, RFCTYPE type, RFC_DIRECTION direction,
                             uint32_t length = 0) {
  RFC_PARAMETER_DESC parameter{};
  CopyUnits(parameter.name, Units(name));
  parameter.type = type;
  parameter.direction = direction;
  parameter.nucLength = length;
  parameter.ucLength = 2 * length;
  return parameter;
}

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test server set-up failed: %s\n", what);
    std::exit(3);
  }
}

void Install(const std::string& name, const std::vector<RFC_PARAMETER_DESC>& parameters,
             RFC_SERVER_FUNCTION handler) {
  RFC_ERROR_INFO error{};
  RFC_FUNCTION_DESC_HANDLE description = RfcCreateFunctionDesc(Units(name).c_str(), &error);
  Require(description != nullptr, "RfcCreateFunctionDesc");
  for (const RFC_PARAMETER_DESC& parameter : parameters) {
    Require(RfcAddParameter(description, &parameter, &error) == RFC_OK, "RfcAddParameter");
  }
  Require(RfcInstallServerFunction(nullptr, description, handler, &error) == RFC_OK,
          "RfcInstallServerFunction");
}

// Reads a text field whole.
std::u16string GetText(RFC_FUNCTION_HANDLE function, const char16_t* name) {
  uint32_t length = 0;
  if (RfcGetStringLength(function, name, &length, nullptr) != RFC_OK) return {};
  std::u16string text(length + 1, u'\0');
  uint32_t written = 0;
  if (RfcGetString(function, name, text.data(), length + 1, &written, nullptr) != RFC_OK) return {};
  text.resize(written);
  return text;
}

std::vector<SAP_RAW> GetBytes(RFC_FUNCTION_HANDLE function, const char16_t* name) {
  uint32_t length = 0;
  if (RfcGetStringLength(function, name, &length, nullptr) != RFC_OK) return {};
  std::vector<SAP_RAW> bytes(length);
  uint32_t written = 0;
  if (RfcGetXString(function, name, bytes.data(), length, &written, nullptr) != RFC_OK) return {};
  bytes.resize(written);
  return bytes;
}

RFC_RC Echo(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* error) {
  std::u16string chars = GetText(function, u"IV_CHAR");
  std::u16string text = GetText(function, u"IV_STRING");
  std::vector<SAP_RAW> bytes = GetBytes(function, u"IV_XSTRING");
  if (RfcSetChars(function, u"EV_CHAR", chars.data(), static_cast<uint32_t>(chars.size()), error) !=
          RFC_OK ||
      RfcSetString(function, u"EV_STRING", text.data(), static_cast<uint32_t>(text.size()),
                   error) != RFC_OK ||
      RfcSetXString(function, u"EV_XSTRING", bytes.data(), static_cast<uint32_t>(bytes.size()),
                    error) != RFC_OK) {
    return RFC_EXTERNAL_FAILURE;
  }
  return RFC_OK;
}

RFC_RC Slow(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* error) {
  const std::u16string millis = GetText(function, u"IV_MILLIS");
  std::printf("slow call started\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::atoi(std::string(millis.begin(), millis.end()).c_str())));
  const std::u16string done = u"done";
  return RfcSetString(function, u"EV_DONE", done.data(), static_cast<uint32_t>(done.size()), error);
}

RFC_RC Gather(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE function, RFC_ERROR_INFO* error) {
  static std::mutex mutex;
  static std::condition_variable arrived;
  static int running = 0;
  static int peak = 0;  // the most calls that ran at once
  const std::u16string count_text = GetText(function, u"IV_COUNT");
  const int wanted = std::atoi(std::string(count_text.begin(), count_text.end()).c_str());
  bool met = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    peak = std::max(peak, ++running);
    arrived.notify_all();
    met = arrived.wait_for(lock, std::chrono::seconds(20), [&] { return peak >= wanted; });
    --running;
  }
  const std::u16string answer = met ? u"X" : u"";
  return RfcSetString(function, u"EV_MET", answer.data(), static_cast<uint32_t>(answer.size()),
                      error);
}

RFC_RC RaiseException(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* error) {
  CopyUnits(error->key, u"TEST_FAILED");
  return RFC_ABAP_EXCEPTION;
}

RFC_RC AnswerMessage(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO* error) {
  CopyUnits(error->abapMsgClass, u"ZK");
  CopyUnits(error->abapMsgType, u"W");
  CopyUnits(error->abapMsgNumber, u"042");
  CopyUnits(error->abapMsgV1, u"one");
  CopyUnits(error->abapMsgV2, u"two");
  CopyUnits(error->abapMsgV3, u"three");
  CopyUnits(error->abapMsgV4, u"four");
  return RFC_ABAP_MESSAGE;
}

RFC_RC Throw(RFC_CONNECTION_HANDLE, RFC_FUNCTION_HANDLE, RFC_ERROR_INFO*) {
  throw std::runtime_error("the test handler threw");
}

void InstallTestFunctions() {
  Install("Z_TEST_ECHO",
          {Parameter("IV_CHAR", RFCTYPE_CHAR, RFC_IMPORT, kCharLength),
           Parameter("IV_STRING", RFCTYPE_STRING, RFC_IMPORT),
           Parameter("IV_XSTRING", RFCTYPE_XSTRING, RFC_IMPORT),
           Parameter("EV_CHAR", RFCTYPE_CHAR, RFC_EXPORT, kCharLength),
           Parameter("EV_STRING", RFCTYPE_STRING, RFC_EXPORT),
           Parameter("EV_XSTRING", RFCTYPE_XSTRING, RFC_EXPORT)},
          Echo);
  Install("Z_TEST_SLOW",
          {Parameter("IV_MILLIS", RFCTYPE_INT, RFC_IMPORT, 4),
           Parameter("EV_DONE", RFCTYPE_STRING, RFC_EXPORT)},
          Slow);
  Install("Z_TEST_GATHER",
          {Parameter("IV_COUNT", RFCTYPE_INT, RFC_IMPORT, 4),
           Parameter("EV_MET", RFCTYPE_STRING, RFC_EXPORT)},
          Gather);
  Install("Z_TEST_EXCEPTION", {}, RaiseException);
  Install("Z_TEST_MESSAGE", {}, AnswerMessage);
  Install("Z_TEST_THROW", {}, Throw);
}

std::string Utf8(const SAP_UC* text) {
  std::string out;
  for (; *text != 0; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

void PrintServerError(RFC_SERVER_HANDLE, RFC_ERROR_INFO* error) {
  std::printf("server error: %s\n", Utf8(error->message).c_str());
  std::fflush(stdout);
}

struct Options {
  std::vector<std::string> positional;
  int io_timeout_ms = 0;         // 0: the server's own
  int registration_wait_ms = 0;  // 0: the server's own
  std::string max_call_bytes;    // empty: not given
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--io-timeout-ms" && has_value) {
      options.io_timeout_ms = std::atoi(argv[++i]);
    } else if (arg == "--registration-wait-ms" && has_value) {
      options.registration_wait_ms = std::atoi(argv[++i]);
    } else if (arg == "--max-call-bytes" && has_value) {
      options.max_call_bytes = argv[++i];
    } else {
      options.positional.push_back(arg);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.positional.size() < 3) {
    std::fprintf(stderr, "usage: %s <gwhost> <gwserv> <reg_count> [program_id] [options]\n",
                 argv[0]);
    return 64;
  }
  InstallTestFunctions();
  const std::u16string host = Units(options.positional[0]);
  const std::u16string service = Units(options.positional[1]);
  const std::u16string count = Units(options.positional[2]);
  const std::u16string program =
      Units(options.positional.size() > 3 ? options.positional[3] : "KAVO_TEST");
  const std::u16string max_call_bytes = Units(options.max_call_bytes);
  std::vector<RFC_CONNECTION_PARAMETER> parameters = {{u"program_id", program.c_str()},
                                                      {u"gwhost", host.c_str()},
                                                      {u"gwserv", service.c_str()},
                                                      {u"reg_count", count.c_str()}};
  if (!options.max_call_bytes.empty()) {
    parameters.push_back({u"max_call_bytes", max_call_bytes.c_str()});
  }
  RFC_ERROR_INFO error{};
  RFC_SERVER_HANDLE server =
      RfcCreateServer(parameters.data(), static_cast<uint32_t>(parameters.size()), &error);
  Require(server != nullptr, "RfcCreateServer");
  Require(RfcAddServerStateChangedListener(server, nullptr, &error) == RFC_OK,
          "RfcAddServerStateChangedListener");
  Require(RfcAddServerErrorListener(server, &PrintServerError, &error) == RFC_OK,
          "RfcAddServerErrorListener");
  Require(kavo_proto::ConfigureServer(server,
                                      [&](kavo_proto::ServerConfig& config) {
                                        if (options.io_timeout_ms > 0) {
                                          config.io_timeout =
                                              std::chrono::milliseconds(options.io_timeout_ms);
                                        }
                                        if (options.registration_wait_ms > 0) {
                                          config.registration_wait = std::chrono::milliseconds(
                                              options.registration_wait_ms);
                                        }
                                      }),
          "ConfigureServer");
  if (RfcLaunchServer(server, &error) != RFC_OK) {
    std::printf("launch failed: %s\n", Utf8(error.message).c_str());
    std::fflush(stdout);
    RfcDestroyServer(server, nullptr);
    return 2;
  }
  std::printf("launched\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  RfcShutdownServer(server, 0, &error);
  RfcDestroyServer(server, &error);
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
