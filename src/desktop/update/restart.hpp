// Starting the program again after an update: the process image is replaced
// by the (new) executable with the arguments the program was started with.
#pragma once

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qm::desktop::update {

struct LaunchCommand {
  std::filesystem::path executable;
  std::vector<std::string> args;  // argv, argv[0] included
};

// This process's executable (from /proc/self/exe). The kernel names an
// executable that has been replaced "<path> (deleted)"; the path that the
// new program took over is given instead. The error is the system's text.
Expected<std::filesystem::path, std::string> own_executable();

// This process's executable and arguments (from /proc/self).
Expected<LaunchCommand, std::string> current_launch_command();

// Marks every descriptor above standard error close-on-exec (so that no
// listener, socket or file reaches the new program), unblocks every signal of
// the calling thread, and replaces the process with `command`. When that
// fails it logs "failed to restart app: {reason}" (ERROR, target "app_lib")
// and exits with status 1.
// REQUIRES: the program has ended its event loop and stopped the gateway
// host; nothing else runs that must finish first.
[[noreturn]] void restart_process(const LaunchCommand& command);

}  // namespace qm::desktop::update
