/*
 * Grants per-table write locks by keeping one Slot per key in slots_, all guarded by mutex_ and
 * woken through changed_. NewRequest turns a claim into a key-sorted list of Needs. Takes for open
 * transactions (Wait) queue in transacting_ and are granted as held locks. Writers about to run
 * queue in starting_ through AwaitTurn and are first given only a turn; TryStart later turns that
 * into held locks, but only if nothing was released against them since. Advance re-scans both
 * queues in arrival order whenever a request joins, leaves or lets go, and Release returns a
 * Held's locks.
 */
#include "store/table_write_locks.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kavo_nox {
namespace {

// The key of the lock over all tables: no table's storage has this address.
const char kAllTables = 0;

// Linear scan, used to drop a table named twice in a claim by its storage address.
template <typename T>
bool Among(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// Owned by whoever waits on it: a local unique_ptr in Wait, or a Turn's raw pointer between
// AwaitTurn and TryStart or CancelLocked.
struct TableWriteLocks::Request {
  std::vector<Need> needs;  // in order of key
  // For the observer: what was asked for, and the held tables' names in order (only while
  // observed).
  TableWrite write = TableWrite::kUpdate;
  bool everything = false;
  std::vector<std::string> names;
  // A take: granted. A turn: in turn, and Against(released) of each need as its turn came.
  bool granted = false;
  // Parallel to needs, index by index; TryStart compares each entry with the slot's current
  // released count to tell whether a grant was let go against the need since its turn.
  std::vector<uint64_t> seen;
};

// Owned by a Held through a raw atomic pointer; only the needs with hold set are kept, since only
// those raised a slot's holders.
struct TableWriteLocks::Held::Grant {
  TableWriteLocks* locks;
  std::vector<Need> needs;  // the held ones
};

// exchange leaves other empty, so its destructor releases nothing.
TableWriteLocks::Held::Held(Held&& other) noexcept : grant_(other.grant_.exchange(nullptr)) {}

TableWriteLocks::Held& TableWriteLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // This object's own grant is let go before it adopts other's, so the locks it held are not
    // leaked.
    Release();
    grant_ = other.grant_.exchange(nullptr);
  }
  return *this;
}

void TableWriteLocks::Held::Release() noexcept {
  // The atomic exchange hands the grant to exactly one caller, so a Release racing the destructor
  // releases once.
  if (Grant* grant = grant_.exchange(nullptr)) grant->locks->Release(grant);
}

TableWriteLocks::Turn::~Turn() {
  // A Turn that was granted by TryStart, or never lined up, has no request and needs no lock.
  if (request_ == nullptr) return;
  std::lock_guard<std::mutex> lock(locks_->mutex_);
  locks_->CancelLocked(*this);
}

TableWriteLocks::Way TableWriteLocks::WayOf(TableWrite write) {
  switch (write) {
    case TableWrite::kUpdate:
      return Way::kFirst;
    case TableWrite::kAppend:
      return Way::kSecond;
    case TableWrite::kBoth:
      break;
  }
  return Way::kAlone;
}

// kAlone is incompatible even with itself, so two kBoth holders never share a table.
bool TableWriteLocks::Compatible(Way a, Way b) { return a == b && a != Way::kAlone; }

bool TableWriteLocks::Shares(const Slot& slot, Way way) {
  // slot.way keeps the last holder's way after all have gone, so an empty slot must accept any
  // way.
  return slot.holders == 0 || Compatible(slot.way, way);
}

uint64_t TableWriteLocks::Against(const ByWay& counts, Way way) {
  uint64_t sum = 0;
  for (const Way other : {Way::kFirst, Way::kSecond, Way::kAlone}) {
    // Example: counts {2, 1, 0} against kFirst sum to 1 (the kSecond entry); against kAlone every
    // way counts, giving 3.
    if (!Compatible(other, way)) sum += counts[static_cast<int>(other)];
  }
  return sum;
}

