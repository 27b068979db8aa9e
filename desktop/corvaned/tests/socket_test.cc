// The control socket's file and the peer check, with real processes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "corvaned/ctl.h"
#include "corvaned/listen_unix.h"
#include "corvaned/peercred_linux.h"
#include "corvaned/tests/fakes.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Connects to path from a child process running as uid and gid, runs check on
// the accepted end and returns its verdict.
corvane::Status checkFrom(uid_t uid, gid_t gid, const PeerChecker& check) {
  // The listener is created as root with group root, which leaves its socket at mode 0660, so the
  // chmods below let an unprivileged child reach and connect to it.
  TempDir dir;
  std::string path = dir.path + "/c.sock";
  auto ln = listen(path, "root");
  if (!ln) return ln.error();
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(path.c_str(), 0666);
  // The child drops supplementary groups, then the gid, then the uid; setuid comes last because a
  // non-root process could no longer change its gid. Exit codes 3 and 4 tell a failed drop from a
  // failed connect.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    auto c = dialIPC(path);
    if (!c) ::_exit(4);
    char b;
    // Holds the connection open until the parent closes its end, so the check runs on a live peer.
    while (::read(c->get(), &b, 1) > 0) {
    }
    ::_exit(0);
  }
  corvane::Status verdict;
  {
    // Scoped so the accepted end closes before waitpid; otherwise the child's read never sees EOF
    // and both processes wait forever.
    auto conn = (*ln)->accept();
    verdict = conn ? check(conn->get()) : corvane::Status(conn.error());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A nonzero exit means the child could not become the peer under test, so the verdict would not
  // be about that uid.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return verdict;
}

}  // namespace

// A stale regular file at the path is replaced by a socket with mode 0660, owner root and the
// named group. An unknown group falls back to gid 0, and "daemon" is expected to have gid 1 in the
// host's group database. Missing parent directories are created with mode 0755.
TEST(Listen, SocketFileModeOwnerAndReplacement) {
  TempDir dir;
  std::string path = dir.path + "/a/b/corvaned.sock";
  struct Case {
    const char* group;
    gid_t wantGid;
  } cases[] = {{"daemon", 1}, {"no-such-group-cvd", 0}};
  for (const auto& c : cases) {
    // Whatever is left at the path, a socket or a regular file, is replaced.
    std::ofstream(path) << "stale";
    {
      auto ln = listen(path, c.group);
      ASSERT_TRUE(ln) << ln.error().text;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0660u) << c.group;
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, c.wantGid) << c.group;
      ASSERT_EQ(::stat((dir.path + "/a").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_TRUE(dialIPC(path));
    }
    // The listener goes out of scope at the end of the block above.
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a closed listener removes its file";
  }
  // A second daemon takes the path over; the first one, closing later, must
  // not remove the second one's socket file.
  {
    auto first = listen(path, "root");
    auto second = listen(path, "root");
    ASSERT_TRUE(first && second);
    // Closes the first listener while the second still holds the path.
    first->reset();
    EXPECT_TRUE(dialIPC(path)) << "the second listener's file is still there";
  }
  std::ofstream(dir.path + "/file") << "x";
  auto bad = listen(dir.path + "/file/sock", "root");
  ASSERT_FALSE(bad);
  // A regular file in the directory part of the path makes listen fail with the system's "not a
  // directory" error.
  EXPECT_NE(bad.error().text.find("not a directory"), std::string::npos) << bad.error().text;
}

// A socket directory that is group-writable, world-writable even with the sticky bit, or owned by
// a user other than root is refused. The stale file inside it is then left as a regular file.
TEST(Listen, RefusesASocketDirectoryOthersCanChange) {
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool ok;
  } cases[] = {
      {"root's, closed to others", 0755, 0, true},
      {"group-writable", 0775, 0, false},
      {"world-writable with the sticky bit", 01777, 0, false},
      {"another user's", 0755, 65534, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string sub = dir.path + "/" + std::to_string(n++);
    // mkdir's mode is reduced by the umask, so chmod afterwards sets the exact mode, including the
    // sticky bit.
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(sub.c_str(), c.owner, 0), 0);
    std::string path = sub + "/c.sock";
    std::ofstream(path) << "left by someone";
    auto ln = listen(path, "root");
    if (c.ok) {
      EXPECT_TRUE(ln) << c.name << ": " << ln.error().text;
      continue;
    }
    ASSERT_FALSE(ln) << c.name;
    EXPECT_EQ(ln.error().text.rfind("socket directory " + sub + " is open to others (owner uid ", 0), 0u)
        << ln.error().text;
    struct stat st {};
    EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.name << ": nothing touched";
  }
}

// Root passes even when the group is unknown. Others pass when the group is their primary gid or
// when the group database lists them as members, even after setgroups dropped that membership from
// the process. Failures carry exact texts for non-members, unknown groups and uids with no user
// entry.
TEST(PeerCheck, RootAndGroupMembersOnly) {
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    const char* group;
    const char* want;  // empty: accepted
  } cases[] = {
      {"root without the group", 0, 0, "no-such-group-cvd", ""},
      {"member by primary group", 65534, 65534, "nogroup", ""},
      {"member in the database, not in the process", 65534, 1, "nogroup", ""},
      {"not a member", 65534, 65534, "root", "uid 65534 is not in group root"},
      {"unknown group", 65534, 65534, "no-such-group-cvd",
       "group \"no-such-group-cvd\": group: unknown group no-such-group-cvd"},
      {"unknown user", 54321, 54321, "root", "user: unknown userid 54321"},
  };
  for (const auto& c : cases) {
    corvane::Status got = checkFrom(c.uid, c.gid, linuxPeerChecker(c.group));
    // Tests whether the expected text is empty, which means accepted.
    if (*c.want == 0) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text, c.want) << c.name;
    }
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a socket at all, so the check fails before it looks up any user or group.
  corvane::Status pipeVerdict = platformPeerChecker("root")(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(pipeVerdict);
  EXPECT_EQ(pipeVerdict.error().text, "not a unix connection");
}
