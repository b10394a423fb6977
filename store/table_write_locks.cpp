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

namespace {

const char* WriteName(TableWrite write) {
  switch (write) {
    case TableWrite::kUpdate:
      return "update";
    case TableWrite::kAppend:
      return "append";
    case TableWrite::kBoth:
      break;
  }
  return "both";
}

}  // namespace

TableWriteLocks::Held TableWriteLocks::Take(std::vector<LockedTable> tables, TableWrite write) {
  if (tables.empty()) return Held();
  std::sort(tables.begin(), tables.end(), [](const LockedTable& a, const LockedTable& b) {
    return std::less<const void*>()(a.storage, b.storage);
  });
  tables.erase(std::unique(tables.begin(), tables.end(),
                           [](const LockedTable& a, const LockedTable& b) {
                             return a.storage == b.storage;
                           }),
               tables.end());
  const Way way = write == TableWrite::kUpdate   ? Way::kFirst
                  : write == TableWrite::kAppend ? Way::kSecond
                                                 : Way::kAlone;
  auto grant = std::make_unique<Held::Grant>();
  grant->locks = this;
  std::function<void(const std::string&)> observer;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Acquire(lock, all_tables_, Way::kFirst);
    for (const LockedTable& table : tables) {
      Acquire(lock, tables_[table.storage], way);
      grant->tables.push_back(table.storage);
    }
    observer = observer_;
  }
  if (observer) {
    std::vector<std::string> names;
    for (const LockedTable& table : tables) names.push_back(table.name);
    std::sort(names.begin(), names.end());
    std::string line = WriteName(write);
    for (const std::string& name : names) line += " " + name;
    observer(line);
  }
  return Held(grant.release());
}

TableWriteLocks::Held TableWriteLocks::TakeAll() {
  auto grant = std::make_unique<Held::Grant>();
  grant->locks = this;
  std::function<void(const std::string&)> observer;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Acquire(lock, all_tables_, Way::kAlone);
    observer = observer_;
  }
  if (observer) observer("all");
  return Held(grant.release());
}

int TableWriteLocks::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void TableWriteLocks::Observe(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void TableWriteLocks::Acquire(std::unique_lock<std::mutex>& lock, Slot& slot, Way way) {
  const uint64_t ticket = next_ticket_++;
  slot.queue.push_back(ticket);
  const auto granted = [&] {
    return slot.queue.front() == ticket &&
           (slot.holders == 0 || (slot.way == way && way != Way::kAlone));
  };
  if (!granted()) {
    ++waiting_;
    changed_.wait(lock, granted);
    --waiting_;
  }
  slot.queue.pop_front();
  slot.way = way;
  ++slot.holders;
  // The next in line may share what was just granted.
  if (!slot.queue.empty()) changed_.notify_all();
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
