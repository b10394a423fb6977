// Receiving a call and encoding its answer on one connection whose other end the test plays
// through a socket pair.
#include "kavo-proto/serve_requests.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kavo-proto/reply_buffer.h"

namespace kavo_proto {
namespace {

using namespace std::string_literals;

// These eight characters fill header bytes 40 to 47. The records of a call must repeat the
// conversation its announcement opened.
const std::string kConversation = "10000001";

// The header holds the function in byte 1, the conversation in bytes 40 to 47, a big-endian
// payload length in bytes 56 to 59 and the last flag in byte 63. `declared` lets a record claim a
// length other than what it carries: a 10-byte payload declared as 11 writes 0x0000000B.
std::string Record(uint8_t function, std::string_view payload, bool last,
                   std::string_view conversation = kConversation, int64_t declared = -1) {
  std::string record(kRecordHeaderSize, '\0');
  record[1] = static_cast<char>(function);
  record.replace(40, 8, conversation);
  // A negative `declared` means the real payload size is used.
  const auto n = static_cast<uint32_t>(declared < 0 ? payload.size() : declared);
  record.replace(56, 4,
                 {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)});
  record[63] = last ? '\x01' : '\0';
  return record + std::string(payload);
}

// A call begins with a header-only record that is not marked last.
std::string Announcement() { return Record(kFunctionCallAnnouncement, "", false); }

std::string Field(uint16_t tag, std::string_view value) {
  RfcProWriter writer;
  PutRfcProField(writer, tag, value);
  std::string stream = std::get<std::string>(FinishRfcProMessage(std::move(writer)));
  // FinishRfcProMessage ends the stream with a six-byte marker. Cutting it off lets fields be
  // concatenated, with kEndMarker added once at the end.
  return stream.substr(0, stream.size() - 6);  // without the end marker
}

const std::string kEndMarker = "\xFF\xFF\x00\x00\xFF\xFF"s;
// This call is to function Z_F with one import, IV, whose value is "value".
const std::string kCallStream = Field(kTagFunctionName, "Z_F") + Field(kTagParameterName, "IV") +
                                Field(kTagParameterValue, "value") + kEndMarker;

// A connection on one end of a socket pair; the test writes and reads the other end.
class ServeRequestsTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { ClosePeer(); }

