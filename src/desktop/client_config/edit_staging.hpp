// The second step of an edit of a client file (config_file.hpp), internal to
// this component: the new text written and flushed into a file of the
// target's folder, and the names of ours beside the file.
#pragma once

#include "core/result.hpp"
#include "core/unique_fd.hpp"
#include "desktop/client_config/edit_snapshot.hpp"

#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop::client_config::detail {

// Our names beside a file "settings.json" begin ".settings.json.qm-{kind}-":
// "edit" for a temporary, "copy" for the copy of a hard-linked file.
std::string temporary_prefix(const Target& target);
std::string copy_prefix(const Target& target);

// Writes all of `text` at `offset`, resuming after interruptions and short
// writes; 0 or errno.
int write_all_at(int fd, std::string_view text, off_t offset);

// A file of the target's folder holding a complete, flushed text; unnamed
// (O_TMPFILE) until it is linked. A name it still owns is removed when it
// goes, but only while that name still holds this very file.
// REQUIRES: the Target it was made in outlives it.
class Staged {
 public:
  Staged() = default;
  Staged(int dir, UniqueFd file, std::string name);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  ~Staged() { remove(); }

  int fd() const { return file_.get(); }
  const std::string& name() const { return name_; }
  bool named() const { return !name_.empty(); }
  // The staged file, as its descriptor shows it.
  const struct stat& status() const { return status_; }
  // Whether `name` in the folder holds the staged file now.
  bool is_at(const std::string& name) const;

  // The name is not ours to remove any more (it is the target's, or holds
  // what a swap took out, which the swap deals with).
  void release() { name_.clear(); }
  // Removes the name it owns if it still holds the staged file, and closes the file.
  void remove();

  // Gives the unnamed file the name `name` in the folder: 0 or errno (EEXIST when it is taken).
  int link_as(const std::string& name);
  // Links the unnamed file under a fresh temporary name of ours.
  int link_as_temporary(const Target& target);
  // Takes status() from the descriptor, once the file is complete; 0 or errno.
  int note_status();

 private:
  int dir_ = -1;  // the target's folder, not owned
  UniqueFd file_;
  std::string name_;  // empty while unnamed
  struct stat status_ {};
};

// The texts one after the other in a new file of the target's folder,
// flushed; with `identity`, or mode 0600 without one. 0 or errno.
using Texts = std::initializer_list<std::string_view>;
// A file without a name (O_TMPFILE); nullopt where the file system (or the
// kernel) has none, so that nothing of it can outlive the process.
Expected<std::optional<Staged>, int> stage_unnamed(const Target& target, Texts texts, const Identity* identity);
// A file under a fresh temporary name of ours.
Expected<Staged, int> stage_named(const Target& target, Texts texts, const Identity* identity);
// Unnamed where the file system allows (and `unnamed`), else named.
Expected<Staged, int> stage(const Target& target, Texts texts, const Identity* identity, bool unnamed);

}  // namespace qm::desktop::client_config::detail
