// The interface's development server, for a development run (make dev): the
// window loads "http://localhost:1420/" (Vite, with hot reload) instead of
// the embedded files, under the development policy, which is the production
// policy with the server's WebSocket ("ws://localhost:1420") added to
// connect-src, plus "script-src 'self'"; the server's pages count as the
// program's own for the access check.
//
// Only a program built for a development run links this (the CMake option
// QM_DEVELOPMENT_RUN, which make dev sets in its own build folder): a shipped
// program holds neither the address nor the policy, and nothing it reads at
// run time can make it load another page than its own.
#pragma once

#include "desktop/shell/page_origin.hpp"

namespace qm::desktop::shell {

DevelopmentServer development_server();

}  // namespace qm::desktop::shell
