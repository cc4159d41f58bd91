/*
 * Keeps the process-wide sink and level, and passes formatted records on to the sink. The sink
 * pointer sits behind a mutex, while the level and a has-sink flag are atomics, so the check made
 * before formatting takes no lock. A record that passes it reaches dispatch, which calls the sink
 * with the mutex already released.
 */
#include "core/log.hpp"

#include "core/text.hpp"

#include <mutex>

namespace qm::log {

namespace detail {
// With Trace as the start value, installing a sink is enough to have all five levels recorded.
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Trace)};
std::atomic<bool> g_has_sink{false};
}  // namespace detail

namespace {
std::mutex g_sink_mutex;
std::shared_ptr<Sink> g_sink;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

void set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
  // Set under the lock, so that flag and pointer agree once two racing calls are done.
  detail::g_has_sink.store(g_sink != nullptr, std::memory_order_relaxed);
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

void set_max_level(LevelFilter filter) { detail::g_max_level.store(static_cast<int>(filter), std::memory_order_relaxed); }

LevelFilter max_level() { return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed)); }

void detail::dispatch(Level level, std::string_view target, std::string_view module_path, std::string_view file,
                      int line, std::string_view message) {
  std::shared_ptr<Sink> current = sink();
  // The sink may have been removed since enabled() read the flag. The local reference keeps it
  // alive through write even if another thread replaces it.
  if (!current) return;
  // One record is one line: texts that came from elsewhere (a bridge's log
  // line, a client id in the target) may hold line feeds or escapes.
  if (has_control_characters(message) || has_control_characters(target)) {
    const std::string safe_target = escape_control_characters(target);
    const std::string safe_message = escape_control_characters(message);
    current->write(Record{level, safe_target, module_path, file, line, safe_message});
    return;
  }
  current->write(Record{level, target, module_path, file, line, message});
}

}  // namespace qm::log