  // A fresh pair: a new connection and a new peer end.
  void Reset() {
    ClosePeer();
    connection_ = NiConnection();
    from_engine_ = NiReceiveBuffer();
    int ends[2];
    // The connection owns end 0 and the test keeps end 1 as its peer.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    connection_.socket = kavo_nox::platform::TcpSocket(ends[0]);
    connection_.program_id = "PROG";
    peer_ = ends[1];
    // As with the other platform calls here, a false result means success.
    ASSERT_FALSE(
        kavo_nox::platform::SetReadTimeout(connection_.socket, kavo_nox::platform::kReceiveSlice));
  }
  void ClosePeer() {
    // Closing the peer makes the connection's reads see end of stream.
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  void Send(const std::vector<std::string>& frames) {
    std::string bytes;
    // Every frame gets its length prefix, and all of them go out in one write, so the connection
    // may find several frames in a single read.
    for (const std::string& frame : frames) PutLengthPrefixed(bytes, frame);
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next frame the connection sent.
  std::string Receive() {
    NiTakeResult taken;
    // Bytes already read but not yet taken stay in from_engine_ for the next Receive. Only a
    // missing whole frame triggers another read.
    while ((taken = TakeNiFrame(from_engine_)).kind != NiTakeResult::Kind::kFrame) {
      char* into = from_engine_.ReserveForAppend(65536);
      ssize_t n = ::read(peer_, into, 65536);
      // An empty string means end of stream or a read error. The loops in SentFrames and
      // ReplyFields stop on it.
      if (n <= 0) return {};
      from_engine_.CommitAppend(static_cast<size_t>(n));
    }
    return std::string(taken.payload);
  }

  // The frames of one answer, read to its ready record on a second thread while `send` runs, so
  // that an answer larger than the socket's buffer can go out. `send` returns whether it sent.
  std::vector<std::string> SentFrames(const std::function<bool()>& send) {
    std::vector<std::string> frames;
    // The reader drains the peer while `send` writes. Without it, an answer larger than the socket
    // buffer would block the send with no one reading.
    std::thread reader([&] {
      for (std::string frame = Receive(); !frame.empty(); frame = Receive()) {
        frames.push_back(frame);
        // The ready record is the last of an answer, so reading stops there and later frames are
        // left unread.
        if (RecordFunction(frame) == kFunctionReady) break;
      }
    });
    // A failed send never produces a ready record. Shutting the peer down makes Receive return
    // empty, which ends the reader.
    if (!send()) ::shutdown(peer_, SHUT_RDWR);  // ends the reader
    reader.join();
    return frames;
  }

  bool NothingSent() {
    pollfd entry{peer_, POLLIN, 0};
    // A zero timeout checks that no bytes are waiting on the peer and that none are left
    // unconsumed in the receive buffer.
    return ::poll(&entry, 1, 0) == 0 && from_engine_.filled() == from_engine_.consumed();
  }

  // The fields of the reply stream of one answer, read to its ready record.
  std::vector<std::pair<uint16_t, std::string>> ReplyFields() {
    std::string stream;
    // The payloads of the data-out records, without their headers, concatenate into one reply
    // stream. A close record and then a ready record must follow.
    for (std::string frame = Receive(); RecordFunction(frame) == kFunctionDataOut;
         frame = Receive()) {
      stream += frame.substr(kRecordHeaderSize);
    }
    EXPECT_EQ(RecordFunction(Receive()), kFunctionClose);
    EXPECT_EQ(RecordFunction(Receive()), kFunctionReady);
    // Both calls return variants, so std::get throws if either reports an error, and the test
    // fails.
    auto reader = RfcProReader::Open(stream);
    auto fields = ReadRfcProFields(std::get<RfcProReader>(reader));
    std::vector<std::pair<uint16_t, std::string>> out;
    for (const RfcProField& field : std::get<std::vector<RfcProField>>(fields)) {
      out.emplace_back(field.tag, std::string(field.value));
    }
    return out;
  }

  NiConnection connection_;
  int peer_ = -1;
  NiReceiveBuffer from_engine_;
};

TEST_F(ServeRequestsTest, NamesWhatIsWrongWithTheRecordsOfACall) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string message;
  };
  // Record 0x03 is the first data record and 0x09 a continuation. Every case is checked on a fresh
  // socket pair, and each must fail before anything is sent back.
  const std::vector<Case> cases = {
      {"a short announcement",
       {Announcement().substr(0, 79)},
       "unexpected record during inbound call announcement: a 79-byte record"},
      {"a data record where the announcement was due",
       {Record(0x03, kCallStream, true)},
       "unexpected record during inbound call announcement: function 0x03"},
      {"a continuation as the first record",
       {Announcement(), Record(0x09, kCallStream, true)},
       "unexpected record during inbound request: function 0x09"},
      {"a one-byte first record",
       {Announcement(), "\x03"},
       "unexpected record during inbound request: function 0x00"},
      {"a short first record",
       {Announcement(), Record(0x03, "", true).substr(0, 79)},
       "unexpected record during inbound request: a 79-byte record"},
      {"another conversation",
       {Announcement(), Record(0x03, kCallStream, true,
                               "9999\xFF"
                               "999")},
       "unexpected record during inbound request: conversation 9999\xEF\xBF\xBD"
       "999, but the "
       "announcement opened 10000001"},
      {"a declared length beyond the record",
       {Announcement(), Record(0x03, "0123456789", true, kConversation, 11)},
       "unexpected record during inbound request: a record declaring 11 payload bytes with 10 "
       "present"},
      {"a first record where a continuation was due",
       {Announcement(), Record(0x03, "01234", false), Record(0x03, "56789", true)},
       "unexpected record during inbound request continuation: function 0x03 where a "
       "continuation was due; 5 bytes reassembled so far"},
      {"a field stream without an end marker",
       {Announcement(), Record(0x03, Field(kTagFunctionName, "Z_F"), true)},
       "RFC_PRO message ended without a 0xffff marker"},
      {"a peer that closes",
       {Announcement(), Record(0x03, "", false)},
       "connection closed by peer during inbound request continuation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Send(c.frames);
    // Only in this case is the peer half-closed. The connection then reads end of stream after a
    // record not marked last, while other cases leave the peer open.
    if (std::string(c.name) == "a peer that closes") ::shutdown(peer_, SHUT_WR);
    auto received = ReceiveInboundCall(connection_);
    ASSERT_TRUE(std::holds_alternative<ProtoError>(received));
    EXPECT_EQ(std::get<ProtoError>(received).Message(), c.message);
    // A call that fails to arrive is refused without a single byte going back.
    EXPECT_TRUE(NothingSent());
  }
}

TEST_F(ServeRequestsTest, ReassemblesACallAnsweringKeepAlivesBetweenItsRecords) {
  // The "s" literal keeps the trailing NUL. Each of the three pings is answered by one NI_PONG,
  // read after the call is returned.
  const std::string ping = "NI_PING\0"s;
  // The first record carries two bytes beyond its declared length; they are not part of the call.
  Send({ping, Announcement(), ping,
        Record(0x03, kCallStream.substr(0, 7) + "??", false, kConversation, 7), ping,
        Record(0x09, kCallStream.substr(7), true)});
  auto received = ReceiveInboundCall(connection_);
  ASSERT_TRUE(std::holds_alternative<InboundCall>(received));
  const InboundCall& call = std::get<InboundCall>(received);
  EXPECT_EQ(call.function_name, "Z_F");
  ASSERT_EQ(call.imports.size(), 1u);
  EXPECT_EQ(call.imports[0].value, "value");
  EXPECT_EQ(Receive(), "NI_PONG\0"s);
  EXPECT_EQ(Receive(), "NI_PONG\0"s);
  EXPECT_EQ(Receive(), "NI_PONG\0"s);
}

TEST_F(ServeRequestsTest, GivesUpACallAtTheRecordThatTakesItPastTheLimit) {
  struct Case {
    const char* name;
    uint64_t limit;
    std::vector<std::string> records;
    std::string message;  // empty: the call is received
  };
  // half_one is 10 bytes, so with a limit of 9 the call fails at the first record. A limit of
  // kCallStream.size() - 1 fails only once half_two arrives.
  const std::string half_one = kCallStream.substr(0, 10);
  const std::string half_two = kCallStream.substr(10);
  const std::vector<Case> cases = {
      {"a call of exactly the limit",
       kCallStream.size(),
       {Record(0x03, half_one, false), Record(0x09, half_two, true)},
       ""},
      {"one byte over, in a continuation",
       kCallStream.size() - 1,
       {Record(0x03, half_one, false), Record(0x09, half_two, true)},
       "an inbound call reached " + std::to_string(kCallStream.size()) +
           " bytes, over the limit of " + std::to_string(kCallStream.size() - 1) + " bytes"},
      {"over in the first record",
       9,
       {Record(0x03, half_one, false)},
       "an inbound call reached 10 bytes, over the limit of 9 bytes"},
      {"only the declared bytes count",
       kCallStream.size(),
       {Record(0x03, kCallStream + "beyond", true, kConversation,
               static_cast<int64_t>(kCallStream.size()))},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // A total equal to max_call_bytes is still received. One byte over fails, and the message
    // quotes the total reached.
    connection_.max_call_bytes = c.limit;
    std::vector<std::string> frames = {Announcement()};
    frames.insert(frames.end(), c.records.begin(), c.records.end());
    Send(frames);
    auto received = ReceiveInboundCall(connection_);
    if (c.message.empty()) {
      ASSERT_TRUE(std::holds_alternative<InboundCall>(received));
      EXPECT_EQ(std::get<InboundCall>(received).imports[0].value, "value");
    } else {
      ASSERT_TRUE(std::holds_alternative<ProtoError>(received));
      EXPECT_EQ(std::get<ProtoError>(received).Message(), c.message);
    }
  }
}

// Sends NI_PING every few milliseconds from its own thread, and reads what comes back, until it
// is told to stop or a generous guard has passed.
class Pinger {
 public:
  explicit Pinger(int peer) {
    thread_ = std::thread([this, peer] {
      std::string ping;
      PutLengthPrefixed(ping, "NI_PING\0"s);
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      char answers[4096];
      while (!stop_ && std::chrono::steady_clock::now() < guard) {
        // A failed write, such as to a peer that is gone, ends the pinging early.
        if (::write(peer, ping.data(), ping.size()) != static_cast<ssize_t>(ping.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // MSG_DONTWAIT reads any pongs without blocking, so pings keep going every 20 ms.
        const ssize_t n = ::recv(peer, answers, sizeof answers, MSG_DONTWAIT);
        if (n > 0) answered_ += static_cast<size_t>(n);
      }
      // ran_out_ and answered_ are plain fields, read only after Stop has joined the thread.
      ran_out_ = !stop_;
    });
  }
  // Stops pinging; true when the pings were still going (the guard had not passed).
  bool Stop() {
    stop_ = true;
    thread_.join();
    return !ran_out_;
  }
  size_t answered_bytes() const { return answered_; }

 private:
  std::atomic<bool> stop_{false};
  bool ran_out_ = false;
  size_t answered_ = 0;
  std::thread thread_;
};

// With pings every 20 ms and a 300 ms read time-out, the wait must still end as idle. If each
// keep-alive restarted the time-out, the wait would outlast the pinger's 30 s guard and Stop would
// return false.
TEST_F(ServeRequestsTest, KeepAlivesDoNotPutOffTheEndOfTheWaitForACall) {
  connection_.read_timeout = std::chrono::milliseconds(300);
  Pinger pinger(peer_);
  auto received = ReceiveInboundCall(connection_);
  EXPECT_TRUE(pinger.Stop()) << "the wait lasted as long as the pings";
  ASSERT_TRUE(std::holds_alternative<ProtoError>(received));
  EXPECT_TRUE(IsIdleTimeout(std::get<ProtoError>(received)));
  EXPECT_GT(pinger.answered_bytes(), 0u) << "the keep-alives were answered";
}

// Raised after 50 ms, the stop must end a wait whose own time-out is 60 s, reporting it as an idle
// time-out.
TEST_F(ServeRequestsTest, AStopEndsTheWaitForACallButNotTheReceptionOfOne) {
  kavo_nox::platform::WakeSignal stop;
  connection_.stop = &stop;
  connection_.read_timeout = std::chrono::seconds(60);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.Raise();
  });
  const auto waiting = std::chrono::steady_clock::now();
  auto idle = ReceiveInboundCall(connection_);
  stopper.join();
  ASSERT_TRUE(std::holds_alternative<ProtoError>(idle));
  EXPECT_TRUE(IsIdleTimeout(std::get<ProtoError>(idle)));
  EXPECT_LT(std::chrono::steady_clock::now() - waiting, std::chrono::seconds(5))
      << "the wait sat out its read time-out";

  // Raised already: a call whose announcement is there is still received whole, its last
  // record arriving later.
  Send({Announcement(), Record(0x03, kCallStream.substr(0, 7), false)});
  // The last record arrives 100 ms after the stop was raised, and the call must still be received
  // whole.
  std::thread rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Send({Record(0x09, kCallStream.substr(7), true)});
  });
  auto received = ReceiveInboundCall(connection_);
  rest.join();
  ASSERT_TRUE(std::holds_alternative<InboundCall>(received));
  EXPECT_EQ(std::get<InboundCall>(received).function_name, "Z_F");
}

