// quillmesh with a page probe, for the tests and benchmarks that drive or
// time the window's page without WebDriver: the script in the file named by
// QM_PAGE_PROBE runs in every document of the window after the invoke
// script, and what it posts to window.webkit.messageHandlers.quillmesh_probe
// appears on standard error as "INFO app_lib::shell: Page probe: <text>".
// Never installed or packaged: only the test build makes it.
#include "desktop/app/app_main.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  const char* path = std::getenv("QM_PAGE_PROBE");
  if (!path || !*path) {
    std::cerr << "QM_PAGE_PROBE names no script file\n";
    return 2;
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream script;
  script << file.rdbuf();
  if (!file) {
    std::cerr << "Cannot read the page probe " << path << "\n";
    return 2;
  }
  return qm::desktop::app_main(argc, argv, std::nullopt, qm::desktop::shell::PageProbe{script.str()});
}
