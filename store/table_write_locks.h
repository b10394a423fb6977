// Locks that keep the writers of one table from meeting where DuckDB 1.4.4 cannot take it.
//
// DuckDB 1.4.4 fetches the column data of the rows an UPDATE changes in place (also MERGE's
// UPDATE action and INSERT ... ON CONFLICT DO UPDATE) without the lock that a commit appending
// rows to the same table takes; when both meet, the fetch finds the main and validity data of
// different lengths and DuckDB fails with "INTERNAL Error: Unaligned fetch in validity and main
// column data for update", after which it refuses the whole database. (DuckDB mended it after
// 1.4.4 by holding the column's lock across fetch and update.) Likewise an ALTER TABLE that builds
// a new version of a table on its row groups (ADD or DROP COLUMN, a new type) crashes a commit
// appending to the table at that moment. The store therefore lets the in-place updates of a table
// run together, and the commits that append to it run together, but never the ones with the
// others, and an ALTER with none of them.
//
// No DuckDB type appears here; a table is named by the address of its storage.
//
// Holders never wait inside DuckDB for what a waiter may hold up. A waiter may have a DuckDB
// transaction open that has written (a commit waits for its append locks with its rows written,
// a statement inside a caller's transaction waits where it is), and DuckDB makes some of its own
// waits last as long as such a transaction: FORCE CHECKPOINT waits until every transaction that
// wrote has ended, and keeps every new transaction from starting meanwhile. So nobody may hold a
// lock here while DuckDB starts a transaction for it. A writer about to run therefore takes its
// locks only once DuckDB has begun its transaction (TryStart, from the statement's plan); when it
// cannot have them at once, it gives the statement up, waits with no transaction open for its
// turn (AwaitTurn), starts again and takes them then. Its turn keeps its place before later
// writers about to run, but never before a writer whose transaction is open: those pass every
// turn. The waits inside DuckDB left to a holder all end without any waiter here: the write-ahead
// log and the commit of another holder, an ALTER under way elsewhere in the catalog, and a
// checkpoint, which a holder's first write or its commit may wait for, but which waits for no
// transaction once it runs (only for open scans, such as a cursor's until its last row is read).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavo_nox {

// A table as the locks know it: the address of DuckDB's storage of it, which is the table's
// identity while it exists (a renamed table keeps it, a table dropped and created anew or altered
// gets another), and its qualified name, which only tests and diagnostics read.
struct LockedTable {
  const void* storage = nullptr;
  std::string name;  // catalog.schema.table
};

// What a holder does to the tables it locks.
enum class TableWrite {
  kUpdate,  // changes rows in place: shares a table with other updaters
  kAppend,  // commits appended rows: shares a table with other appenders
  kBoth,    // both at once, or alters it: the table's only holder
};

// What a writer about to run asks for: `tables` held in the way `write` while it runs (when
// `everything`, every table alone instead: its writes cannot be told), and a place in line before
// the tables it appends to, which it takes only for its commit (Take, kAppend).
struct StartClaim {
  std::vector<LockedTable> tables;
  TableWrite write = TableWrite::kUpdate;
  bool everything = false;
  std::vector<LockedTable> appended;
};

// The store's locks, one per table that a writer holds or waits for, and one over all tables,
// which every writer of a table holds shared and a writer of everything alone. A writer asks for
// all of its locks at once and holds none of them while it waits. Each lock is granted in order
// of arrival among the writers with an open transaction, and among the writers about to run, so
// that neither kind of writer waits for ever behind a stream of the other. Any thread.
class TableWriteLocks {
  struct Request;

 public:
  // What one Take, TakeAll or TryStart holds; let go of on Release or destruction. Release may
  // be called from another thread than the one that took it, also at the same time as the
  // destructor's.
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

  // A writer's place in line while it starts again (AwaitTurn); given up on destruction. Belongs
  // to one writer, which uses it from one thread at a time; destroy it before the locks.
  class Turn {
   public:
    Turn() = default;
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    bool empty() const { return request_ == nullptr; }

   private:
    friend class TableWriteLocks;
    TableWriteLocks* locks_ = nullptr;
    Request* request_ = nullptr;
  };

