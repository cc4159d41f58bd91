/*
 * Decides from the text alone whether "exec " can go before a command line: "node a.js" becomes
 * "exec node a.js", and a line that fails a check comes back as it was.
 */
#include "gateway/proxy/shell_command.hpp"

#include <array>
#include <string_view>

namespace qm::gateway {

namespace {

// Words that the shell itself acts on: with "exec" before them they would
// fail or mean something else.
constexpr std::array<std::string_view, 40> kShellWords = {
    "if",    "then",  "else",   "elif",   "fi",     "case",  "esac",     "for",   "while", "until",
    "do",    "done",  "!",      "{",      "}",      "[[",    "function", "select", "time", "cd",
    "export", "set",  "unset",  ".",      "source", "alias", "eval",     "exec",  "ulimit", "umask",
    "trap",  "read",  "wait",   "shift",  "return", "break", "continue", "exit",  "readonly", "command"};

}  // namespace

std::string shell_command_line(const std::string& command) {
  if (command.find_first_of(";&|<>()`{}\n\r#") != std::string::npos) return command;
  if (command.find("$(") != std::string::npos) return command;
  const auto begin = command.find_first_not_of(" \t");
  if (begin == std::string::npos) return command;
  const auto end = command.find_first_of(" \t", begin);
  // With no blank after the first word, npos as the count takes the rest of the line.
  const std::string_view first = std::string_view(command).substr(begin, end == std::string::npos ? end : end - begin);
  // "exec A=1 node" would look for a program called "A=1". A later "--port=1" does not matter.
  if (first.find('=') != std::string_view::npos) return command;
  for (const auto word : kShellWords) {
    if (first == word) return command;
  }
  return "exec " + command;
}

}  // namespace qm::gateway
