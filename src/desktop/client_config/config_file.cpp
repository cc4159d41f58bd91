// An edit told as its steps: where the file is and what it holds
// (edit_snapshot), the new text staged beside it (edit_staging), put in its
// place (edit_swap, or edit_restore for a hard-linked file), and what an
// edit that died left put right first (edit_restore).
#include "desktop/client_config/config_file.hpp"

#include "core/json/writer.hpp"
#include "desktop/client_config/config_document.hpp"
#include "desktop/client_config/edit_restore.hpp"
#include "desktop/client_config/edit_snapshot.hpp"
#include "desktop/client_config/edit_swap.hpp"
#include "desktop/client_config/open_writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace qm::desktop::client_config {

namespace {

using detail::Outcome;
using detail::Snapshot;
using detail::Target;

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kResultTooLarge = "the result would be larger than 16 MiB";

// Refuses a rewrite that the permissions would refuse: of a file the process
// may not write, or beside one in a folder where it may not create a file.
ConfigResult<void> check_writable(const Target& at) {
  if (::faccessat(at.dir.get(), at.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return unexpected(detail::os_failure(detail::kWriteFailed, errno));
  }
  if (::faccessat(at.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno == EACCES || errno == EROFS) {
      return unexpected(detail::failure(detail::kWriteFailed, "cannot write beside " + at.path + ": the folder is read-only"));
    }
    return unexpected(detail::os_failure(detail::kWriteFailed, errno));
  }
  return {};
}

detail::WriteResult write_text(Target& at, Snapshot& read, std::string_view text, const EditOptions& options) {
  if (!read.bytes) {
    if (!at.dir) {
      std::error_code ec;
      std::filesystem::create_directories(at.folder, ec);
      if (ec) return unexpected(detail::os_failure("Failed to create directory: ", ec.value()));
      if (const int error = detail::open_folder(at)) return unexpected(detail::write_failure(error));
    }
    return detail::create(at, text, options);
  }
  if (auto writable = check_writable(at); !writable) return unexpected(std::move(writable.error()));
  if (read.status.st_nlink > 1) return detail::rewrite_in_place(at, read, text, options);
  return detail::replace(at, read, text, options);
}

}  // namespace

ConfigResult<void> edit_config_file(const std::string& config_path, const ConfigEdit& edit,
                                    const EditOptions& options) {
  if (config_path.find('\0') != std::string::npos) return unexpected(detail::failure(kReadFailed, kNulInPath));
  const std::string shown = detail::shown_path(config_path, options.home);
  int unsettled = 0;
  for (int attempt = 0; attempt <= kEditRedos;) {
    // Once the file changed under the edit, whatever was put in its place
    // (a link, a pipe, a device) is one more change, never a broken file.
    const bool after_a_change = attempt > 0 || unsettled > 0;
    auto target = detail::resolve_target(config_path);
    if (!target) {
      if (after_a_change && target.error() == ELOOP) return unexpected(detail::changed_failure());
      return unexpected(detail::os_failure(kReadFailed, target.error()));
    }
    target->shown = shown;
    if (!after_a_change) {
      if (auto cleared = detail::clear_leftovers(*target, options); !cleared) return cleared;
    }
    auto read = detail::read_snapshot(*target, target->name);
    if (!read) {
      // A link put at the name since the path was followed: followed next time.
      if (detail::became_a_link(*target)) {
        ++attempt;
        continue;
      }
      if (after_a_change && detail::holds_another_kind(*target)) return unexpected(detail::changed_failure());
      return unexpected(std::move(read.error()));
    }
    auto text = edit(read->bytes);
    if (!text) {
      // Perhaps read between the truncation and the write of another
      // program's save: read again once that save is done. A file that
      // keeps changing past the bound is no file found broken.
      if (read->bytes) {
        switch (detail::settle(*target, *read, options)) {
          case detail::Settling::kHeld: {
            // Both: what the file holds now, and who holds it.
            std::string both = std::move(text.error().message);
            both.append("; ").append(detail::held_sentence(read->status, target->name, shown));
            return unexpected(ConfigError{std::move(both), true});
          }
          case detail::Settling::kChanging:
            if (++unsettled > kUnsettledReads) return unexpected(detail::changed_failure());
            continue;
          case detail::Settling::kStill:
            break;
        }
      }
      return unexpected(std::move(text.error()));
    }
    if (!*text) return {};
    // What is written must read again: the bound of a read is the bound of a write.
    if ((*text)->size() > kMaxConfigFileBytes) return unexpected(detail::failure(detail::kWriteFailed, kResultTooLarge));
    auto written = write_text(*target, *read, **text, options);
    if (!written) return unexpected(std::move(written.error()));
    if (*written == Outcome::kWritten) return {};
    ++attempt;
  }
  return unexpected(detail::changed_failure());
}

ConfigResult<void> clear_edit_leftovers(const std::string& config_path, const EditOptions& options) {
  if (config_path.find('\0') != std::string::npos) return unexpected(detail::failure(kReadFailed, kNulInPath));
  auto target = detail::resolve_target(config_path);
  if (!target) return unexpected(detail::os_failure(kReadFailed, target.error()));
  target->shown = detail::shown_path(config_path, options.home);
  return detail::clear_leftovers(*target, options);
}

ConfigResult<std::optional<std::string>> read_config_bytes(const std::string& config_path) {
  if (config_path.find('\0') != std::string::npos) return unexpected(detail::failure(kReadFailed, kNulInPath));
  auto target = detail::resolve_target(config_path);
  if (!target) return unexpected(detail::os_failure(kReadFailed, target.error()));
  auto read = detail::read_snapshot(*target, target->name);
  if (!read) return unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

ConfigResult<json::Value> read_client_config(const std::string& config_path) {
  auto bytes = read_config_bytes(config_path);
  if (!bytes) return unexpected(std::move(bytes.error()));
  if (!*bytes) return json::Value::object();
  return parse_client_config(**bytes);
}

ConfigResult<void> write_client_config(const std::string& config_path, const json::Value& config) {
  const std::string text = json::to_pretty(config);
  return edit_config_file(config_path, [&](const std::optional<std::string>&) -> ConfigResult<std::optional<std::string>> {
    return std::optional<std::string>(text);
  });
}

}  // namespace qm::desktop::client_config
