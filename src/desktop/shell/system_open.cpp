// Opening an address with the system's default handler (GIO), which starts
// the handler with an argument vector: the address never passes through a
// command interpreter.
#include "desktop/shell/shell_internal.hpp"
#include "desktop/shell/shell_open.hpp"

#include <gio/gio.h>

namespace qm::desktop::shell {

void open_with_default_handler(const std::string& address,
                               std::function<void(std::optional<std::string>)> done) {
  if (!shell_open_allows(address)) {
    done(std::string("the address is not one the shell opens"));
    return;
  }
  using Done = std::function<void(std::optional<std::string>)>;
  g_app_info_launch_default_for_uri_async(
      address.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        g_autoptr(GError) error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          (*done)(std::nullopt);
          return;
        }
        (*done)(std::string(error ? error->message : "unknown error"));
      },
      new Done(std::move(done)));
}

}  // namespace qm::desktop::shell