TEST_F(ServeRequestsTest, AnArrayTextGoesOnTheWireByteForByteAsItsJoinedText) {
  struct Case {
    std::string name;
    std::vector<std::string> elements;
    size_t least_data_records;
  };
  // Values of kPiecewiseArrayTextBytes or more go out from their elements, smaller ones joined
  // into the message.
  std::vector<Case> cases = {
      {"no rows", {}, 1},
      {"one row", {"{\"a\":1}"}, 1},
      {"a row past the size that is borrowed, not copied",
       {"1", "\"" + std::string(300000, 'x') + "\xE2\x82\xAC\"", "", "2"},
       11},
      {"rows joined into the message", std::vector<std::string>(10000, "\"\xC3\xA4\xC3\xB6\""), 3},
      {"rows past the send buffer", std::vector<std::string>(40000, "\"\xC3\xA4\xC3\xB6\""), 10},
  };
  // Rows of three-byte characters only, shifted by one byte from case to case: the cuts between
  // records fall inside a character in at least two of the three.
  for (size_t shift = 0; shift < 3; ++shift) {
    // Each row is a quote, 30 NUL bytes and a quote, 32 bytes in all. The loop replaces bytes 1 to
    // 30 with ten three-byte characters (i = 1, 4, ..., 28).
    std::vector<std::string> rows(9000, "\"" + std::string(30, '\0') + "\"");
    for (std::string& row : rows) {
      for (size_t i = 1; i + 3 < row.size(); i += 3) row.replace(i, 3, "\xE2\x82\xAC");
    }
    // The 0 to 2 leading spaces shift every later byte, moving where record cuts fall within the
    // characters.
    rows.front().insert(0, shift, ' ');
    cases.push_back({"multi-byte rows shifted by " + std::to_string(shift), rows, 3});
  }
  const InboundCall call;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second field is the total size of the elements, which ArrayTextSize computes.
    RfcValue::ArrayText array{c.elements, ArrayTextSize(c.elements)};
    // The joined text plus a trailing NUL, sent as bytes, gives the reference frames that the rows
    // must reproduce.
    std::string joined = JoinArrayText(array) + '\0';
    const CallOutcome::Exports as_rows{{{"EV_ROWS", std::move(array)}}};
    const CallOutcome::Exports as_joined{{{"EV_ROWS", RfcValue::Bytes{std::move(joined)}}}};
    const std::vector<std::string> expected =
        SentFrames([&] { return !EncodeReply(connection_, call, as_joined).has_value(); });
    // Every answer needs at least least_data_records data records, plus three more frames.
    ASSERT_GE(expected.size(), c.least_data_records + 3) << "records, end, close, ready";
    // Comparing the frame lists one by one means records sent from the elements must cut at the
    // very same offsets as the joined text, even inside a character.
    EXPECT_TRUE(SentFrames([&] { return !EncodeReply(connection_, call, as_rows).has_value(); }) ==
                expected);
  }
}

