/*
 * Counts free bytes under one mutex and hands them out as move-only holders that return what they
 * hold when destroyed. Taking lowers `available_`; `give_back` raises it and wakes both kinds of
 * waiter, coroutine and blocked thread. Both takes call `shared_from_this`, so a shared_ptr must
 * own the budget.
 */
#include "connector/line_budget.hpp"

#include <utility>

namespace qm::connector {

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

HeldBytes::~HeldBytes() {
  if (budget_ && bytes_ > 0) budget_->give_back(bytes_);
}

// The budget's count stays as it is: of 100 bytes held, split(30) leaves 70 here and puts 30 in
// the new holder.
HeldBytes HeldBytes::split(std::size_t bytes) {
  bytes_ -= bytes;
  return HeldBytes(budget_, bytes);
}

// The exchange leaves `other` at zero, so its destructor gives nothing back.
void HeldBytes::merge(HeldBytes other) {
  if (!budget_) budget_ = other.budget_;
  bytes_ += std::exchange(other.bytes_, 0);
}

void HeldBytes::release(std::size_t bytes) {
  if (bytes == 0) return;
  bytes_ -= bytes;
  if (budget_) budget_->give_back(bytes);
}

bool LineBudget::try_take(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (available_ < bytes) return false;
  available_ -= bytes;
  return true;
}

void LineBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    available_ += bytes;
  }
  freed_blocking_.notify_all();
  freed_.notify_one();
}

std::size_t LineBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

async::Task<HeldBytes> LineBudget::take(std::size_t bytes) {
  // Nearly always free at once: waiting costs a suspension.
  while (!try_take(bytes)) co_await freed_.wait();
  co_return HeldBytes(shared_from_this(), bytes);
}

HeldBytes LineBudget::take_blocking(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  freed_blocking_.wait(lock, [&] { return available_ >= bytes; });
  available_ -= bytes;
  return HeldBytes(shared_from_this(), bytes);
}

}  // namespace qm::connector
