// What the shell calls to run one of the program's own commands. The shell
// knows nothing of the gateway: the program hands it an invoker.
#pragma once

#include "core/result.hpp"

#include <functional>
#include <string>

namespace qm::desktop::shell {

// The JSON text of the value the page's call resolves with, or the text it
// is rejected with.
using CommandAnswer = Expected<std::string, std::string>;
using AnswerCallback = std::function<void(CommandAnswer)>;

class CommandInvoker {
 public:
  virtual ~CommandInvoker() = default;

  // Starts the command `name` with `args_json` (the JSON text of the call's
  // argument object) and returns at once; `answer` is called once, from any
  // thread, when the command has answered.
  virtual void invoke(std::string name, std::string args_json, AnswerCallback answer) = 0;
};

}  // namespace qm::desktop::shell