TEST_F(ServeRequestsTest, AnswerOfManySmallRowsGoesOutThroughABoundedSendBuffer) {
  std::vector<std::string> rows(400000, "{\"n\":1}");  // 3.2 MB joined
  // The size is set after the rows are moved in, from array.elements, since `rows` is empty by
  // then.
  RfcValue::ArrayText array{std::move(rows), 0};
  array.size = ArrayTextSize(array.elements);
  const CallOutcome::Exports exports{{{"EV_ROWS", std::move(array)}}};
  size_t data_bytes = 0;
  for (const std::string& frame :
       SentFrames([&] { return !EncodeReply(connection_, InboundCall(), exports).has_value(); })) {
    if (RecordFunction(frame) == kFunctionDataOut) data_bytes += frame.size() - kRecordHeaderSize;
  }
  // More than 3,200,000 data bytes means the whole joined text went out.
  EXPECT_GT(data_bytes, size_t{3200000});
  // The send buffer stays bounded and is never grown to the size of the whole reply.
  EXPECT_LT(connection_.send_buffer.capacity(), 2 * (kSendBufferBytes + kMaxPiecePayload));
}

TEST_F(ServeRequestsTest, RefusesAnIntegerExportOutsideInt4BeforeSendingAnything) {
  const InboundCall call;
  // 2147483648 and -2147483649 are one past each end of the INT4 range.
  for (int64_t value : {int64_t{2147483648}, int64_t{-2147483649}}) {
    CallOutcome::Exports exports{{{"EV_INT", RfcValue::Int{value}}}};
    ProtoStatus sent = EncodeReply(connection_, call, exports);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Message(), "unexpected record during server reply: export EV_INT is " +
                                   std::to_string(value) +
                                   ", which does not fit ABAP's INT4; pass RfcValue::Bytes for a "
                                   "wider field");
    // The range is checked before any record goes out, so a refused export leaves nothing half
    // sent.
    EXPECT_TRUE(NothingSent());
  }
}

