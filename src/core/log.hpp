// Process-wide log facade. Every record carries a level, a target, the module
// path (component and file), the source file and the line. No sink is
// installed by default, so nothing is printed unless a program asks for it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace qm::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level that is still recorded; Off records nothing.
enum class LevelFilter : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
  Level level;
  std::string_view target;
  std::string_view module_path;
  std::string_view file;
  int line;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs (or with nullptr removes) the process-wide sink. Thread-safe.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

void set_max_level(LevelFilter filter);
LevelFilter max_level();

namespace detail {
extern std::atomic<int> g_max_level;
extern std::atomic<bool> g_has_sink;
void dispatch(Level level, std::string_view target, std::string_view module_path, std::string_view file,
              int line, std::string_view message);
}  // namespace detail

// True when a record of this level would reach a sink.
inline bool enabled(Level level) {
  return detail::g_has_sink.load(std::memory_order_relaxed) &&
         static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void write(Level level, std::string_view target, std::string_view module_path, std::string_view file, int line,
           fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  fmt::memory_buffer buffer;
  fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
  detail::dispatch(level, target, module_path, file, line, std::string_view(buffer.data(), buffer.size()));
}

}  // namespace qm::log

// Each source file that logs names its module path once, after its includes, e.g.
//   #define QM_LOG_MODULE_PATH "qm_gateway::proxy::client"
// and then writes QM_INFO("system:proxy", "Connected {}", id). A macro rather
// than a file-local constant, so that the files a unity build joins into one
// unit each keep their own: the build undefines it before each file
// (qm_target_defaults in cmake/QmBuild.cmake). The arguments are evaluated
// only when the record is kept, so a record of a level that is off builds no
// text (a dump of an id, an error's description).
#define QM_LOG(level, target, ...)                                                                     \
  (::qm::log::enabled(level)                                                                           \
       ? ::qm::log::write(level, target, QM_LOG_MODULE_PATH, __FILE__, __LINE__, __VA_ARGS__) \
       : void())
#define QM_ERROR(target, ...) QM_LOG(::qm::log::Level::Error, target, __VA_ARGS__)
#define QM_WARN(target, ...) QM_LOG(::qm::log::Level::Warn, target, __VA_ARGS__)
#define QM_INFO(target, ...) QM_LOG(::qm::log::Level::Info, target, __VA_ARGS__)
#define QM_DEBUG(target, ...) QM_LOG(::qm::log::Level::Debug, target, __VA_ARGS__)
#define QM_TRACE(target, ...) QM_LOG(::qm::log::Level::Trace, target, __VA_ARGS__)
