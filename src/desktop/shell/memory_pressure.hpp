// When the window's web process gives memory back: the memory pressure
// settings the shell hands WebKit for every web process of its context.
//
// WebKit's own limit is the machine's memory up to 3 GB, and its process
// releases nothing of its own accord before a third of it: a long session in
// the window grew by hundreds of megabytes first. Past the conservative share
// of this limit the process collects its script heap soon, drops its caches
// and hands the allocator's free pages back; past the strict share it does
// all that at once and throws compiled code away too. It is never ended for
// its memory (no kill share). WebKit judges the shares by the process's own
// (private) memory, not by its resident size, which holds the shared
// libraries besides.
#pragma once

#include <webkit2/webkit2.h>

namespace qm::desktop::shell {

inline constexpr unsigned kWebMemoryLimitMb = 768;
inline constexpr double kConservativeShare = 0.5;
inline constexpr double kStrictShare = 0.7;
inline constexpr double kMemoryPollSeconds = 5;
static_assert(0 < kConservativeShare && kConservativeShare < kStrictShare && kStrictShare < 1,
              "WebKit takes 0 < conservative < strict < 1");

// The settings above, owned by the caller (webkit_memory_pressure_settings_free).
// Every value reads back as set: WebKit refuses a share that is out of order
// with the other one in force, keeps its default and logs a CRITICAL.
WebKitMemoryPressureSettings* new_memory_pressure_settings();

}  // namespace qm::desktop::shell
