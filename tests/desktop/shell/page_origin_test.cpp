#include "desktop/shell/page_origin.hpp"

#include "desktop/shell/development_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::desktop::shell {
namespace {

struct PageCase {
  const char* address;
  bool shipped;      // a page of the program in a shipped build
  bool development;  // ... in a development run
};

// Whose pages count as the program's own (the access check and the window's
// navigation rule both ask): its own origin always, the development server's
// only in a development run, and nothing that merely looks like either.
TEST(ProgramPage, ItsOwnOriginAndInADevelopmentRunTheServers) {
  const DevelopmentServer development = development_server();
  const PageCase cases[] = {
      {"quillmesh://localhost/index.html", true, true},
      {"quillmesh://localhost/some/route", true, true},
      {"quillmesh://localhost", true, true},
      {"quillmesh://localhost?x#y", true, true},
      {"quillmesh://localhost.evil/", false, false},
      {"quillmesh://localhost:1/", false, false},
      {"http://localhost:1420/", false, true},
      {"http://localhost:1420", false, true},
      {"http://localhost:1420/src/main.tsx?t=1", false, true},
      {"http://localhost:1420#top", false, true},
      {"http://localhost:14200/", false, false},
      {"http://localhost:142/", false, false},
      {"http://localhost:1420.evil/", false, false},
      {"http://localhost:1420@evil/", false, false},
      {"https://localhost:1420/", false, false},
      {"http://127.0.0.1:1420/", false, false},
      {"ws://localhost:1420/", false, false},
      {"http://127.0.0.1:11111/health", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_program_page(c.address, nullptr), c.shipped) << c.address << " (shipped)";
    EXPECT_EQ(is_program_page(c.address, &development), c.development) << c.address << " (development run)";
  }
  EXPECT_FALSE(is_address_of("", "anything"));
}

}  // namespace
}  // namespace qm::desktop::shell
