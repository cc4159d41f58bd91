// A deliberately plain peer for the local server's tests: HTTP requests and
// WebSocket frames written byte by byte over a blocking loopback socket, so
// that tests can send what no well-behaved client library would.
#pragma once

#include "core/random.hpp"
#include "support/support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::test {

class RawSocket {
 public:
  explicit RawSocket(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // False when the peer has closed its side.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `n` bytes are buffered; false on end of stream or time-out.
  bool fill(std::size_t n, std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.size() < n) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until `marker` is buffered; the position after it, or nullopt.
  std::optional<std::size_t> fill_until(std::string_view marker,
                                        std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto at = buffer_.find(marker); at != std::string::npos) return at + marker.size();
      if (!read_some(deadline)) return std::nullopt;
    }
  }
  // True when the peer closes (or resets) the connection within `timeout`,
  // whatever it still sends before that.
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string take(std::size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  const std::string& buffered() const { return buffer_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Reads one response; its body by Content-Length (none for a HEAD request).
inline std::optional<HttpReply> read_reply(RawSocket& socket, bool head_request = false) {
  const auto end = socket.fill_until("\r\n\r\n");
  if (!end) return std::nullopt;
  const std::string head = socket.take(*end);
  HttpReply reply;
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t pos = line_end + 2;
  while (pos < head.size() - 2) {
    line_end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace(std::move(name), std::move(value));
  }
  if (head_request || reply.status == 101) return reply;
  const std::size_t length = std::stoul(reply.header("content-length").value_or("0"));
  if (!socket.fill(length)) return std::nullopt;
  reply.body = socket.take(length);
  return reply;
}

inline std::optional<HttpReply> http_request(unsigned short port, const std::string& request, bool head = false) {
  RawSocket socket(port);
  if (!socket.send(request)) return std::nullopt;
  return read_reply(socket, head);
}

// "GET {target} HTTP/1.1" with Host, the given extra header lines and an empty line.
inline std::string get_request(std::string_view target, std::string_view extra_headers = {},
                               std::string_view method = "GET") {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  out.append(extra_headers);
  out.append("Connection: close\r\n\r\n");
  return out;
}

inline constexpr std::string_view kHandshakeHeaders =
    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

inline std::string handshake_request(std::string_view target, std::string_view extra_headers = {}) {
  std::string out;
  out.append("GET ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n");
  out.append(kHandshakeHeaders).append(extra_headers).append("\r\n");
  return out;
}

// WebSocket frames by hand (RFC 6455, 5.2).
enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

struct Frame {
  std::uint8_t opcode = 0;
  bool fin = true;
  std::string payload;
};

inline std::string encode_frame(std::uint8_t opcode, std::string_view payload, bool masked = true, bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  if (!masked) return out.append(payload);
  const std::uint32_t key = static_cast<std::uint32_t>(random_u64());
  const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                        static_cast<char>(key)};
  out.append(mask, 4);
  const std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
  return out;
}

class RawWebSocket {
 public:
  explicit RawWebSocket(unsigned short port) : socket_(port) {}

  // Sends the handshake and reads the answer; the reply (status 101 on success).
  std::optional<HttpReply> open(std::string_view target, std::string_view extra_headers = {}) {
    if (!socket_.send(handshake_request(target, extra_headers))) return std::nullopt;
    return read_reply(socket_);
  }

  bool send_frame(std::uint8_t opcode, std::string_view payload, bool masked = true, bool fin = true) {
    return socket_.send(encode_frame(opcode, payload, masked, fin));
  }
  bool send_text(std::string_view text) { return send_frame(kText, text); }

  // The next frame from the server; nullopt at the end of the stream or after `timeout`.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = kDeadline) {
    if (!socket_.fill(2, timeout)) return std::nullopt;
    const auto& b = socket_.buffered();
    Frame frame;
    frame.fin = (static_cast<std::uint8_t>(b[0]) & 0x80) != 0;
    frame.opcode = static_cast<std::uint8_t>(b[0]) & 0x0F;
    std::uint64_t length = static_cast<std::uint8_t>(b[1]) & 0x7F;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (!socket_.fill(2 + extra, timeout)) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<std::uint8_t>(socket_.buffered()[2 + i]);
      header += extra;
    }
    if (!socket_.fill(header + length, timeout)) return std::nullopt;
    socket_.take(header);
    frame.payload = socket_.take(static_cast<std::size_t>(length));
    return frame;
  }
  // The next text frame, skipping none: nullopt when the next frame is not text.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = kDeadline) {
    auto frame = read_frame(timeout);
    if (!frame || frame->opcode != kText) return std::nullopt;
    return frame->payload;
  }
  // A normal close frame from us.
  bool send_close() { return send_frame(kClose, std::string("\x03\xE8", 2)); }
  // The closing handshake as a client does it: our close frame, the peer's
  // answer (frames before it skipped), then our side of the TCP connection.
  bool close_handshake() {
    if (!send_close()) return false;
    for (;;) {
      auto frame = read_frame();
      if (!frame) return false;
      if (frame->opcode == kClose) break;
    }
    socket_.shutdown_write();
    return true;
  }

  RawSocket& socket() { return socket_; }

 private:
  RawSocket socket_;
};

}  // namespace qm::test
