#include "core/async/detail/wait.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

// The completions of one execution context's coroutines that wait in one of
// our primitives. Such a completion is held by its waiter, a local of the
// very frame it would resume: nothing else owns the frame, and a context that
// goes with waits still in it (a program stopped hard, a task left behind)
// would leave each frame, and all it holds, behind for good. So the context's
// end destroys them, as it destroys its sockets' and timers' operations: each
// frame then unwinds through the context like theirs.
class ParkedWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkedWaits(asio::execution_context& context) : service(context) {}
  ~ParkedWaits() override = default;

  // Takes `core` over (left as it is when the context has ended).
  // REQUIRES: under the mutex of `core`, in whose queue `waiter` now stands
  // with `resumer`.
  void park(Resumer& resumer, std::shared_ptr<WaitCore>& core, Waiter& waiter) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;  // nothing of the context runs any more
    resumer.parked_in_ = this;
    resumer.parked_core_ = std::move(core);
    resumer.parked_waiter_ = &waiter;
    resumer.parked_prev_ = nullptr;
    resumer.parked_next_ = head_;
    if (head_) head_->parked_prev_ = &resumer;
    head_ = &resumer;
  }

  // REQUIRES: under the mutex of the core `resumer` waits in.
  void unpark(Resumer& resumer) {
    {
      std::lock_guard lock(mutex_);
      unlink(resumer);
    }
    resumer.parked_in_ = nullptr;
    resumer.parked_waiter_ = nullptr;
    resumer.parked_core_.reset();
  }

 private:
  void unlink(Resumer& resumer) {
    (resumer.parked_prev_ ? resumer.parked_prev_->parked_next_ : head_) = resumer.parked_next_;
    if (resumer.parked_next_) resumer.parked_next_->parked_prev_ = resumer.parked_prev_;
    resumer.parked_prev_ = resumer.parked_next_ = nullptr;
  }

  // Takes each parked completion out of its queue, as a cancellation would,
  // and destroys it. A core's mutex comes before ours everywhere else, so it
  // is only tried here: a thread of another context that holds it (granting,
  // say) is let through.
  void shutdown() override {
    generation.fetch_add(1, std::memory_order_release);
    for (;;) {
      std::unique_ptr<Resumer> taken;
      {
        Wakeups wakeups;  // what the departure grants, resumed once both locks are gone
        std::unique_lock lock(mutex_);
        shut_down_ = true;
        if (!head_) return;
        Resumer& resumer = *head_;
        const std::shared_ptr<WaitCore> core = resumer.parked_core_;
        std::unique_lock core_lock(core->mutex, std::try_to_lock);
        if (!core_lock) {
          lock.unlock();
          std::this_thread::yield();
          continue;
        }
        unlink(resumer);
        lock.unlock();
        Waiter& waiter = *resumer.parked_waiter_;
        if (waiter.queue_) waiter.queue_->erase(waiter);
        waiter.resumer_ = nullptr;
        resumer.parked_in_ = nullptr;
        resumer.parked_waiter_ = nullptr;
        resumer.parked_core_.reset();
        taken.reset(&resumer);
        core->after_cancel(wakeups);
      }
      taken.reset();  // its frame unwinds through the context, as a socket operation's does
    }
  }

  std::mutex mutex_;
  Resumer* head_ = nullptr;  // guarded by mutex_
  bool shut_down_ = false;   // guarded by mutex_

 public:
  // Counts the ends of every context's parked waits.
  static inline std::atomic<std::uint64_t> generation{0};
};

void Resumer::unpark() { parked_in_->unpark(*this); }

namespace {

// The parked waits a thread used last, so that a wait that parks spares the
// look-up of the service under its context's registry lock. The end of any
// context's parked waits makes every thread's entry stale.
struct LastParkedWaits {
  const asio::execution_context* context = nullptr;
  ParkedWaits* waits = nullptr;
  std::uint64_t generation = 0;
};
thread_local LastParkedWaits t_last_parked_waits;

ParkedWaits& parked_waits_of(asio::execution_context& context) {
  auto& last = t_last_parked_waits;
  const std::uint64_t generation = ParkedWaits::generation.load(std::memory_order_acquire);
  if (last.context != &context || last.generation != generation) {
    last = {&context, &asio::use_service<ParkedWaits>(context), generation};
  }
  return *last.waits;
}

}  // namespace

struct WaitInitiation {
  std::shared_ptr<WaitCore> core;
  Waiter* waiter;
  FunctionRef<bool(Wakeups&)> enqueue;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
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
        // The lock's mutex stays alive: the parked completion holds its core.
        parked_waits_of(context).park(*resumer, core, *waiter);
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
