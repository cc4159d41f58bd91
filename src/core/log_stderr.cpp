/*
 * Formats a record into one string and passes it to standard error in a single write call. The
 * mutex makes threads that share the sink take turns.
 */
#include "core/log_stderr.hpp"

#include <unistd.h>

#include <mutex>

namespace qm::log {

namespace {

class StderrSink final : public Sink {
 public:
  void write(const Record& record) override {
    std::string line = fmt::format("{} {}: {}\n", level_name(record.level), record.target, record.message);
    std::lock_guard lock(mutex_);
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }

 private:
  std::mutex mutex_;
};

}  // namespace

void log_to_stderr(LevelFilter filter) {
  // Off returns before touching anything, so a sink and level set earlier stay in force.
  if (filter == LevelFilter::Off) return;
  set_sink(std::make_shared<StderrSink>());
  set_max_level(filter);
}

const std::map<std::string, LevelFilter>& level_filter_names() {
  // Built on the first call and kept afterwards, so the returned reference stays valid for
  // callers.
  static const std::map<std::string, LevelFilter> names{
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace}};
  return names;
}

}  // namespace qm::log
