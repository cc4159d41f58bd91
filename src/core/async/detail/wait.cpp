#include "core/async/detail/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>

namespace qm::async::detail {

namespace {

template <class Handler>
class HandlerResumer final : public Resumer {
 public:
  explicit HandlerResumer(Handler handler) : handler_(std::move(handler)) {}

  void resume() noexcept override {
    boost::system::error_code ec;
    if (aborted()) ec = asio::error::operation_aborted;
    auto executor = asio::get_associated_executor(handler_);
    Handler handler = std::move(handler_);
    const bool here = in_place();
    delete this;
    auto completion = [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); };
    if (here) {
      asio::dispatch(executor, std::move(completion));
    } else {
      asio::post(executor, std::move(completion));
    }
  }

 private:
  Handler handler_;
};

// Wakes a thread blocked in wait_blocking().
class ThreadResumer final : public Resumer {
 public:
  struct Signal {
    std::mutex mutex;
    std::condition_variable woken;
    bool done = false;
    bool aborted = false;
  };

  explicit ThreadResumer(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}

  void resume() noexcept override {
    auto signal = std::move(signal_);
    const bool was_aborted = aborted();
    delete this;
    {
      std::lock_guard lock(signal->mutex);
      signal->done = true;
      signal->aborted = was_aborted;
    }
    signal->woken.notify_one();
  }

 private:
  std::shared_ptr<Signal> signal_;
};

// Installed in the waiting coroutine's cancellation slot. A waiter that is
// still queued leaves its queue and resumes with operation_aborted; one that
// was granted already keeps its grant.
struct CancelHandler {
  CancelHandler(std::shared_ptr<WaitCore> core, Waiter* waiter) : core(std::move(core)), waiter(waiter) {}

  std::shared_ptr<WaitCore> core;
  Waiter* waiter;

  void operator()(asio::cancellation_type_t) const {
    Wakeups wakeups;
    std::lock_guard lock(core->mutex);
    if (!waiter->queued()) return;
    wakeups.abort(*waiter);
    core->after_cancel(wakeups);
  }
};

}  // namespace

struct WaitInitiation {
  std::shared_ptr<WaitCore> core;
  Waiter* waiter;
  FunctionRef<bool(Wakeups&)> enqueue;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto resumer = std::make_unique<HandlerResumer<Handler>>(std::move(handler));
    // Installed before the waiter becomes visible to other threads.
    if (slot.is_connected()) slot.template emplace<CancelHandler>(core, waiter);
    bool queued = false;
    {
      Wakeups wakeups;
      std::lock_guard lock(core->mutex);
      waiter->resumer_ = resumer.get();
      queued = enqueue(wakeups);
      if (queued) {
        resumer.release();
      } else {
        waiter->resumer_ = nullptr;
      }
    }
    if (!queued) resumer.release()->resume();
  }
};

Task<void> wait(std::shared_ptr<WaitCore> core, Waiter* waiter, FunctionRef<bool(Wakeups&)> enqueue) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      WaitInitiation{std::move(core), waiter, enqueue}, asio::use_awaitable);
}

bool wait_blocking(WaitCore& core, Waiter* waiter, FunctionRef<bool(Wakeups&)> enqueue) {
  auto signal = std::make_shared<ThreadResumer::Signal>();
  auto resumer = std::make_unique<ThreadResumer>(signal);
  {
    Wakeups wakeups;
    std::lock_guard lock(core.mutex);
    waiter->resumer_ = resumer.get();
    if (!enqueue(wakeups)) {  // served at once
      waiter->resumer_ = nullptr;
      return true;
    }
    resumer.release();  // owned by the waiter until it is granted
  }
  std::unique_lock lock(signal->mutex);
  signal->woken.wait(lock, [&] { return signal->done; });
  return !signal->aborted;
}

void Completion::complete() {
  Wakeups wakeups;
  std::lock_guard lock(mutex);
  completed_ = true;
  wakeups.grant_all(waiters_);
}

bool Completion::completed() {
  std::lock_guard lock(mutex);
  return completed_;
}

Task<void> Completion::wait(std::shared_ptr<Completion> completion, Resume how) {
  if (completion->completed()) co_return;
  Waiter waiter;
  waiter.set_resume(how);
  auto enqueue = [&](Wakeups&) {
    if (completion->completed_) return false;
    completion->waiters_.push_back(waiter);
    return true;
  };
  co_await detail::wait(completion, &waiter, enqueue);
}

}  // namespace qm::async::detail