TEST_F(ServeRequestsTest, SendsTheInt4LimitsAsFourBytes) {
  const InboundCall call;
  CallOutcome::Exports exports{
      {{"A", RfcValue::Int{2147483647}}, {"B", RfcValue::Int{-2147483648LL}}}};
  ASSERT_FALSE(EncodeReply(connection_, call, exports).has_value());
  auto fields = ReplyFields();
  std::vector<std::string> values;
  for (const auto& [tag, value] : fields) {
    if (tag == kTagParameterValue) values.push_back(value);
  }
  // Each limit goes out as four little-endian bytes: 2147483647 as FF FF FF 7F and -2147483648 as
  // 00 00 00 80.
  EXPECT_EQ(values, (std::vector<std::string>{"\xFF\xFF\xFF\x7F", "\x00\x00\x00\x80"s}));
}

TEST_F(ServeRequestsTest, SendsAtMostFourMessageVariablesAndAlwaysTheClosingField) {
  struct Case {
    size_t variables;
    std::vector<uint16_t> variable_tags;
  };
  // Six variables give only the four tags 0x0411 to 0x0414, and none gives no variable tags.
  // 0x0415 to 0x0417 and kTagAbapMessageEnd are expected both times.
  for (const Case& c : std::vector<Case>{{6, {0x0411, 0x0412, 0x0413, 0x0414}}, {0, {}}}) {
    SCOPED_TRACE(c.variables);
    AbapMessage message{"CL", "123", "E", std::vector<std::string>(c.variables, "v")};
    ASSERT_FALSE(SendAbapFailure(connection_, CallOutcome(message)).has_value());
    std::vector<uint16_t> tags;
    for (const auto& [tag, value] : ReplyFields()) {
      // Only tags in 0x0400 to 0x04FF are collected, the range the expected list draws from.
      if (tag >= 0x0400 && tag < 0x0500) tags.push_back(tag);
    }
    std::vector<uint16_t> expected = {0x0415, 0x0416, 0x0417};
    expected.insert(expected.end(), c.variable_tags.begin(), c.variable_tags.end());
    expected.push_back(kTagAbapMessageEnd);
    EXPECT_EQ(tags, expected);
  }
}

