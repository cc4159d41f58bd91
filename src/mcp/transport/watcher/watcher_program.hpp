// The watcher's program (watcher_main.c), built with the library and kept in
// it byte for byte (embed_watcher.cmake).
#pragma once

#include <span>

namespace qm::mcp::detail {

std::span<const unsigned char> watcher_program();

}  // namespace qm::mcp::detail
