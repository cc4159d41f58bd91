// The program's commands by name: each a row of {name, handler} made by
// command() (command.hpp, the frame every handler runs). The desktop shell, the
// command tool and the tests all call through the one table.
#pragma once

#include "desktop/commands/command.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace qm::desktop {

class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandRow> rows);

  // Every command of the desktop program.
  static const CommandTable& application();

  // The row of `name` (compared byte for byte), or null.
  const CommandRow* find(std::string_view name) const;
  std::span<const CommandRow> rows() const { return rows_; }

  // Runs the command; a name without a row is rejected with "Command {name}
  // not found".
  // REQUIRES: `state` outlives the task.
  async::Task<CommandReply> call(std::string name, json::Value args, AppState& state) const;

 private:
  const std::vector<CommandRow> rows_;
};

// The rows of each group of commands, in the files of their group.
std::vector<CommandRow> server_commands();
std::vector<CommandRow> server_template_commands();
std::vector<CommandRow> association_commands();
std::vector<CommandRow> client_commands();
std::vector<CommandRow> client_edit_commands();
std::vector<CommandRow> event_commands();
std::vector<CommandRow> update_commands();  // update_commands.hpp holds what they call

}  // namespace qm::desktop