bool TableWriteLocks::Unused(const Slot& slot) {
  // Against with kAlone sums every way, so this means nobody holds, lines up for or waits on the
  // slot.
  return slot.holders == 0 && Against(slot.starters, Way::kAlone) == 0 &&
         Against(slot.transacting, Way::kAlone) == 0;
}

std::unique_ptr<TableWriteLocks::Request> TableWriteLocks::NewRequest(const StartClaim& claim) {
  auto request = std::make_unique<Request>();
  struct Wanted {
    const void* key;
    Way way;
    bool hold;
  };
  std::vector<Wanted> wanted;
  const Way way = WayOf(claim.write);
  std::vector<const void*> held;
  // Names are collected only while observed, since only Tell reads them.
  const bool observed = observed_.load(std::memory_order_relaxed);
  if (!claim.everything) {
    for (const LockedTable& table : claim.tables) {
      if (Among(held, table.storage)) continue;
      held.push_back(table.storage);
      wanted.push_back({table.storage, way, true});
      if (observed) request->names.push_back(table.name);
    }
  }
  std::vector<const void*> passed;
  for (const LockedTable& table : claim.appended) {
    // A table already held needs no place in line; the remaining ones are only queued behind, in
    // kSecond, and never held.
    if (Among(held, table.storage) || Among(passed, table.storage)) continue;
    passed.push_back(table.storage);
    wanted.push_back({table.storage, Way::kSecond, false});
  }
  // Example: tables [A, A] for update and appended [A, B] give A kFirst held, B kSecond unheld,
  // and the all-tables lock kFirst held. With appended tables alone, the all-tables lock is only
  // lined up for.
  if (claim.everything) {
    wanted.push_back({&kAllTables, Way::kAlone, true});
  } else if (!wanted.empty()) {
    wanted.push_back({&kAllTables, Way::kFirst, !held.empty()});
  }
  // Sorting makes SameClaim insensitive to the order in which tables were named.
  std::sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) {
    return std::less<const void*>()(a.key, b.key);
  });
  for (const Wanted& want : wanted) {
    // operator[] creates missing slots; pointers into an unordered_map stay valid across
    // rehashing, so Need::slot remains usable until its slot is erased.
    request->needs.push_back({want.key, &slots_[want.key], want.way, want.hold});
  }
  std::sort(request->names.begin(), request->names.end());
  request->write = claim.write;
  request->everything = claim.everything;
  return request;
}

bool TableWriteLocks::SameClaim(const Request& request, const StartClaim& claim) {
  // The comparison request creates slots like any other; Forget removes those that nobody else
  // uses.
  const std::unique_ptr<Request> other = NewRequest(claim);
  const bool same = std::equal(other->needs.begin(), other->needs.end(), request.needs.begin(),
                               request.needs.end(), [](const Need& a, const Need& b) {
                                 return a.key == b.key && a.way == b.way && a.hold == b.hold;
                               });
  Forget(*other);
  return same;
}

TableWriteLocks::Held TableWriteLocks::GrantLocked(Request& request) {
  auto grant = std::make_unique<Held::Grant>(Held::Grant{this, {}});
  for (const Need& need : request.needs) {
    if (need.hold) grant->needs.push_back(need);
  }
  return Held(grant.release());
}

void TableWriteLocks::Forget(Request& request) {
  for (const Need& need : request.needs) {
    // Slots erased here leave their Need::slot dangling, so the needs are cleared at once.
    if (Unused(*need.slot)) slots_.erase(need.key);
  }
  request.needs.clear();
}

void TableWriteLocks::CancelLocked(Turn& turn) {
  const std::unique_ptr<Request> request(turn.request_);
  turn.request_ = nullptr;
  starting_.remove(request.get());
  for (const Need& need : request->needs) --need.slot->starters[static_cast<int>(need.way)];
  Forget(*request);
  // Leaving the line can clear the way for starters behind it.
  Advance();
}

