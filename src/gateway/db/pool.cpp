#include "gateway/db/pool.hpp"

#include "core/async/channel.hpp"
#include "core/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qm::gateway::db {

#define QM_LOG_MODULE_PATH "qm_gateway::db::pool"

using async::Clock;
using sqlite::Connection;
using sqlite::DbError;
using sqlite::DbResult;

namespace detail {

struct Idle {
  std::unique_ptr<Connection> connection;
  Clock::time_point created;
  Clock::time_point since;
};

struct Waiter {
  std::uint64_t id;
  async::Sender<PooledConnection> sender;
};

// What lent connections need to find their way back: shared with them, so
// that it may go on any thread. It owns no thread.
struct PoolState : std::enable_shared_from_this<PoolState> {
  explicit PoolState(PoolOptions options) : options(options) {}

  const PoolOptions options;
  mutable std::mutex mutex;
  std::size_t size = 0;  // open connections and rights to open one handed out
  std::deque<Idle> idle;      // most recently returned last
  std::deque<Waiter> waiters;  // in arrival order
  std::uint64_t next_waiter = 0;
  bool closed = false;
  async::BlockingPool* blocking = nullptr;  // cleared before the pool's threads go

  bool expired(const Idle& idle_connection, Clock::time_point now) const {
    return now - idle_connection.since >= options.idle_timeout || now - idle_connection.created >= options.max_lifetime;
  }

  void give_back(std::unique_ptr<Connection> connection, Clock::time_point created);
  void forget_waiter(std::uint64_t id);
};

void PoolState::give_back(std::unique_ptr<Connection> connection, Clock::time_point created) {
  if (connection && connection->in_transaction()) {
    std::lock_guard lock(mutex);
    if (!closed && blocking != nullptr) {
      // Roll back on the pool's threads, then come back here.
      auto box = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
      blocking->post([self = shared_from_this(), box, created] {
        auto& rolled = *box;
        (void)rolled->execute_batch("ROLLBACK");
        // A connection that cannot leave its transaction is not lent again.
        if (rolled->in_transaction()) rolled.reset();
        self->give_back(std::move(rolled), created);
      });
      return;
    }
    // The pool is gone: closing the connection rolls the transaction back.
  }
  std::vector<async::Sender<PooledConnection>> senders;  // dropped once unlocked
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard lock(mutex);
    if (closed) {
      closing = std::move(connection);
      --size;
    } else {
      PooledConnection grant(std::move(connection), created, shared_from_this());
      bool handed = false;
      while (!handed && !waiters.empty()) {
        senders.push_back(std::move(waiters.front().sender));
        waiters.pop_front();
        // Fails only when that waiter has just gone; the grant is untouched then.
        handed = !senders.back().try_send(std::move(grant)).has_value();
      }
      if (!handed) {
        grant.pool_.reset();
        if (grant.connection_) {
          idle.push_back(Idle{std::move(grant.connection_), created, Clock::now()});
        } else {
          --size;
        }
      }
    }
  }
}

void PoolState::forget_waiter(std::uint64_t id) {
  std::optional<async::Sender<PooledConnection>> sender;
  std::lock_guard lock(mutex);
  auto found = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
  if (found == waiters.end()) return;  // already served: the grant waits in its channel
  sender.emplace(std::move(found->sender));
  waiters.erase(found);
  // `sender` goes after the lock: nothing was sent on it, so dropping it runs no release.
}

}  // namespace detail

PooledConnection::PooledConnection(std::unique_ptr<Connection> connection, Clock::time_point created,
                                   std::shared_ptr<detail::PoolState> pool)
    : connection_(std::move(connection)), created_(created), pool_(std::move(pool)) {}

PooledConnection::~PooledConnection() { release(); }

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    created_ = other.created_;
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void PooledConnection::release() {
  if (auto pool = std::move(pool_)) pool->give_back(std::move(connection_), created_);
  connection_.reset();
}

namespace {

// Wakes now and then to close idle connections that have outstayed the idle
// time-out or their lifetime.
async::Task<void> reap_idle_connections(std::weak_ptr<detail::PoolState> weak) {
  for (;;) {
    Clock::duration wait;
    {
      auto state = weak.lock();
      if (!state) co_return;
      std::lock_guard lock(state->mutex);
      const auto now = Clock::now();
      Clock::time_point next = now + state->options.idle_timeout;
      auto& idle = state->idle;
      for (auto it = idle.begin(); it != idle.end();) {
        if (state->expired(*it, now) && state->blocking != nullptr) {
          auto box = std::make_shared<std::unique_ptr<Connection>>(std::move(it->connection));
          state->blocking->post([box] { box->reset(); });
          --state->size;
          it = idle.erase(it);
        } else {
          next = std::min({next, it->since + state->options.idle_timeout, it->created + state->options.max_lifetime});
          ++it;
        }
      }
      wait = std::max<Clock::duration>(next - now, std::chrono::milliseconds(50));
    }
    co_await async::sleep_for(wait);
  }
}

}  // namespace

