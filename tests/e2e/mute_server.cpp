// A stdio server that never answers, for the end-to-end tests: once it is up
// it lists the descriptors it holds, sends the list as one line of JSON,
// {"pid":…,"fds":[…]}, to the Unix socket named by MUTE_SERVER_REPORT, and
// then waits, reading nothing, until it is ended. The list is taken by the
// program itself after its start-up, so no library's start-up (a locale file
// opened just after exec) can show in it; the directory it reads is left out.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool send_report(const char* socket_path, const std::string& line) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof address.sun_path) return false;
  std::strcpy(address.sun_path, socket_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t done = 0; sent && done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) sent = false;
    else done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return sent;
}

}  // namespace

int main() {
  const std::vector<int> fds = open_descriptors();
  const char* socket_path = std::getenv("MUTE_SERVER_REPORT");
  if (socket_path == nullptr) {
    std::fputs("mute_server: MUTE_SERVER_REPORT names no socket\n", stderr);
    return 2;
  }
  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"fds\":[";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i > 0) line += ',';
    line += std::to_string(fds[i]);
  }
  line += "]}\n";
  if (!send_report(socket_path, line)) {
    std::perror("mute_server: cannot send the report");
    return 1;
  }
  for (;;) ::pause();
}
