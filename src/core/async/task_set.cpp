#include "core/async/task_set.hpp"

#include "core/async/detail/wait.hpp"
#include "core/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

namespace qm::async {

#define QM_LOG_MODULE_PATH "qm_core::async::task_set"

namespace detail {

struct TaskSetCore {
  std::mutex mutex;
  std::unordered_map<TaskState*, std::shared_ptr<TaskState>> tasks;  // running ones only
};

// Completed when the task has ended.
struct TaskState : Completion {
  TaskState(const Executor& executor, std::string_view name, std::shared_ptr<TaskSetCore> set)
      : executor(executor), name(name), set(std::move(set)) {}
  TaskState(Executor&& executor, std::string_view name, std::shared_ptr<TaskSetCore> set)
      : executor(std::move(executor)), name(name), set(std::move(set)) {}

  const Executor executor;  // the task's strand, or the executor of a one-thread Runtime
  const std::string name;
  const std::shared_ptr<TaskSetCore> set;  // null for a lone task
  asio::cancellation_signal signal;        // emitted on `executor` only
  std::atomic<bool> abort_requested{false};
};

}  // namespace detail

namespace {

using detail::TaskSetCore;
using detail::TaskState;

void abort_task(const std::shared_ptr<TaskState>& state) {
  if (state->completed() || state->abort_requested.exchange(true)) return;
  // The signal is not thread-safe: it is emitted on the task's own executor.
  asio::post(state->executor, [state] {
    if (!state->completed()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

// Marks the task ended when the task's frame goes, whether it ran to its end
// or was destroyed unrun with the io_context.
class EndOfTask {
 public:
  explicit EndOfTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  EndOfTask(EndOfTask&& other) noexcept = default;
  EndOfTask& operator=(EndOfTask&&) = delete;
  ~EndOfTask() {
    if (!state_) return;
    if (state_->set) {  // first, so that a joiner sees the set without it
      std::shared_ptr<TaskState> entry;  // released after the set's lock
      std::lock_guard lock(state_->set->mutex);
      if (auto it = state_->set->tasks.find(state_.get()); it != state_->set->tasks.end()) {
        entry = std::move(it->second);
        state_->set->tasks.erase(it);
      }
    }
    state_->complete();
  }
  const TaskState& state() const { return *state_; }

 private:
  std::shared_ptr<TaskState> state_;
};

void log_failure(const TaskState& state, const char* what) {
  QM_ERROR("system:task", "Task {} failed: {}", state.name.empty() ? "(unnamed)" : state.name, what);
}

Task<void> run_task(EndOfTask end, Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) log_failure(end.state(), e.what());
  } catch (const std::exception& e) {
    log_failure(end.state(), e.what());
  } catch (...) {
    log_failure(end.state(), "unknown exception");
  }
}

std::shared_ptr<TaskState> start(const Executor& executor, Task<void> task, std::string_view name,
                                 std::shared_ptr<TaskSetCore> set) {
  // A strand of its own serialises the task with its cancellation; on one
  // thread nothing overlaps anyway, and a strand would only add a hop.
  auto state = runs_on_one_thread(executor)
                   ? std::make_shared<TaskState>(executor, name, std::move(set))
                   : std::make_shared<TaskState>(Executor(asio::make_strand(executor)), name, std::move(set));
  const auto& joined = state->set;
  if (joined) {
    std::lock_guard lock(joined->mutex);
    joined->tasks.emplace(state.get(), state);
  }
  // The completion handler keeps the state, and so the signal, alive until the
  // coroutine has let go of it.
  asio::co_spawn(state->executor, run_task(EndOfTask(state), std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  return state;
}

}  // namespace

// --- TaskHandle ------------------------------------------------------------

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

TaskHandle::TaskHandle(TaskHandle&& other) noexcept = default;

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { abort(); }

void TaskHandle::abort() {
  if (state_) abort_task(state_);
}

bool TaskHandle::finished() const {
  return !state_ || state_->completed();
}

Task<void> TaskHandle::join(Resume how) {
  if (state_) co_await detail::Completion::wait(state_, how);
}

void TaskHandle::detach() { state_.reset(); }

TaskHandle spawn(const Executor& executor, Task<void> task, std::string_view name) {
  return TaskHandle(start(executor, std::move(task), name, nullptr));
}

// --- TaskSet ---------------------------------------------------------------

TaskSet::TaskSet(Executor executor) : executor_(std::move(executor)), core_(std::make_shared<TaskSetCore>()) {}

TaskSet::~TaskSet() {
  abort_all();
  std::unordered_map<TaskState*, std::shared_ptr<TaskState>> tasks;  // released after the lock
  std::lock_guard lock(core_->mutex);
  tasks.swap(core_->tasks);
}

void TaskSet::spawn(Task<void> task, std::string_view name) { start(executor_, std::move(task), name, core_); }

namespace {

std::vector<std::shared_ptr<TaskState>> snapshot(TaskSetCore& core) {
  std::lock_guard lock(core.mutex);
  std::vector<std::shared_ptr<TaskState>> tasks;
  tasks.reserve(core.tasks.size());
  for (auto& [key, state] : core.tasks) tasks.push_back(state);
  return tasks;
}

}  // namespace

void TaskSet::abort_all() {
  for (auto& state : snapshot(*core_)) abort_task(state);
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.size();
}

std::vector<std::string> TaskSet::running_names() const {
  std::vector<std::string> names;
  for (const auto& state : snapshot(*core_)) names.push_back(state->name.empty() ? "(unnamed)" : state->name);
  return names;
}

Task<void> TaskSet::join_all() {
  auto tasks = snapshot(*core_);
  for (auto& state : tasks) co_await detail::Completion::wait(state);
}

}  // namespace qm::async
