/*
 * Stores a copy of each record under a mutex and wakes the waiting threads, so that a test can
 * query or await what was logged. Queries return copies made under the same mutex, which stay
 * valid after later writes or clear(). ScopedCapture puts such a sink in place of the current one
 * and undoes that when it is destroyed.
 */
#include "core/log_capture.hpp"

namespace qm::log {

void CaptureSink::write(const Record& r) {
  {
    std::lock_guard lock(mutex_);
    // The record holds only views, which may point into buffers that end with the log call, so the
    // texts are copied.
    records_.push_back(CapturedRecord{r.level, std::string(r.target), std::string(r.module_path),
                                      std::string(r.file), r.line, std::string(r.message)});
  }
  written_.notify_all();
}

bool CaptureSink::wait_until(const std::function<bool(const std::vector<CapturedRecord>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The mutex is released during the wait, so write() can append, and is held again whenever
  // `done` runs.
  return written_.wait_for(lock, timeout, [&] { return done(records_); });
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<CapturedRecord> CaptureSink::for_target(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedRecord> out;
  for (const auto& r : records_)
    if (r.target == target) out.push_back(r);
  return out;
}

std::vector<std::string> CaptureSink::messages(std::optional<std::string_view> target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_)
    if (!target || r.target == *target) out.push_back(r.message);
  return out;
}

bool CaptureSink::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message == message) return true;
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture(LevelFilter filter)
    : sink_(std::make_shared<CaptureSink>()), previous_(qm::log::sink()), previous_filter_(max_level()) {
  set_max_level(filter);
  set_sink(sink_);
}

ScopedCapture::~ScopedCapture() {
  // Nested scopes must end in reverse order, as each puts back what it found at its start.
  set_sink(previous_);
  set_max_level(previous_filter_);
}

}  // namespace qm::log
