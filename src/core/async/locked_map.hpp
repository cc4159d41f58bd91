// A map shared by tasks behind an asynchronous mutex, held for one lookup,
// insert or removal at a time and never across anything else.
#pragma once

#include "core/async/mutex.hpp"
#include "core/async/runtime.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <utility>

namespace qm::async {

template <class Key, class Value>
class LockedMap {
 public:
  // A copy of the value under `key`, if there is one.
  Task<std::optional<Value>> find(Key key) {
    auto guard = co_await mutex_.lock();
    auto it = entries_.find(key);
    if (it == entries_.end()) co_return std::nullopt;
    co_return it->second;
  }

  // Stores `value` under `key`; a value already there is replaced and
  // released after the lock. The number of entries afterwards.
  Task<std::size_t> insert_or_assign(Key key, Value value) {
    std::optional<Value> replaced;  // destroyed after the guard
    auto guard = co_await mutex_.lock();
    if (auto it = entries_.find(key); it != entries_.end()) {
      replaced.emplace(std::exchange(it->second, std::move(value)));
    } else {
      entries_.emplace(std::move(key), std::move(value));
    }
    co_return entries_.size();
  }

  // Removes the entry of `key`, if any, releasing its value under the lock.
  // The number of entries afterwards.
  Task<std::size_t> erase(Key key) {
    auto guard = co_await mutex_.lock();
    entries_.erase(key);
    co_return entries_.size();
  }

  // Removes every entry and hands them over (released by the caller, after the lock).
  Task<std::map<Key, Value>> take_all() {
    std::map<Key, Value> taken;
    {
      auto guard = co_await mutex_.lock();
      taken.swap(entries_);
    }
    co_return taken;
  }

  Task<std::size_t> size() {
    auto guard = co_await mutex_.lock();
    co_return entries_.size();
  }

 private:
  Mutex mutex_;
  std::map<Key, Value> entries_;  // guarded by mutex_
};

}  // namespace qm::async