TEST_F(ServeRequestsTest, GivesTheMemoryOfALargeExportBackOnceTheReplyIsSent) {
  // Answers every call with one export of kKeptReplyBufferBytes bytes.
  class LargeAnswer : public CallHandler {
   public:
    CallOutcome DispatchServerCall(const InboundCall&) override {
      // The data pointer is recorded so the test can tell whether this allocation ends up in the
      // reply slot.
      std::string bytes(kKeptReplyBufferBytes, 'b');
      data = bytes.data();
      CallOutcome::Exports exports;
      exports.values.push_back({"EV_LARGE", RfcValue(RfcValue::Bytes{std::move(bytes)})});
      return exports;
    }
    const char* data = nullptr;
  };
  // A take empties the slot, so a buffer found there later can only come from this reply.
  TakeReplyBuffer(kKeptReplyBufferBytes);  // nothing kept from before
  LargeAnswer handler;
  std::atomic<bool> running{true};
  ProtoStatus served;
  // `running` stays true, so ServeRequests returns only once the connection ends.
  std::thread server([&] { served = ServeRequests(connection_, handler, running); });
  Send({Announcement(), Record(0x03, kCallStream, true)});
  size_t value_bytes = 0;
  for (const auto& [tag, value] : ReplyFields()) {
    if (tag == kTagParameterValue) value_bytes += value.size();
  }
  // Closing the peer makes ServeRequests end with a status after the reply has been read.
  ClosePeer();
  server.join();
  EXPECT_EQ(value_bytes, kKeptReplyBufferBytes);
  ASSERT_TRUE(served.has_value()) << "ends when the peer closes";
  ASSERT_NE(handler.data, nullptr);
  // The exact allocation made by the handler is handed out by TakeReplyBuffer, so the reply's
  // buffer was kept once it was sent.
  EXPECT_EQ(TakeReplyBuffer(kKeptReplyBufferBytes).data(), handler.data);
}

}  // namespace
}  // namespace kavo_proto