ConnectionPool::ConnectionPool(sqlite::ConnectOptions connect, PoolOptions options, async::Executor executor)
    : connect_(std::move(connect)),
      options_(options),
      blocking_(std::make_unique<async::BlockingPool>(std::max<std::size_t>(options.max_connections, 1))),
      state_(std::make_shared<detail::PoolState>(options)) {
  state_->blocking = blocking_.get();
  reaper_ = async::spawn(std::move(executor), reap_idle_connections(state_), "database pool reaper");
}

ConnectionPool::~ConnectionPool() {
  std::deque<detail::Idle> idle;
  std::deque<detail::Waiter> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->blocking = nullptr;
    idle = std::move(state_->idle);
    state_->size -= idle.size();
    waiters = std::move(state_->waiters);
  }
  reaper_.abort();
  idle.clear();
  waiters.clear();  // their channels close: those callers get the closed-pool error
}

async::Task<DbResult<std::shared_ptr<ConnectionPool>>> ConnectionPool::open(sqlite::ConnectOptions connect,
                                                                           PoolOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(connect), options, std::move(executor)));
  auto first = co_await pool->acquire();
  if (!first) co_return unexpected(std::move(first.error()));
  first->release();
  co_return pool;
}

std::optional<PooledConnection> ConnectionPool::take_idle_now() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->idle.empty()) return std::nullopt;
  // An expired one is replaced on the way that may open a connection.
  if (state_->expired(state_->idle.back(), Clock::now())) return std::nullopt;
  auto idle = std::move(state_->idle.back());
  state_->idle.pop_back();
  return PooledConnection(std::move(idle.connection), idle.created, state_);
}

async::Task<DbResult<PooledConnection>> ConnectionPool::acquire() {
  // Most calls find a connection idle and nobody waiting: theirs at once,
  // without the timer of the wait.
  if (auto idle = take_idle_now()) co_return std::move(*idle);
  const auto started = Clock::now();
  auto got = co_await async::with_timeout(acquire_in_order(), options_.acquire_timeout);
  if (!got) co_return unexpected(DbError::pool_timed_out());
  const auto waited = Clock::now() - started;
  if (waited > options_.slow_acquire_warning) {
    QM_WARN("system:db:pool", "Slow database connection acquire: waited {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  }
  co_return std::move(*got);
}

async::Task<DbResult<PooledConnection>> ConnectionPool::acquire_in_order() {
  auto state = state_;
  PooledConnection grant;
  std::unique_ptr<Connection> expired;
  std::optional<async::Receiver<PooledConnection>> receiver;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return unexpected(DbError::other("the database connection pool is closed"));
    if (state->waiters.empty() && !state->idle.empty()) {
      auto idle = std::move(state->idle.back());
      state->idle.pop_back();
      if (state->expired(idle, Clock::now())) {
        expired = std::move(idle.connection);
        grant = PooledConnection(nullptr, {}, state);
      } else {
        grant = PooledConnection(std::move(idle.connection), idle.created, state);
      }
    } else if (state->waiters.empty() && state->size < options_.max_connections) {
      ++state->size;
      grant = PooledConnection(nullptr, {}, state);
    } else {
      auto [sender, rx] = async::channel<PooledConnection>(1);
      id = state->next_waiter++;
      state->waiters.push_back(detail::Waiter{id, std::move(sender)});
      receiver.emplace(std::move(rx));
    }
  }
  if (receiver) {
    // Leaves the queue when the wait is abandoned; declared after the
    // receiver, so it runs first and a grant already sent stays in the
    // channel until the receiver goes, which gives it back.
    struct Leave {
      detail::PoolState& state;
      std::uint64_t id;
      ~Leave() { state.forget_waiter(id); }
    } leave{*state, id};
    auto item = co_await receiver->recv();
    if (!item) co_return unexpected(DbError::other("the database connection pool is closed"));
    grant = std::move(*item);
  }
  if (grant) co_return std::move(grant);
  // The right to open a connection (in place of an expired one, if any).
  auto open = [grant = std::move(grant), expired = std::move(expired),
               connect = connect_]() mutable -> DbResult<PooledConnection> {
    expired.reset();
    auto opened = Connection::open(connect);
    if (!opened) return unexpected(std::move(opened.error()));  // the right goes back with `grant`
    grant.connection_ = std::move(*opened);
    grant.created_ = Clock::now();
    return std::move(grant);
  };
  co_return co_await blocking_->run(std::move(open));
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->size;
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace qm::gateway::db
