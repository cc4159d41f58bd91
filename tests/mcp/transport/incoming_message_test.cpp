// Finding which request a reply answered from its first and last bytes only,
// and keeping those bytes of a text read piece by piece.
#include "mcp/transport/incoming_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::mcp {
namespace {

// A string id keeps its quotes in this form, as the case expecting "a\"b" with them shows, so a
// missing id can't be mistaken for a string id that reads none.
std::string shown(const std::optional<RequestId>& id) { return id ? to_string(*id) : "none"; }

TEST(FindReplyId, ReadsTheTopLevelIdFromEitherEnd) {
  const std::string long_text(10000, 'x');
  const struct {
    const char* name;
    // An empty head or tail makes the other end supply the id alone. Where both are given, they
    // are either the two ends of one cut text or the same whole text twice.
    std::string head;
    std::string tail;
    std::string id;
  } cases[] = {
      {"first, the rest cut off", R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"ab)", "", "5"},
      {"last, the start cut off", "", R"(xyz"}]},"jsonrpc":"2.0","id":"a\"b"})", R"("a\"b")"},
      {"last, before another member", "", R"(zz"}},"id":12,"jsonrpc":"2.0"})", "12"},
      {"spaces and an escaped key", R"( { "\u0069d" : 4 , "result" : 1)", "", "4"},
      {"after a nested value that fits", R"({"result":{"id":1,"a":[1,{"b":"}"}]},"id":2,"x)", "", "2"},
      {"after a string ending in a backslash", "", R"({"result":"a\\","id":6})", "6"},
      {"the same whole text both ways", R"({"result":{"x":tru},"id":8})", R"({"result":{"x":tru},"id":8})", "8"},
      {"only inside the result", R"({"result":{"id":9,"text":")" + long_text, long_text + R"("}})", "none"},
      {"a request of the server's", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")",
       R"("}})", "none"},
      {"a method at the end", R"({"jsonrpc":"2.0","id":1,"params":{"x":")", R"("},"method":"ping"})", "none"},
      {"an id that is no id", R"({"id":null,"error":{)", R"(},"id":1.5})", "none"},
      {"a number cut by the end", R"({"id":12)", "", "none"},
      {"no object", "Server listening", "Server listening", "none"},
      {"a string cut by the start", "", R"(ab","id":7})", "7"},
      {"backslashes run to the start", "", R"(\\","id":7})", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(find_reply_id(c.head, c.tail)), c.id) << c.name;
}

TEST(TextEdges, KeepsTheFirstAndLastBytesWhateverThePieces) {
  std::string text;
  // Counting up gives 20 + 270 + 3600 + 10000 = 13890 bytes in which neighbouring numbers differ,
  // so an edge kept from the wrong offset compares unequal.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ",";
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{5000}, text.size()}) {
    TextEdges edges;
    // substr clamps its count, so the last piece may be shorter: with pieces of 7 it holds 2
    // bytes.
    for (std::size_t at = 0; at < text.size(); at += piece) edges.append(std::string_view(text).substr(at, piece));
    EXPECT_EQ(edges.size(), text.size()) << piece;
    EXPECT_EQ(edges.head(), text.substr(0, TextEdges::kEdgeBytes)) << piece;
    // This needs a text of at least kEdgeBytes; with a shorter one the unsigned subtraction would
    // wrap and substr would throw.
    EXPECT_EQ(edges.tail(), text.substr(text.size() - TextEdges::kEdgeBytes)) << piece;
  }
  // A text shorter than an edge is whole in both head and tail, even when it came in two pieces.
  TextEdges short_text;
  short_text.append("ab");
  short_text.append("c");
  EXPECT_EQ(short_text.head(), "abc");
  EXPECT_EQ(short_text.tail(), "abc");
}

}  // namespace
}  // namespace qm::mcp
