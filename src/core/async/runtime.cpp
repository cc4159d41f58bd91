#include "core/async/runtime.hpp"

#include "core/async/detail/wait.hpp"
#include "core/async/task_set.hpp"
#include "core/log.hpp"
#include "core/log_targets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qm::async {

#define QM_LOG_MODULE_PATH "qm_core::async::runtime"

namespace {

std::size_t at_least_one(std::size_t threads) { return threads == 0 ? 1 : threads; }

// Marks the io_context of a Runtime with one thread.
class OneThreadMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

// The context of the one-thread Runtime whose thread this is, if any: asked
// on every spawn, it spares the look-up of the mark (under the registry's
// lock) on the runtime's own thread.
thread_local const asio::execution_context* t_one_thread_context = nullptr;

// Joins every thread but the calling one, which cannot join itself.
void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

// Runs the context on the calling thread until it stops or runs out of work;
// an exception escaping a handler is logged and the thread goes on.
void run_logging_failures(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      QM_ERROR(log_target::kRuntime, "Uncaught exception in the runtime: {}", e.what());
    } catch (...) {
      QM_ERROR(log_target::kRuntime, "Uncaught exception in the runtime");
    }
  }
}

}  // namespace

// --- Runtime ---------------------------------------------------------------

struct Runtime::Impl {
  explicit Impl(int concurrency_hint) : context(concurrency_hint) {}
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::mutex stop_mutex;  // stop() and join() may be called from several threads
  std::mutex join_mutex;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t threads)
    : impl_(std::make_unique<Impl>(threads <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT)) {
  threads = at_least_one(threads);
  if (threads == 1) asio::make_service<OneThreadMark>(impl_->context);
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([context = &impl_->context, one_thread = threads == 1] {
      if (one_thread) t_one_thread_context = context;
      run_logging_failures(*context);
    });
  }
}

Runtime::Runtime(OnCallingThread) : impl_(std::make_unique<Impl>(1)) {
  asio::make_service<OneThreadMark>(impl_->context);
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::io_context& Runtime::context() { return impl_->context; }

Executor Runtime::executor() { return impl_->context.get_executor(); }

void Runtime::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->work.reset();
  impl_->context.stop();
}

void Runtime::join() {
  std::lock_guard lock(impl_->join_mutex);
  join_all(impl_->threads);
}

bool runs_on_one_thread(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return &context == t_one_thread_context || asio::has_service<OneThreadMark>(context);
}

void detail::block_on(Executor executor, Task<void> task) {
  std::promise<void> promise;
  auto done = promise.get_future();
  asio::co_spawn(std::move(executor), std::move(task),
                 [promise = std::move(promise)](std::exception_ptr error) mutable {
                   if (error) {
                     promise.set_exception(error);
                   } else {
                     promise.set_value();
                   }
                 });
  done.get();
}

void detail::run_here(Runtime& runtime, Task<void> task) {
  asio::io_context& context = runtime.context();
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) {
    failure = error;
    done = true;
    context.stop();  // what the task left running goes with the runtime
  });
  const auto* outer = std::exchange(t_one_thread_context, &context);
  run_logging_failures(context);
  t_one_thread_context = outer;
  if (!done) throw std::runtime_error("the runtime stopped before its task ended");
  if (failure) std::rethrow_exception(failure);
}

// --- BlockingPool ----------------------------------------------------------

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;  // guarded by `mutex`
  bool stopping = false;                   // guarded by `mutex`
  std::vector<std::thread> threads;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        QM_ERROR(log_target::kRuntime, "Uncaught exception in a blocking job: {}", e.what());
      } catch (...) {
        QM_ERROR(log_target::kRuntime, "Uncaught exception in a blocking job");
      }
      job = nullptr;  // what the job holds goes before the thread sleeps
      lock.lock();
    }
  }
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  threads = at_least_one(threads);
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  join_all(impl_->threads);
}

void BlockingPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->jobs.push_back(std::move(job));
  }
  impl_->wake.notify_one();
}

Task<void> BlockingPool::run_call(std::shared_ptr<detail::BlockingCall> call) {
  auto done = std::make_shared<detail::Completion>();
  post([call, done] {
    call->invoke();
    done->complete();
  });
  co_await detail::Completion::wait(done);
}

Executor without_strand(const Executor& executor) {
  if (const auto* strand = executor.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>())
    return strand->get_inner_executor();
  return executor;
}

// --- Timers ----------------------------------------------------------------

Task<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// Runs on a strand, which also runs the task and the timer: starting the pair,
// their completions and the cancellation of either never overlap.
Task<bool> timed(Task<void> task, Clock::duration duration) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer timer(strand, duration);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(task), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  // The task's own outcome decides: a value it produced is never dropped.
  if (!error) co_return true;
  if (!timer_error && detail::is_aborted(error)) co_return false;
  std::rethrow_exception(error);
}

}  // namespace

bool runs_serially(const Executor& executor) {
  return without_strand(executor) != executor || runs_on_one_thread(executor);
}

Task<bool> with_timeout(Task<void> task, Clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  if (runs_serially(executor)) co_return co_await timed(std::move(task), duration);
  // On a strand of its own; a task's, so that the caller's cancellation
  // never reaches it after its end (see run_as_task).
  co_return co_await run_as_task(executor, timed(std::move(task), duration), "timed");
}

bool detail::is_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace qm::async
