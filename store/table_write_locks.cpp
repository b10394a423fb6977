#include "store/table_write_locks.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

namespace kavo_nox {

struct TableWriteLocks::Held::Grant {
  TableWriteLocks* locks;
  std::vector<const void*> tables;  // empty for TakeAll
};

TableWriteLocks::Held::Held(Held&& other) noexcept : grant_(other.grant_.exchange(nullptr)) {}

TableWriteLocks::Held& TableWriteLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    Release();
    grant_ = other.grant_.exchange(nullptr);
  }
  return *this;
}

void TableWriteLocks::Held::Release() noexcept {
  if (Grant* grant = grant_.exchange(nullptr)) grant->locks->Release(grant);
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

bool TableWriteLocks::Shares(const Slot& slot, Way way) {
  return slot.holders == 0 || (slot.way == way && way != Way::kAlone);
}

bool TableWriteLocks::GrantableAtOnce(const Slot& slot, Way way) {
  return slot.queue.empty() && Shares(slot, way);
}

void TableWriteLocks::Grant(Slot& slot, Way way) {
  slot.way = way;
  ++slot.holders;
}

void TableWriteLocks::Order(std::vector<LockedTable>& tables) {
  std::sort(tables.begin(), tables.end(), [](const LockedTable& a, const LockedTable& b) {
    return std::less<const void*>()(a.storage, b.storage);
  });
  tables.erase(std::unique(tables.begin(), tables.end(),
                           [](const LockedTable& a, const LockedTable& b) {
                             return a.storage == b.storage;
                           }),
               tables.end());
}

TableWriteLocks::Held TableWriteLocks::Take(std::vector<LockedTable> tables, TableWrite write) {
  if (tables.empty()) return Held();
  Order(tables);
  const Way way = WayOf(write);
  auto grant = std::make_unique<Held::Grant>(Held::Grant{this, {}});
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Acquire(lock, all_tables_, Way::kFirst);
    for (const LockedTable& table : tables) {
      Acquire(lock, tables_[table.storage], way);
      grant->tables.push_back(table.storage);
    }
  }
  Tell(tables, write);
  return Held(grant.release());
}

TableWriteLocks::Held TableWriteLocks::TakeAll() {
  auto grant = std::make_unique<Held::Grant>(Held::Grant{this, {}});
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Acquire(lock, all_tables_, Way::kAlone);
  }
  Tell({}, TableWrite::kBoth);
  return Held(grant.release());
}

std::optional<TableWriteLocks::Held> TableWriteLocks::TryTake(std::vector<LockedTable> tables,
                                                              TableWrite write) {
  if (tables.empty()) return Held();
  Order(tables);
  const Way way = WayOf(write);
  auto grant = std::make_unique<Held::Grant>(Held::Grant{this, {}});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!GrantableAtOnce(all_tables_, Way::kFirst)) return std::nullopt;
    for (const LockedTable& table : tables) {
      const auto it = tables_.find(table.storage);
      if (it != tables_.end() && !GrantableAtOnce(it->second, way)) return std::nullopt;
    }
    Grant(all_tables_, Way::kFirst);
    for (const LockedTable& table : tables) {
      Grant(tables_[table.storage], way);
      grant->tables.push_back(table.storage);
    }
  }
  Tell(tables, write);
  return Held(grant.release());
}

std::optional<TableWriteLocks::Held> TableWriteLocks::TryTakeAll() {
  auto grant = std::make_unique<Held::Grant>(Held::Grant{this, {}});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!GrantableAtOnce(all_tables_, Way::kAlone)) return std::nullopt;
    Grant(all_tables_, Way::kAlone);
  }
  Tell({}, TableWrite::kBoth);
  return Held(grant.release());
}

int TableWriteLocks::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void TableWriteLocks::Observe(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observed_ = static_cast<bool>(observer);
  observer_ = std::move(observer);
}

void TableWriteLocks::Acquire(std::unique_lock<std::mutex>& lock, Slot& slot, Way way) {
  if (!GrantableAtOnce(slot, way)) {
    const uint64_t ticket = next_ticket_++;
    slot.queue.push_back(ticket);
    ++waiting_;
    changed_.wait(lock, [&] { return slot.queue.front() == ticket && Shares(slot, way); });
    --waiting_;
    slot.queue.pop_front();
    // The next in line may share what is granted now.
    if (!slot.queue.empty()) changed_.notify_all();
  }
  Grant(slot, way);
}

void TableWriteLocks::Tell(const std::vector<LockedTable>& tables, TableWrite write) {
  if (!observed_.load(std::memory_order_relaxed)) return;
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (!observer) return;
  if (tables.empty()) {
    observer("all");
    return;
  }
  std::vector<std::string> names;
  for (const LockedTable& table : tables) names.push_back(table.name);
  std::sort(names.begin(), names.end());
  std::string line = write == TableWrite::kUpdate   ? "update"
                     : write == TableWrite::kAppend ? "append"
                                                    : "both";
  for (const std::string& name : names) line += " " + name;
  observer(line);
}

void TableWriteLocks::Release(Held::Grant* grant) noexcept {
  const std::unique_ptr<Held::Grant> owned(grant);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const void* storage : grant->tables) {
      auto it = tables_.find(storage);
      Slot& slot = it->second;
      --slot.holders;
      if (slot.holders == 0 && slot.queue.empty()) tables_.erase(it);
    }
    --all_tables_.holders;
  }
  changed_.notify_all();
}

}  // namespace kavo_nox