void TableWriteLocks::Advance() {
  // What waits ahead on a lock, and in which way: it keeps later requests in other ways off.
  struct Ahead {
    const Slot* slot;
    Way way;
  };
  const auto clear = [](const std::vector<Ahead>& ahead, const Need& need) {
    return std::none_of(ahead.begin(), ahead.end(), [&](const Ahead& a) {
      // A need is blocked by an earlier waiter on the same slot only when their ways conflict.
      return a.slot == need.slot && !Compatible(a.way, need.way);
    });
  };
  bool changed = false;
  // Open transactions first, each in order of arrival.
  std::vector<Ahead> ahead;
  // A take that cannot be granted still reserves its slots in ahead, so later conflicting takes
  // cannot overtake it. Takes in compatible ways may still pass it.
  for (auto it = transacting_.begin(); it != transacting_.end();) {
    Request& request = **it;
    const bool grantable = std::all_of(
        request.needs.begin(), request.needs.end(),
        [&](const Need& need) { return clear(ahead, need) && Shares(*need.slot, need.way); });
    if (!grantable) {
      for (const Need& need : request.needs) ahead.push_back({need.slot, need.way});
      ++it;
      continue;
    }
    for (const Need& need : request.needs) {
      need.slot->way = need.way;
      ++need.slot->holders;
      --need.slot->transacting[static_cast<int>(need.way)];
    }
    request.granted = true;
    changed = true;
    // Erasing from transacting_ on grant keeps that list to ungranted takes only, which waiting()
    // relies on.
    it = transacting_.erase(it);
  }
  // Then the writers about to run, in line: one gets its turn when nobody in line before it asks
  // for one of its locks in another way, and what it holds is free with no open transaction
  // waiting for it in another way.
  ahead.clear();
  // Turns are granted to starters only; nothing is held yet, so holders stay unchanged until
  // TryStart.
  for (Request* request : starting_) {
    if (!request->granted &&
        std::all_of(request->needs.begin(), request->needs.end(), [&](const Need& need) {
          return clear(ahead, need) &&
                 (!need.hold ||
                  (Shares(*need.slot, need.way) && Against(need.slot->transacting, need.way) == 0));
        })) {
      request->granted = true;
      request->seen.clear();
      for (const Need& need : request->needs) {
        // These snapshots let TryStart spot any grant let go against the need between this turn
        // and its start.
        request->seen.push_back(Against(need.slot->released, need.way));
      }
      changed = true;
    }
    // Every starter, in turn or still in line, is pushed into ahead, so later starters in
    // conflicting ways stay behind it.
    for (const Need& need : request->needs) ahead.push_back({need.slot, need.way});
  }
  if (changed) changed_.notify_all();
}

TableWriteLocks::Held TableWriteLocks::Wait(const StartClaim& claim) {
  Held held;
  std::unique_ptr<Request> request;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    request = NewRequest(claim);
    for (const Need& need : request->needs) ++need.slot->transacting[static_cast<int>(need.way)];
    transacting_.push_back(request.get());
    Advance();
    // The request stays alive during the wait because this frame owns it; Advance only removes it
    // from transacting_.
    changed_.wait(lock, [&] { return request->granted; });
    held = GrantLocked(*request);
  }
  // Tell locks mutex_ itself, so it must run after the lock is dropped.
  Tell(*request);
  return held;
}

TableWriteLocks::Held TableWriteLocks::Take(std::vector<LockedTable> tables, TableWrite write) {
  if (tables.empty()) return Held();
  return Wait(StartClaim{std::move(tables), write, false, {}});
}

TableWriteLocks::Held TableWriteLocks::TakeAll() {
  return Wait(StartClaim{{}, TableWrite::kBoth, true, {}});
}

