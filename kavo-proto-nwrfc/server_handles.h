// What tests may change of a server that RfcCreateServer made, beyond its connection parameters.
#ifndef KAVO_PROTO_NWRFC_SERVER_HANDLES_H_
#define KAVO_PROTO_NWRFC_SERVER_HANDLES_H_

#include <functional>

#include "kavo-proto-nwrfc/nwrfc.h"
#include "kavo-proto/registration.h"

namespace kavo_proto {

// Lets `change` alter the registration parameters of a server that is not running (its
// time-outs, say, so that a test need not wait seconds); the next launch uses them. False, with
// nothing changed, for an unknown handle or a running server. Holds the server registry's mutex
// while `change` runs.
bool ConfigureServer(RFC_SERVER_HANDLE handle, const std::function<void(ServerConfig&)>& change);

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_SERVER_HANDLES_H_
