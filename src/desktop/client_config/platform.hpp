// What client detection and the bridge's location need of the operating
// system, behind one interface so that tests can stand in for it ("no home
// folder", "no executable path"). SystemPlatform is the real one.
#pragma once

#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::client_config {

class Platform {
 public:
  virtual ~Platform() = default;

  // The current user's home folder as an absolute path without a trailing
  // '/' (so "/" gives ""), or nullopt when there is none.
  virtual std::optional<std::string> home_folder() const = 0;
  // The full path of the running program, or the operating system's error text.
  virtual Expected<std::string, std::string> executable_path() const = 0;
  // The `os` of the client templates that apply here.
  virtual std::string_view os_name() const = 0;
};

// Linux: the home folder is $HOME when it is set, non-empty and absolute,
// otherwise the password database's home of the real user id (under the same
// rule); the executable is /proc/self/exe; the name is "linux". Stateless:
// every call asks the system afresh. Thread-safe.
class SystemPlatform final : public Platform {
 public:
  std::optional<std::string> home_folder() const override;
  Expected<std::string, std::string> executable_path() const override;
  std::string_view os_name() const override;
};

}  // namespace qm::desktop::client_config
