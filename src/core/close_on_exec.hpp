// Descriptors of this process never reach a program it starts: every one is
// marked close-on-exec when it is opened. Where the opening call cannot say
// so itself (Asio opens and accepts sockets without SOCK_CLOEXEC), the mark
// is set right after it, and programs are started with every descriptor
// above the standard three closed as well.
#pragma once

namespace qm {

// Sets FD_CLOEXEC on `fd`; false (errno set) when the descriptor is not open.
bool set_close_on_exec(int fd);

}  // namespace qm
