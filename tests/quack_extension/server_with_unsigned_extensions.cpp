// kavo_nox_server as it is, but for one thing: its database accepts extensions without a
// signature, so the end-to-end tests can install the stand-in quack extension built beside it
// from a local repository. Only the tests run it.
#include "bridge/server.h"
#include "store/store.h"

int main(int argc, char** argv) {
  kavo_nox::AllowUnsignedExtensionsForTests();
  return kavo_nox::ServerMain(argc, argv);
}
