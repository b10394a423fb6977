// Locks that keep the writers of one table from meeting where DuckDB 1.4.4 cannot take it.
//
// DuckDB 1.4.4 fetches the column data of the rows an UPDATE changes in place (also MERGE's
// UPDATE action and INSERT ... ON CONFLICT DO UPDATE) without the lock that a commit appending
// rows to the same table takes; when both meet, the fetch finds the main and validity data of
// different lengths and DuckDB fails with "INTERNAL Error: Unaligned fetch in validity and main
// column data for update", after which it refuses the whole database. (DuckDB mended it after
// 1.4.4 by holding the column's lock across fetch and update.) The store therefore lets the
// in-place updates of a table run together, and the commits that append to it run together, but
// never the ones with the others.
//
// No DuckDB type appears here; a table is named by the address of its storage.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavo_nox {

// A table as the locks know it: the address of DuckDB's storage of it, which is the table's
// identity while it exists (a renamed table keeps it, a table dropped and created anew gets
// another), and its qualified name, which only tests and diagnostics read.
struct LockedTable {
  const void* storage = nullptr;
  std::string name;  // catalog.schema.table
};

// What a holder does to the tables it locks.
enum class TableWrite {
  kUpdate,  // changes rows in place: shares a table with other updaters
  kAppend,  // commits appended rows: shares a table with other appenders
  kBoth,    // both at once: the table's only holder
};

// The store's locks, one per table that a writer holds or waits for, and one over all tables.
// Every writer of a table holds the lock over all tables shared, then its tables in the order of
// their storage addresses; a writer whose tables cannot be told holds the lock over all tables
// alone (TakeAll). Each lock is granted in order of arrival, so that neither kind of writer
// waits for ever behind a stream of the other. Nothing that holds these locks waits for another
// of them (a holder asks again only after it let go of what it held) or for a caller, so nothing
// deadlocks. Readers take nothing. Any thread.
class TableWriteLocks {
 public:
  // What one Take or TakeAll holds; let go of on Release or destruction. Release may be called
  // from another thread than the one that took it, also at the same time as the destructor's.
  class Held {
   public:
    Held() = default;
    ~Held() { Release(); }
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    void Release() noexcept;
    bool empty() const { return grant_.load() == nullptr; }

   private:
    friend class TableWriteLocks;
    struct Grant;
    explicit Held(Grant* grant) : grant_(grant) {}
    std::atomic<Grant*> grant_{nullptr};
  };

  TableWriteLocks() = default;
  TableWriteLocks(const TableWriteLocks&) = delete;
  TableWriteLocks& operator=(const TableWriteLocks&) = delete;

  // Waits until `write` is granted on every one of tables (a table named twice counts once) and
  // returns what it holds. No tables: returns an empty Held at once.
  Held Take(std::vector<LockedTable> tables, TableWrite write);

  // Waits until no other writer holds or waits ahead for any table, and returns what it holds.
  Held TakeAll();

  // As Take and TakeAll, but only when everything can be granted at once, without waiting and
  // without passing anyone who waits; nullopt otherwise (nothing held).
  std::optional<Held> TryTake(std::vector<LockedTable> tables, TableWrite write);
  std::optional<Held> TryTakeAll();

  // Takes waiting now (for tests).
  int waiting();

  // For tests: observer is called with a line for every take of some table as it is granted:
  // "update", "append" or "both", then the tables' names in order of name, each after a blank;
  // "all" for TakeAll. Set it before any take; an empty function stops it.
  void Observe(std::function<void(const std::string&)> observer);

 private:
  // Holders of one lock share it when they hold it in the same way, but for kAlone.
  enum class Way : uint8_t { kFirst, kSecond, kAlone };

  struct Slot {
    Way way = Way::kFirst;
    int holders = 0;
    std::deque<uint64_t> queue;  // tickets of the waiters, in order of arrival
  };

  static Way WayOf(TableWrite write);
  // Its holders, if any, let a taker in `way` join them.
  static bool Shares(const Slot& slot, Way way);
  // Free for `way` and nobody waits for it.
  static bool GrantableAtOnce(const Slot& slot, Way way);
  static void Grant(Slot& slot, Way way);
  // Sorted by storage, each table once.
  static void Order(std::vector<LockedTable>& tables);
  void Acquire(std::unique_lock<std::mutex>& lock, Slot& slot, Way way);
  void Tell(const std::vector<LockedTable>& tables, TableWrite write);
  void Release(Held::Grant* grant) noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ticket_ = 0;
  int waiting_ = 0;
  Slot all_tables_;
  std::unordered_map<const void*, Slot> tables_;
  std::atomic<bool> observed_{false};
  std::function<void(const std::string&)> observer_;
};

}  // namespace kavo_nox
