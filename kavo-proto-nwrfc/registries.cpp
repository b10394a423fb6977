#include "kavo-proto-nwrfc/registries.h"

namespace kavo_proto {

// Each registry is a function-local static (initialised once, also under concurrent first use)
// pointing at an object that is never deleted, so no destructor runs at exit.

DescriptionRegistry& Descriptions() {
  static DescriptionRegistry* registry = new DescriptionRegistry(kFirstDescriptionHandle);
  return *registry;
}

InstalledFunctionRegistry& InstalledFunctions() {
  static InstalledFunctionRegistry* registry = new InstalledFunctionRegistry(0);
  return *registry;
}

ServerRegistry& Servers() {
  static ServerRegistry* registry = new ServerRegistry(kFirstServerHandle);
  return *registry;
}

FunctionHandleRegistry& FunctionHandles() {
  static FunctionHandleRegistry* registry = new FunctionHandleRegistry(kFirstFunctionHandle);
  return *registry;
}

}  // namespace kavo_proto
