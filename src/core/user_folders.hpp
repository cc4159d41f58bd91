// The current user's folders, as the XDG base directory rules name them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// $HOME when it is set, non-empty and absolute, otherwise the password
// database's home of the real user id under the same rule; without its
// trailing '/' (so "/" gives ""). Nullopt when there is none.
std::optional<std::string> home_folder();

// The rule for one candidate home folder: nullopt when it is empty or not
// absolute, otherwise the text without its trailing '/'s.
std::optional<std::string> usable_home_folder(std::string_view candidate);

// $XDG_DATA_HOME when it is set and absolute, otherwise {home}/.local/share;
// nullopt without a home folder.
std::optional<std::filesystem::path> user_data_folder();

}  // namespace qm