std::optional<TableWriteLocks::Held> TableWriteLocks::TryStart(const StartClaim& claim,
                                                               Turn& turn) {
  Held held;
  std::unique_ptr<Request> granted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (turn.request_ != nullptr && !SameClaim(*turn.request_, claim)) CancelLocked(turn);
    if (turn.request_ != nullptr) {
      Request& request = *turn.request_;
      // An unheld need passes on its place in line alone. A held one also requires the slot to
      // admit its way, with no conflicting release since the turn, per seen.
      bool free = request.granted;
      for (size_t i = 0; free && i < request.needs.size(); ++i) {
        const Need& need = request.needs[i];
        free = !need.hold || (Shares(*need.slot, need.way) &&
                              Against(need.slot->released, need.way) == request.seen[i]);
      }
      if (!free) {
        // Back in line, first as before: its turn comes again once what was granted is let go.
        request.granted = false;
        Advance();
        return std::nullopt;
      }
      granted.reset(turn.request_);
      turn.request_ = nullptr;
      starting_.remove(granted.get());
      for (const Need& need : granted->needs) --need.slot->starters[static_cast<int>(need.way)];
    } else {
      granted = NewRequest(claim);
      // Without a turn, any conflicting starter in line blocks it, even on tables it only lines up
      // for.
      const bool free =
          std::all_of(granted->needs.begin(), granted->needs.end(), [](const Need& need) {
            return Against(need.slot->starters, need.way) == 0 &&
                   (!need.hold || (Against(need.slot->transacting, need.way) == 0 &&
                                   Shares(*need.slot, need.way)));
          });
      if (!free) {
        Forget(*granted);
        return std::nullopt;
      }
    }
    for (const Need& need : granted->needs) {
      if (!need.hold) continue;
      need.slot->way = need.way;
      ++need.slot->holders;
    }
    held = GrantLocked(*granted);
    Forget(*granted);  // erases the slots it only lined up for, if nobody else uses them
    Advance();
  }
  if (!held.empty()) Tell(*granted);
  return held;
}

void TableWriteLocks::AwaitTurn(const StartClaim& claim, Turn& turn) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (turn.request_ != nullptr && !SameClaim(*turn.request_, claim)) CancelLocked(turn);
  if (turn.request_ == nullptr) {
    std::unique_ptr<Request> request = NewRequest(claim);
    // Nothing to line up for, so the Turn stays empty and no slot was created.
    if (request->needs.empty()) return;
    for (const Need& need : request->needs) ++need.slot->starters[static_cast<int>(need.way)];
    starting_.push_back(request.get());
    turn.locks_ = this;
    turn.request_ = request.release();
  }
  Advance();
  Request& request = *turn.request_;
  // The request outlives the wait because only this writer's own TryStart or Turn destruction
  // frees it.
  changed_.wait(lock, [&] { return request.granted; });
}

int TableWriteLocks::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(transacting_.size() +
                          std::count_if(starting_.begin(), starting_.end(),
                                        [](const Request* request) { return !request->granted; }));
}

void TableWriteLocks::Observe(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observed_ = static_cast<bool>(observer);
  observer_ = std::move(observer);
}

void TableWriteLocks::Tell(const Request& request) {
  if (!observed_.load(std::memory_order_relaxed)) return;
  if (!request.everything && request.names.empty()) return;
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The observer is copied so it runs without the mutex and may call back into these locks.
    observer = observer_;
  }
  if (!observer) return;
  std::string line = request.everything                     ? "all"
                     : request.write == TableWrite::kUpdate ? "update"
                     : request.write == TableWrite::kAppend ? "append"
                                                            : "both";
  for (const std::string& name : request.names) line += " " + name;
  observer(line);
}

void TableWriteLocks::Release(Held::Grant* grant) noexcept {
  const std::unique_ptr<Held::Grant> owned(grant);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Need& need : grant->needs) {
    --need.slot->holders;
    // released feeds the seen comparison in TryStart; the count is lost when the slot is erased as
    // unused.
    ++need.slot->released[static_cast<int>(need.way)];
    if (Unused(*need.slot)) slots_.erase(need.key);
  }
  Advance();
}

}  // namespace kavo_nox
