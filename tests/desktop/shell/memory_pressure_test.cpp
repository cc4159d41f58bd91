#include "desktop/shell/memory_pressure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::desktop::shell {
namespace {

// What GLib would have printed while one of these lives: WebKit refuses a
// value with a CRITICAL of g_return_if_fail, and keeps its own.
class GlibMessages {
 public:
  GlibMessages() { g_log_set_default_handler(&GlibMessages::keep, this); }
  ~GlibMessages() { g_log_set_default_handler(g_log_default_handler, nullptr); }
  GlibMessages(const GlibMessages&) = delete;
  GlibMessages& operator=(const GlibMessages&) = delete;

  const std::vector<std::string>& texts() const { return texts_; }

 private:
  static void keep(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<GlibMessages*>(self)->texts_.push_back(std::string(domain ? domain : "") + ": " + message);
  }
  std::vector<std::string> texts_;
};

// The web process gets the limit and both shares the shell means, not the
// default a refused share leaves in place.
TEST(MemoryPressureSettings, EveryValueReadsBackAsSetAndNoneIsRefused) {
  GlibMessages messages;
  g_autoptr(WebKitMemoryPressureSettings) settings = new_memory_pressure_settings();
  EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(settings), kWebMemoryLimitMb);
  EXPECT_EQ(webkit_memory_pressure_settings_get_conservative_threshold(settings), kConservativeShare);
  EXPECT_EQ(webkit_memory_pressure_settings_get_strict_threshold(settings), kStrictShare);
  EXPECT_EQ(webkit_memory_pressure_settings_get_kill_threshold(settings), 0.0) << "never ended for its memory";
  EXPECT_EQ(webkit_memory_pressure_settings_get_poll_interval(settings), kMemoryPollSeconds);
  EXPECT_EQ(messages.texts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::desktop::shell
