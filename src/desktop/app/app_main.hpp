// The desktop program's entry: the shell with the interface built into the
// program, the gateway started by the shell's start-up hook, and the exit
// status:
//   0    the window was closed (or SIGINT/SIGTERM): the local server, its
//        connections and their child processes have ended;
//   1    the display could not be opened: "Error running application: ..."
//        on standard error;
//   101  the start-up hook failed: "Failed to setup app: error encountered
//        during setup hook: ..." on standard error.
// Log records from INFO up go to standard error.
#pragma once

#include "desktop/shell/page_origin.hpp"

#include <optional>

namespace qm::desktop {

// `development`: only for a program built for a development run
// (main_development.cpp); the window then shows the development server's page.
// `probe`: only for a test or benchmark program (tests/desktop/probe_main.cpp).
int app_main(int argc, char** argv, std::optional<shell::DevelopmentServer> development = std::nullopt,
             std::optional<shell::PageProbe> probe = std::nullopt);

}  // namespace qm::desktop
