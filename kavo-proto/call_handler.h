// What the serve loop hands a received call to, and what it gets back to encode as the reply.
#ifndef KAVO_PROTO_CALL_HANDLER_H_
#define KAVO_PROTO_CALL_HANDLER_H_

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavo-proto-wire/abap_value.h"
#include "kavo-proto-wire/rfc_pro.h"

namespace kavo_proto {

// An ABAP message answered to the caller: from a handler (four variables, empty ones included)
// or a system message (one variable). The serve loop sends at most four variables.
struct AbapMessage {
  std::string message_class;
  std::string number;
  std::string type;
  std::vector<std::string> variables;

  friend bool operator==(const AbapMessage&, const AbapMessage&) = default;
};

inline constexpr char kSystemMessageClass[] = "SR";
inline constexpr char kSystemMessageNumber[] = "023";
inline constexpr char kSystemMessageType[] = "E";

// The message of class "SR", number "023", type "E" whose one variable is `text`.
inline AbapMessage MakeSystemMessage(std::string text) {
  AbapMessage message{kSystemMessageClass, kSystemMessageNumber, kSystemMessageType, {}};
  message.variables.push_back(std::move(text));
  return message;
}

// The result of one dispatched call: exports to send back, an ABAP exception or an ABAP message.
struct CallOutcome {
  // One export parameter; the value is already prepared for the wire (ToWireExport), so a STRING
  // export arrives as Bytes holding its UTF-8 bytes and one zero byte.
  struct ExportValue {
    std::string name;
    RfcValue value;

    friend bool operator==(const ExportValue&, const ExportValue&) = default;
  };
  // The export and changing parameters in declaration order (not yet filtered by the caller's
  // requested names; that is the serve loop's work).
  struct Exports {
    std::vector<ExportValue> values;

    friend bool operator==(const Exports&, const Exports&) = default;
  };
  struct AbapException {
    std::string key;

    friend bool operator==(const AbapException&, const AbapException&) = default;
  };
  using AbapMessage = kavo_proto::AbapMessage;

  std::variant<Exports, AbapException, AbapMessage> content;

  CallOutcome() = default;
  CallOutcome(Exports exports) : content(std::move(exports)) {}
  CallOutcome(AbapException exception) : content(std::move(exception)) {}
  CallOutcome(AbapMessage message) : content(std::move(message)) {}

  // The alternative if the outcome holds it, else null: outcome.If<CallOutcome::Exports>().
  template <class Alternative>
  const Alternative* If() const {
    return std::get_if<Alternative>(&content);
  }

  friend bool operator==(const CallOutcome&, const CallOutcome&) = default;
};

// The object a server launch gives to every worker of the launch. Shared by all workers and
// called concurrently from them, each on its own thread; it holds no state of its own.
class CallHandler {
 public:
  virtual ~CallHandler() = default;

  // Runs the installed handler for `call` and returns what to answer. Never fails and never
  // throws: an unknown function, an undecodable import or a failing handler each become an
  // outcome. Takes no lock of the caller's and may take as long as the handler does.
  virtual CallOutcome DispatchServerCall(const InboundCall& call) = 0;
};

}  // namespace kavo_proto

#endif  // KAVO_PROTO_CALL_HANDLER_H_
