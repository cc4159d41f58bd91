#include "desktop/client_config/edit_owner.hpp"

#include "core/text.hpp"

#include <endian.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop::client_config::detail {

namespace {

constexpr unsigned kWrite = 2;  // the write bit of an ACL entry

// The access ACL as the kernel keeps it in its attribute: a version, then
// entries of a tag, the permissions and an id, little-endian.
struct Acl {
  unsigned group_obj = 0;
  unsigned other = 0;
  std::optional<unsigned> mask;
  std::vector<std::pair<uid_t, unsigned>> users;
  std::vector<std::pair<gid_t, unsigned>> groups;
};

constexpr std::uint32_t kAclVersion = 2;
enum : std::uint16_t {
  kUserObj = 0x01,
  kUser = 0x02,
  kGroupObj = 0x04,
  kGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20,
};

std::optional<Acl> read_acl(const Identity& identity) {
  const auto found = identity.attributes.find(kAccessAcl);
  if (found == identity.attributes.end()) return std::nullopt;
  const std::string& value = found->second;
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  std::uint32_t version = 0;
  if (value.size() < kHeader) return std::nullopt;
  std::memcpy(&version, value.data(), sizeof version);
  if (le32toh(version) != kAclVersion) return std::nullopt;
  Acl acl;
  for (std::size_t at = kHeader; at + kEntry <= value.size(); at += kEntry) {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
    std::memcpy(&tag, value.data() + at, sizeof tag);
    std::memcpy(&perm, value.data() + at + 2, sizeof perm);
    std::memcpy(&id, value.data() + at + 4, sizeof id);
    const unsigned bits = le16toh(perm);
    switch (le16toh(tag)) {
      case kUser: acl.users.emplace_back(static_cast<uid_t>(le32toh(id)), bits); break;
      case kGroupObj: acl.group_obj = bits; break;
      case kGroup: acl.groups.emplace_back(static_cast<gid_t>(le32toh(id)), bits); break;
      case kMask: acl.mask = bits; break;
      case kOther: acl.other = bits; break;
      case kUserObj:
      default: break;
    }
  }
  return acl;
}

// Someone whose access is judged: a user, or any member of some groups who
// has no entry of their own in the ACL.
struct Person {
  std::optional<uid_t> uid;
  std::vector<gid_t> groups;
  bool in(gid_t group) const { return std::find(groups.begin(), groups.end(), group) != groups.end(); }
};

// Whether `who` may write a file of `owner`, `group`, `mode` and `acl`, as
// the kernel decides for an unprivileged process.
bool can_write(const Person& who, uid_t owner, gid_t group, mode_t mode, const std::optional<Acl>& acl) {
  if (who.uid && *who.uid == owner) return (mode & S_IWUSR) != 0;
  if (!acl) return (mode & (who.in(group) ? S_IWGRP : S_IWOTH)) != 0;
  const unsigned mask = acl->mask.value_or(7);
  if (who.uid) {
    for (const auto& [id, bits] : acl->users) {
      if (id == *who.uid) return (bits & mask & kWrite) != 0;
    }
  }
  bool matched = false;
  if (who.in(group)) {
    matched = true;
    if ((acl->group_obj & mask & kWrite) != 0) return true;
  }
  for (const auto& [id, bits] : acl->groups) {
    if (!who.in(id)) continue;
    matched = true;
    if ((bits & mask & kWrite) != 0) return true;
  }
  return !matched && (acl->other & kWrite) != 0;
}

std::optional<passwd> user_entry(uid_t uid, std::vector<char>& buffer) {
  buffer.resize(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return entry;
}

// The groups of a user as the user database gives them (for this process:
// its own); none where the database does not know the user.
std::vector<gid_t> groups_of(uid_t uid) {
  if (uid == ::geteuid()) {
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)) + 1);
    const int count = ::getgroups(static_cast<int>(groups.size() - 1), groups.data());
    groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    groups.push_back(::getegid());
    return groups;
  }
  std::vector<char> buffer;
  const auto entry = user_entry(uid, buffer);
  if (!entry) return {};
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  while (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// Names as the user database has them, else the number.
std::string user_name(uid_t uid) {
  std::vector<char> buffer;
  const auto entry = user_entry(uid, buffer);
  return entry ? escape_control_characters(to_valid_utf8(entry->pw_name)) : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::to_string(gid);
  }
  return escape_control_characters(to_valid_utf8(entry.gr_name));
}

}  // namespace

ConfigResult<void> writers_keep_access(const Target& target, const Identity& before, const struct stat& now) {
  if (now.st_uid == before.uid && now.st_gid == before.gid) return {};
  const std::optional<Acl> acl = read_acl(before);
  // Each whose access the change of owner or group can take: who they are, as the message names them.
  std::vector<std::pair<Person, std::string>> people;
  people.emplace_back(Person{before.uid, groups_of(before.uid)}, user_name(before.uid));
  if (now.st_uid != before.uid) people.emplace_back(Person{now.st_uid, groups_of(now.st_uid)}, user_name(now.st_uid));
  if (now.st_gid != before.gid) {
    people.emplace_back(Person{std::nullopt, {before.gid}}, "the members of " + group_name(before.gid));
    people.emplace_back(Person{std::nullopt, {now.st_gid}}, "the members of " + group_name(now.st_gid));
  }
  for (const auto& [person, name] : people) {
    if (!can_write(person, before.uid, before.gid, before.mode, acl) ||
        can_write(person, now.st_uid, now.st_gid, before.mode, acl)) {
      continue;
    }
    const std::string owner = user_name(before.uid);
    return unexpected(failure(kWriteFailed, target.shown + " belongs to " + owner + ":" + group_name(before.gid) +
                                                ", and the file that replaces it would be " + user_name(now.st_uid) +
                                                ":" + group_name(now.st_gid) + ", which " + name +
                                                " could no longer write; edit it as " + owner + " or as root"));
  }
  return {};
}

}  // namespace qm::desktop::client_config::detail
