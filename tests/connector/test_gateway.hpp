// A small WebSocket server standing in for the gateway: it records each
// opening handshake and every frame the bridge sends, and sends what a test
// tells it to. One connection at a time; its own I/O thread.
#pragma once

#include "support/support.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

class TestGateway {
 public:
  enum class Answer {
    Upgrade,  // a WebSocket server
    Refuse,   // answers every request 403 Forbidden
    Silent,   // accepts TCP connections and never answers
  };
  struct Options {
    Answer answer = Answer::Upgrade;
    bool read_frames = true;  // false: never read what the bridge sends
  };

  struct Request {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  };

  struct Frame {
    enum Kind { Text, Binary, Close, End } kind;
    std::string text;
    int close_code = 0;
    std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  };

  TestGateway();
  explicit TestGateway(Options options);
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  unsigned short port() const;
  // ws://127.0.0.1:<port><path>
  std::string url(const std::string& path = "/ws") const;

  // The next opening handshake, in arrival order.
  std::optional<Request> handshake(std::chrono::milliseconds timeout = kDeadline);
  // The next frame of the current connection: Close when the bridge closed it
  // (with its code), End when the TCP connection ended without a close.
  std::optional<Frame> next(std::chrono::milliseconds timeout = kDeadline);

  void send_text(std::string text);
  void send_binary(std::string data);
  void send_ping();
  void close(int code = 1000);
  // Drops the TCP connection without a close frame.
  void drop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The "log/message" notification the bridge sends, as text.
std::string log_frame(const std::string& client_id, const std::string& level, const std::string& message);

}  // namespace qm::test
