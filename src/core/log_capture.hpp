// A sink that keeps every record in memory, for tests that assert log lines.
#pragma once

#include "core/log.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string module_path;
  std::string file;
  int line;
  std::string message;
};

class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<CapturedRecord> records() const;
  // Records of one target, in order.
  std::vector<CapturedRecord> for_target(std::string_view target) const;
  // Messages only, optionally limited to one target.
  std::vector<std::string> messages(std::optional<std::string_view> target = std::nullopt) const;
  bool contains(std::string_view message) const;
  void clear();
  // Waits until `done` holds for the records (checked at once and after each
  // record written, never on a clock); false when it still does not after
  // `timeout`. `done` runs under the sink's lock: it must not log.
  bool wait_until(const std::function<bool(const std::vector<CapturedRecord>&)>& done,
                  std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<CapturedRecord> records_;
};

// Installs a fresh CaptureSink for the lifetime of the scope, with the level
// filter given, and restores the previous sink and filter afterwards.
class ScopedCapture {
 public:
  explicit ScopedCapture(LevelFilter filter = LevelFilter::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  LevelFilter previous_filter_;
};

}  // namespace qm::log
