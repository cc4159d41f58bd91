#include "desktop/shell/access_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qm::desktop::shell {

namespace {

// The app plug-in's own version of the shell is "shell_version" here.
constexpr std::array kGrantsAlways = std::to_array<std::string_view>({
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
});

constexpr std::string_view kToggleDevtools = "plugin:webview|internal_toggle_devtools";

// The table of a debug build: the same grants and the developer tools' toggle.
template <std::size_t N>
std::array<std::string_view, N + 1> with_developer_tools(const std::array<std::string_view, N>& always) {
  std::array<std::string_view, N + 1> out{};
  std::copy(always.begin(), always.end(), out.begin());
  out[N] = kToggleDevtools;
  std::sort(out.begin(), out.end());
  return out;
}

const auto kGrantsDebug = with_developer_tools(kGrantsAlways);

bool is_granted(std::string_view name) {
  const auto grants = granted_commands();
  return std::binary_search(grants.begin(), grants.end(), name);
}

}  // namespace

std::span<const std::string_view> granted_commands() {
  if constexpr (kDeveloperTools) return kGrantsDebug;
  return kGrantsAlways;
}

CallRoute decide_call(std::string_view name, const CallOrigin& origin) {
  const bool main_window_page = origin.local_page && origin.window_label == kMainWindowLabel;
  if (!name.starts_with(kPluginPrefix)) return origin.local_page ? CallRoute::Program : CallRoute::Refused;
  return main_window_page && is_granted(name) ? CallRoute::Plugin : CallRoute::Refused;
}

std::string refusal_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace qm::desktop::shell
