// Which command lines the shell is told to replace itself with.
#include "gateway/proxy/shell_command.hpp"

#include <gtest/gtest.h>

namespace qm::gateway {
namespace {

// A prefix is right only for a single simple command, because exec replaces the shell and nothing
// after it would run: "exec node a.js; node b.js" would never reach b.js.
TEST(ShellCommandLine, OnePlainCommandIsExecutedInPlaceOfTheShellAnythingElseIsLeftAlone) {
  struct Case {
    const char* command;
    bool exec;
  };
  const Case cases[] = {
      {"node '/srv/my server.mjs' --stdio", true},
      {"  npx -y @modelcontextprotocol/server-everything", true},
      {"uvx mcp-server-fetch --user-agent \"$AGENT\"", true},
      {"exec sleep 600", false},        // already
      {"cd /srv && node index.js", false},
      {"node a.js; node b.js", false},
      {"node a.js | tee log", false},
      {"node a.js 2>/dev/null", false},
      {"(node a.js)", false},
      {"node \"$(which server)\"", false},
      {"node `which server`", false},
      {"DEBUG=1 node a.js", false},     // exec would take the assignment for the program
      {"if true; then node a.js; fi", false},
      {"export A=1", false},
      {"node a.js &", false},
      {"node a.js\nnode b.js", false},
      {"node a.js # comment", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The original text follows unchanged, leading blanks included, so "  npx -y" turns into
    // "exec", three spaces and "npx -y". A line that is left alone comes back byte for byte.
    EXPECT_EQ(shell_command_line(c.command), c.exec ? std::string("exec ") + c.command : std::string(c.command));
  }
}

}  // namespace
}  // namespace qm::gateway
