// A sink that keeps every record in memory, for tests that assert log lines.
#pragma once

#include "core/log.hpp"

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

 private:
  mutable std::mutex mutex_;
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
