/*
 * Gathers the rows of its command groups into one vector on the first application() call; later
 * calls return that same table. call() looks the row up with find(), starts its handler and awaits
 * the task. The rows are const once stored, so a pointer from find() stays good as long as the
 * table does.
 */
#include "desktop/commands/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace qm::desktop {

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {}

const CommandTable& CommandTable::application() {
  static const CommandTable table = [] {
    std::vector<CommandRow> rows;
    for (auto group : {server_commands, server_template_commands, association_commands, client_commands,
                       client_edit_commands, event_commands, update_commands}) {
      auto more = group();
      std::move(more.begin(), more.end(), std::back_inserter(rows));
    }
    return CommandTable(std::move(rows));
  }();
  return table;
}

const CommandRow* CommandTable::find(std::string_view name) const {
  // With duplicate names the first row wins, so an earlier group hides a later one.
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const CommandRow& row) { return row.name == name; });
  return it == rows_.end() ? nullptr : &*it;
}

async::Task<CommandReply> CommandTable::call(std::string name, json::Value args, AppState& state) const {
  const CommandRow* row = find(name);
  if (!row) co_return unexpected(fmt::format("Command {} not found", name));
  auto task = row->handler(std::move(args), state);
  co_return co_await std::move(task);
}

}  // namespace qm::desktop
