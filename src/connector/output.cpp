#include "connector/output.hpp"

#include <fmt/format.h>

#include <sys/uio.h>

#include <cerrno>
#include <system_error>

namespace qm::connector {

Expected<void, std::string> write_line(int fd, std::string_view text) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&newline, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      return unexpected(fmt::format("{} (os error {})", std::system_category().message(error), error));
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return {};
}

}  // namespace qm::connector