  TableWriteLocks() = default;
  TableWriteLocks(const TableWriteLocks&) = delete;
  TableWriteLocks& operator=(const TableWriteLocks&) = delete;

  // For a writer whose DuckDB transaction is open (a commit, a statement inside a caller's
  // transaction): waits until `write` is granted on every one of tables (a table named twice
  // counts once) and returns what it holds. Passes every turn. No tables: returns an empty Held
  // at once.
  Held Take(std::vector<LockedTable> tables, TableWrite write);

  // As Take, for every table alone.
  Held TakeAll();

  // For a writer about to run, its DuckDB transaction begun but nothing of it run: what it asks
  // for, now, or nullopt (nothing held; the writer gives up its transaction and calls AwaitTurn).
  // Without a turn, only when nobody waits for any of the tables. With the turn AwaitTurn gave for
  // the same claim, only when nothing was granted on the tables against the claim since: had
  // something been, the writer's transaction may have begun before that writer committed. A turn
  // for another claim (the tables changed meanwhile) is given up first. A granted turn is empty.
  std::optional<Held> TryStart(const StartClaim& claim, Turn& turn);

  // For a writer about to run with no DuckDB transaction open: waits until its turn for claim has
  // come (the writers ahead of it in line have started, and nothing is held or waited for by an
  // open transaction against what it holds), and keeps it in turn. A turn for another claim is
  // given up first.
  void AwaitTurn(const StartClaim& claim, Turn& turn);

  // Takes not yet granted and writers in line whose turn has not come, now (for tests). Grants
  // are made as soon as they can be, by whoever let them come: once a Release, a granted
  // TryStart or a Turn's end returns, everything it let in is granted.
  int waiting();

  // For tests: observer is called with a line for every grant that holds some table as it is
  // granted: "update", "append" or "both", then the tables' names in order of name, each after a
  // blank; "all" for every table alone. Set it before any take; an empty function stops it.
  void Observe(std::function<void(const std::string&)> observer);

 private:
  // Holders of one lock share it when they hold it in the same way, but for kAlone.
  enum class Way : uint8_t { kFirst, kSecond, kAlone };

  // Counts by way, indexed by Way.
  using ByWay = uint64_t[3];

  struct Slot {
    Way way = Way::kFirst;
    int holders = 0;
    ByWay starters = {0, 0, 0};     // writers about to run that ask for it, in line or in turn
    ByWay transacting = {0, 0, 0};  // takes of open transactions that wait for it
    ByWay released = {0, 0, 0};     // grants let go of
  };

  // One lock a request asks for: held, or (for the tables a starter appends to) only a place in
  // line.
  struct Need {
    const void* key;  // of slot in slots_
    Slot* slot;
    Way way;
    bool hold;
  };

  static Way WayOf(TableWrite write);
  // Two writers may hold one lock in these ways at once.
  static bool Compatible(Way a, Way b);
  // Its holders, if any, let a taker in `way` join them.
  static bool Shares(const Slot& slot, Way way);
  // The sum of counts of the ways that are not compatible with `way`.
  static uint64_t Against(const ByWay& counts, Way way);
  static bool Unused(const Slot& slot);
  std::unique_ptr<Request> NewRequest(const StartClaim& claim);
  bool SameClaim(const Request& request, const StartClaim& claim);
  Held GrantLocked(Request& request);
  void Forget(Request& request);
  void CancelLocked(Turn& turn);
  // Grants what can be granted, in order of arrival, and wakes the waiters.
  void Advance();
  // Takes claim.tables in the way claim.write for an open transaction (every table alone when
  // claim.everything), waiting as long as it takes.
  Held Wait(const StartClaim& claim);
  void Tell(const Request& request);
  void Release(Held::Grant* grant) noexcept;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<const void*, Slot> slots_;  // the tables' locks, and the one over all
  std::list<Request*> transacting_;              // takes of open transactions, by arrival
  std::list<Request*> starting_;                 // writers about to run, by arrival
  std::atomic<bool> observed_{false};
  std::function<void(const std::string&)> observer_;
};

}  // namespace kavo_nox
