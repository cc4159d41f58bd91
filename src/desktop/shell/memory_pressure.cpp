#include "desktop/shell/memory_pressure.hpp"

namespace qm::desktop::shell {

WebKitMemoryPressureSettings* new_memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kWebMemoryLimitMb);
  // A new settings object holds WebKit's defaults, conservative 0.33 below
  // strict 0.5, and each share must stay on its side of the other one: the
  // strict share goes up first, then the conservative one below it.
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictShare);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeShare);
  webkit_memory_pressure_settings_set_poll_interval(settings, kMemoryPollSeconds);
  return settings;
}

}  // namespace qm::desktop::shell
