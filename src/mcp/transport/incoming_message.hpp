// How a transport reads one message text that a server sent (a line on a
// pipe, an HTTP body, one server-sent event), and what it hands on when the
// text cannot be read.
//
// Texts are read as the official SDK client reads them: bytes that are not
// UTF-8 and escapes of lone surrogates become U+FFFD, and the message is
// handled as usual. A text that is still not JSON, or is larger than the
// transport's bound, is no message; when it is a reply whose "id" can be read
// (from its first and last bytes: a bound text is never kept whole), the
// request it answered is settled with a JSON-RPC error that says what
// happened, so that no call waits for an answer that was dropped. The client
// service routes that error like any answer: to the request in flight with
// that id, or nowhere.
#pragma once

#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::mcp {

// The answer a request gets when its reply was not JSON.
inline constexpr std::string_view kReplyNotJson = "the server sent a reply that is not JSON";

// One message text, parsed as the SDK client parses it.
Expected<json::Value, json::ParseError> parse_incoming(std::string_view text, const Limits& limits);

// "the server's reply is larger than 64 MiB" for a bound of 64 MiB ("… than
// 1000 bytes" for a bound that is no whole number of MiB).
std::string reply_too_large_text(std::size_t max_message_bytes);

// The JSON-RPC error response (code -32603, `message`) that settles the
// request a text that is no message answered, when its id can be read (see
// find_reply_id); nothing otherwise.
std::optional<json::Value> settle_unreadable(std::string_view head, std::string_view tail, std::string_view message);

// The first and the last bytes of a text read piece by piece, of which only
// these are kept: enough to read the "id" of a reply from either end.
class TextEdges {
 public:
  static constexpr std::size_t kEdgeBytes = 4096;

  void append(std::string_view piece);
  void clear();
  std::size_t size() const { return size_; }
  std::string_view head() const { return head_; }
  // The last bytes in order (at most kEdgeBytes of them).
  std::string_view tail() const;

 private:
  std::string head_;
  std::string tail_;  // the last bytes: at least kEdgeBytes of them (once there are), at most twice that
  std::size_t size_ = 0;
};

// The "id" of a reply that was not read whole: a member of its top-level
// object, found by reading members forward from the text's start (`head`)
// or backward from its end (`tail`) as far as each reaches. Nothing when no
// "id" can be read, or when a "method" member shows the text to be a
// request or a notification (whose id is the server's own, not ours).
// `head` and `tail` may be the same whole text.
std::optional<RequestId> find_reply_id(std::string_view head, std::string_view tail);

}  // namespace qm::mcp
