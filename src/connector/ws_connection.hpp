// The bridge's WebSocket client connection to the gateway. One task reads,
// another writes; both must run on the executor the connection was opened
// on, which runs one handler at a time (a strand, or a runtime with one
// thread) and so keeps the two directions from touching the stream at the
// same moment.
#pragma once

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "core/websocket_limits.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qm::connector {

// Refuses a URL whose port no connection can be made to: one over 65535, 0,
// empty, or anything but ASCII digits (the error names it); and one with a
// fragment, which a WebSocket URL cannot carry and whose "#" would take the
// client id appended after it out of the request. A text that is no URL at
// all, or names no port, passes: connect() reports what else is wrong with it.
Expected<void, std::string> check_ws_url(std::string_view url);

class WsConnection {
 public:
  enum class Received { Text, Binary, Close, Error, End };
  struct ReadResult {
    Received kind;
    std::string error;  // the read error's text, for Received::Error
  };

  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Opens the connection on the calling coroutine's executor: the URL must be
  // ws:// with a host (port 80 by default); the opening handshake carries only
  // Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key.
  // Before the handshake's first byte, the listener reached must be a socket
  // of this process's own user (else "the gateway's port is held by another
  // user (uid N)"). Resolution, TCP connect and handshake together get
  // `limit`. The error is one line for people.
  static async::Task<Expected<std::shared_ptr<WsConnection>, std::string>> connect(std::string url,
                                                                                   async::Clock::duration limit);

  // The next message; pings and pongs are answered and skipped by the
  // library. After Received::Text, text() holds the message until the next read.
  async::Task<ReadResult> read();
  std::string_view text() const;

  // Each text as one text message (fragmented above qm::ws::kMaxFrameBytes),
  // in order, in one write to the socket when it takes them all and they are
  // at most qm::ws::kBatchTexts; false when it failed. The texts are masked
  // in place: their content is gone afterwards.
  async::Task<bool> send_texts(std::span<std::string> texts);
  // Starts the closing handshake with the normal status; the reading side then
  // sees Received::Close when the peer answers.
  async::Task<void> close();
  // Drops the TCP connection at once: pending operations fail.
  void abort();

 private:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::connector
