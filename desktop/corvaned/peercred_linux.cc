/*
 * Decides whether the process behind an accepted Unix connection may use the daemon. The kernel's
 * peer credentials give the uid; root passes at once, and anyone else is looked up by name,
 * expanded to their primary and supplementary groups, and compared against the configured group's
 * id. The group name is resolved again on every connection, so group changes in the user database
 * take effect for the next connection.
 */
#include "corvaned/peercred_linux.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <vector>

#include "common/quote.h"
#include "corvaned/listen_unix.h"

namespace corvane {
namespace {

// Calls a reentrant name-service lookup, growing its buffer while it is too small.
template <class Fn>
int withBuffer(Fn&& fn) {
  std::vector<char> buf(16384);
  for (;;) {
    int rc = fn(buf);
    // Tries 16384 bytes, then doubles on each ERANGE. Once the buffer has reached 4194304 bytes,
    // any further ERANGE is handed back to the caller as the result.
    if (rc != ERANGE || buf.size() >= (1u << 22)) return rc;
    buf.resize(buf.size() * 2);
  }
}

struct UserEntry {
  std::string name;
  gid_t gid = 0;
};

Result<UserEntry> lookupUser(uid_t uid) {
  UserEntry out;
  bool found = false;
  int rc = withBuffer([&](std::vector<char>& buf) {
    struct passwd pw {};
    struct passwd* res = nullptr;
    int r = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (r == 0 && res) {
      found = true;
      out.name = res->pw_name;
      out.gid = res->pw_gid;
    }
    return r;
  });
  // A zero return with a null result pointer means the uid simply has no entry, which is reported
  // differently from a failed lookup.
  if (rc != 0) return sysError("user: lookup userid " + std::to_string(uid), rc);
  if (!found) return Error{"user: unknown userid " + std::to_string(uid)};
  return out;
}

Result<std::vector<gid_t>> groupIds(const UserEntry& user) {
  std::vector<gid_t> ids(64);
  for (int attempt = 0; attempt < 8; attempt++) {
    int n = static_cast<int>(ids.size());
    // getgrouplist lists user.gid too, and on a too-small array it fails and stores the count it
    // needs in n. The array then grows to n, or doubles if n gives no growth, for at most eight
    // tries.
    if (::getgrouplist(user.name.c_str(), user.gid, ids.data(), &n) >= 0) {
      ids.resize(static_cast<size_t>(n));
      return ids;
    }
    ids.resize(static_cast<size_t>(n) > ids.size() ? static_cast<size_t>(n) : ids.size() * 2);
  }
  return Error{"user: list groups for " + user.name + ": too many groups"};
}

Result<gid_t> lookupGroup(const std::string& name) {
  gid_t gid = 0;
  bool found = false;
  int rc = withBuffer([&](std::vector<char>& buf) {
    struct group gr {};
    struct group* res = nullptr;
    int r = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (r == 0 && res) {
      found = true;
      gid = res->gr_gid;
    }
    return r;
  });
  if (rc != 0) return sysError("group: lookup groupname " + name, rc);
  if (!found) return Error{"group: unknown group " + name};
  return gid;
}

Status checkPeer(int fd, const std::string& group) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.ss_family != AF_UNIX)
    return Error{"not a unix connection"};

  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0)
    return sysError("getsockopt", errno);
  // Root skips the user and group lookups entirely, so it still gets in if the configured group
  // does not exist.
  if (cred.uid == 0) return {};

  auto user = lookupUser(cred.uid);
  if (!user) return user.error();
  auto ids = groupIds(*user);
  if (!ids) return ids.error();
  auto gid = lookupGroup(group);
  // An unknown group rejects every non-root peer.
  if (!gid) return Error{"group " + quote(group) + ": " + gid.error().text};
  for (gid_t id : *ids) {
    if (id == *gid) return {};
  }
  return Error{"uid " + std::to_string(cred.uid) + " is not in group " + group};
}

}  // namespace

PeerChecker linuxPeerChecker(const std::string& group) {
  return [group](int fd) { return checkPeer(fd, group); };
}

PeerChecker platformPeerChecker(const std::string& group) { return linuxPeerChecker(group); }

}  // namespace corvane
