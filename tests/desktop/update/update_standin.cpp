// The program that the restart test's update installs: it writes the
// arguments it was started with and the descriptors it found open to the
// file named by QM_STANDIN_REPORT ("arg <text>" and "fd <number>" lines).
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* report = std::getenv("QM_STANDIN_REPORT");
  if (report == nullptr) return 2;
  // The descriptors first, before the report's own is opened.
  std::vector<int> open_fds;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 3;
  const int own = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) open_fds.push_back(static_cast<int>(fd));
  }
  ::closedir(listing);
  std::sort(open_fds.begin(), open_fds.end());

  std::ofstream out(report);
  for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
  for (const int fd : open_fds) out << "fd " << fd << "\n";
  return out ? 0 : 4;
}
