// How a stdio server's command line is handed to the shell. The line is the
// user's own and the shell runs it whole; when it is one plain command, the
// shell is told to replace itself with it ("exec"), so that the server is
// the gateway's own child and ends with the gateway however the gateway
// ends (the kernel kills a child when its parent's thread goes, but not the
// child's children).
#pragma once

#include <string>

namespace qm::gateway {

// `command` with "exec " before it when it is one simple command: no
// operator, redirection, grouping or substitution anywhere in it (quoted or
// not: the check is deliberately blunt), no leading variable assignment and
// no shell keyword or builtin first. Otherwise `command` unchanged.
std::string shell_command_line(const std::string& command);

}  // namespace qm::gateway
