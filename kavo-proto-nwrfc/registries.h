// The four process-wide registries behind the handles of the function interface.
//
// Each registry has its own mutex; there is no lock shared by all of them. A registry is created
// on first use (thread-safe) and intentionally never destroyed, so that it outlives static
// destruction and a handler or worker still running at exit finds it intact.
//
// Lock order: the server registry may be held while taking the installed-function registry
// (RfcLaunchServer); nothing takes any two registries the other way round, and no other pair is
// ever held at once. No registry mutex may be held while a handler runs or while threads are
// joined, with the one exception of RfcLaunchServer, which holds the server registry while it waits
// for the first registration outcomes.
#ifndef KAVO_PROTO_NWRFC_REGISTRIES_H_
#define KAVO_PROTO_NWRFC_REGISTRIES_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/thread.h"

namespace kavo_proto {

// First numbers of the three handle kinds; their ranges never meet within a process.
inline constexpr uint64_t kFirstDescriptionHandle = 0x90000000;
inline constexpr uint64_t kFirstServerHandle = 0x91000000;
inline constexpr uint64_t kFirstFunctionHandle = 0x1000;

// The number behind an opaque handle, and the handle for a number.
template <typename Handle>
uint64_t HandleNumber(Handle handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}
template <typename Handle>
Handle HandleFromNumber(uint64_t number) {
  return reinterpret_cast<Handle>(static_cast<uintptr_t>(number));
}

// A mutex, a handle counter and a map from key to shared entry. All access goes through a Locked
// view, which holds the mutex for as long as it lives: keep it for the map operation and for
// copying out what is needed, then let it go.
template <typename Key, typename Entry>
class Registry {
 public:
  using EntryPtr = std::shared_ptr<Entry>;

  class Locked {
   public:
    // Every worker takes the function-handle registry several times per call, each time for
    // a map operation: a waiter spins briefly before it sleeps.
    explicit Locked(Registry& registry)
        : lock_(registry.mutex_, std::defer_lock), registry_(&registry) {
      kavo_nox::platform::LockSpinningFirst(lock_);
    }

    // The entry under `key`, or null.
    Entry* Find(const Key& key) const {
      auto found = registry_->entries_.find(key);
      return found == registry_->entries_.end() ? nullptr : found->second.get();
    }
    // A shared reference to the entry under `key`, or null.
    EntryPtr FindShared(const Key& key) const {
      auto found = registry_->entries_.find(key);
      return found == registry_->entries_.end() ? nullptr : found->second;
    }
    // Stores `entry` under the next handle number and returns that number (counted registries).
    uint64_t Insert(EntryPtr entry) {
      uint64_t handle = registry_->next_handle_++;
      registry_->entries_[static_cast<Key>(handle)] = std::move(entry);
      return handle;
    }
    // Stores `entry` under `key`, replacing (and dropping the registry's reference to) any entry
    // already there (keyed registries).
    void Put(const Key& key, EntryPtr entry) { registry_->entries_[key] = std::move(entry); }
    // Removes the entry under `key` and hands it to the caller; null when there is none.
    EntryPtr Take(const Key& key) {
      auto found = registry_->entries_.find(key);
      if (found == registry_->entries_.end()) return nullptr;
      EntryPtr entry = std::move(found->second);
      registry_->entries_.erase(found);
      return entry;
    }
    bool Empty() const { return registry_->entries_.empty(); }

   private:
    std::unique_lock<std::mutex> lock_;
    Registry* registry_;
  };

  explicit Registry(uint64_t first_handle) : next_handle_(first_handle) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Locked Lock() { return Locked(*this); }

 private:
  std::mutex mutex_;
  uint64_t next_handle_;
  std::unordered_map<Key, EntryPtr> entries_;
};

struct FunctionDescription;  // function_desc.h
struct InstalledFunction;    // function_desc.h
struct FunctionHandleEntry;  // field_values.h
// The entry of the server registry: defined by the server handles (server_handles.cpp), which
// are its only users. Created by RfcCreateServer, taken out by RfcDestroyServer.
struct ServerRecord;

using DescriptionRegistry = Registry<uint64_t, FunctionDescription>;
using InstalledFunctionRegistry = Registry<std::string, InstalledFunction>;
using ServerRegistry = Registry<uint64_t, ServerRecord>;
using FunctionHandleRegistry = Registry<uint64_t, FunctionHandleEntry>;

// Descriptions by RFC_FUNCTION_DESC_HANDLE, from 0x90000000.
DescriptionRegistry& Descriptions();
// Installed functions by upper-case function name; no handles.
InstalledFunctionRegistry& InstalledFunctions();
// Servers by RFC_SERVER_HANDLE, from 0x91000000.
ServerRegistry& Servers();
// Function handles of calls in progress by RFC_FUNCTION_HANDLE, from 0x1000.
FunctionHandleRegistry& FunctionHandles();

}  // namespace kavo_proto

#endif  // KAVO_PROTO_NWRFC_REGISTRIES_H_
