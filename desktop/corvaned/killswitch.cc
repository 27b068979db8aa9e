/*
 * Persists and enforces the kill switch. encodeState and decodeState turn a ksState into the
 * compact JSON state file and back. KillSwitch holds the loaded state in memory, writes the file
 * through a temporary file and a rename, and drives the Firewall. Arm writes the file before
 * applying rules, and Disarm removes the rules before unlinking the file; both hold mu throughout,
 * while stMu guards only the in-memory copy that Active and Mode read. Restore reconciles the
 * file, the current boot id and the kernel's table.
 */
#include "corvaned/killswitch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/log.h"

namespace corvane {
namespace {

constexpr std::string_view kStateFile = "killswitch.json";

// Lower-cases only the first letter of strerror's text, so an error reads like "open
// /dir/killswitch.json.tmp: permission denied".
Error sysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Error{std::string(op) + " " + std::string(path) + ": " + text};
}

// Creates dir and any missing parents by recursing on the part before the last slash; a leading
// slash ends the recursion. An empty path or an existing directory succeeds, an existing
// non-directory fails with ENOTDIR, and EEXIST from a racing creator is accepted.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat sb;
  if (dir.empty() || ::stat(dir.c_str(), &sb) == 0) {
    if (!dir.empty() && !S_ISDIR(sb.st_mode)) return sysError("mkdir", dir, ENOTDIR);
    return {};
  }
  if (size_t slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto st = mkdirAll(dir.substr(0, slash), mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return {};
}

// Readers of path see either the old file or the complete new one, because the data goes to
// path+".tmp" and is renamed over path only after it is written and synced; on any earlier failure
// path is left untouched.
Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  // An older temporary file may have been left with a wider mode.
  Status st;
  if (::fchmod(fd, 0600) != 0) st = sysError("chmod", tmp, errno);
  // Retries on EINTR and continues after short writes; the first real error ends the loop and
  // skips the sync and the rename.
  for (size_t off = 0; st && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = sysError("write", tmp, errno);
    else off += size_t(n);
  }
  // The sync comes before the rename, so a crash cannot leave the final name pointing at a file
  // whose contents never reached the disk.
  if (st && ::fsync(fd) != 0) st = sysError("sync", tmp, errno);
  ::close(fd);
  if (!st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename", tmp, errno);
  return {};
}

// Reads the key as a 64-bit integer and then range-checks it, so 70000 fails with "json: number
// 70000 overflows field \"port\" of type uint16" instead of wrapping.
Result<uint16_t> readPort(const Json& node, std::string_view key) {
  int64_t v = 0;
  if (auto st = readInt64(node, key, v); !st) return st.error();
  if (v < 0 || v > 65535)
    return Error{"json: number " + std::to_string(v) + " overflows field \"" + std::string(key) +
                 "\" of type uint16"};
  return uint16_t(v);
}

}  // namespace

// "nodes" is always written, even as an empty array; "tun" is written only when there are
// prefixes. Addresses and prefixes are stored in their canonical text.
std::string encodeState(const ksState& st) {
  Json nodes = Json::array();
  for (const auto& n : st.Nodes)
    nodes.push_back(Json{{"ip", n.IP.text()}, {"port", n.Port}, {"port_to", n.PortTo}});
  Json doc = Json::object();
  doc["active"] = st.Active;
  doc["nodes"] = std::move(nodes);
  if (!st.Tun.empty()) {
    Json tun = Json::array();
    for (const auto& p : st.Tun) tun.push_back(p.text());
    doc["tun"] = std::move(tun);
  }
  doc["boot"] = st.Boot;
  return writeJson(doc);
}

// A missing or null "nodes" or "tun" leaves that list empty. Each node needs an "ip" that
// IPAddr::parse accepts and two ports within uint16. Each "tun" entry must be a prefix string; any
// other element fails, with its JSON text in the error.
Result<ksState> decodeState(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error{"json: cannot unmarshal " + std::string(typeName(*doc)) +
                                      " into kill switch state"};
  ksState st;
  if (auto s = readBool(*doc, "active", st.Active); !s) return s.error();
  if (auto s = readString(*doc, "boot", st.Boot); !s) return s.error();
  if (const Json* nodes = findMember(*doc, "nodes"); nodes && !nodes->is_null()) {
    if (!nodes->is_array()) return Error{"json: \"nodes\" is not an array"};
    for (const auto& n : *nodes) {
      std::string ip;
      if (auto s = readString(n, "ip", ip); !s) return s.error();
      auto addr = IPAddr::parse(ip);
      if (!addr) return Error{"json: invalid IP address " + ip};
      auto port = readPort(n, "port");
      if (!port) return port.error();
      auto portTo = readPort(n, "port_to");
      if (!portTo) return portTo.error();
      st.Nodes.push_back(NodeAddr{*addr, *port, *portTo});
    }
  }
  if (const Json* tun = findMember(*doc, "tun"); tun && !tun->is_null()) {
    if (!tun->is_array()) return Error{"json: \"tun\" is not an array"};
    for (const auto& p : *tun) {
      auto prefix = p.is_string() ? IPPrefix::parse(p.get<std::string>()) : std::nullopt;
      if (!prefix) return Error{"json: invalid prefix " + p.dump()};
      st.Tun.push_back(*prefix);
    }
  }
  return st;
}

// A file that is missing or cannot be opened leaves st default-constructed, which means released.
KillSwitch::KillSwitch(std::shared_ptr<Firewall> fw, std::string file, BootIDFunc bootID)
    : fw(std::move(fw)), file(std::move(file)), bootID(std::move(bootID)) {
  std::ifstream in(this->file, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // An unreadable file counts as released; Restore then removes stray rules.
  if (auto decoded = decodeState(text.str())) st = std::move(*decoded);
}

std::unique_ptr<KillSwitch> NewKillSwitch(std::shared_ptr<Firewall> fw, std::string_view stateDir,
                                          KillSwitch::BootIDFunc bootID) {
  return std::make_unique<KillSwitch>(std::move(fw),
                                      std::string(stateDir) + "/" + std::string(kStateFile),
                                      std::move(bootID));
}

// The nodes and prefixes come from the state; the interface name and the mark are always the fixed
// constants.
ksPolicy KillSwitch::policyFor(const ksState& s) const {
  return ksPolicy{s.Nodes, std::string(kKillSwitchTun), kKillSwitchMark, s.Tun};
}

ksState KillSwitch::state() {
  std::lock_guard lock(stMu);
  return st;
}

void KillSwitch::setState(ksState s) {
  std::lock_guard lock(stMu);
  st = std::move(s);
}

bool KillSwitch::Active() {
  std::lock_guard lock(stMu);
  return st.Active;
}

Status KillSwitch::save(const ksState& s) {
  std::string dir = file.substr(0, file.find_last_of('/'));
  // Without a slash, substr kept the whole file name, so the directory is cleared and mkdirAll
  // does nothing.
  if (file.find('/') == std::string::npos) dir.clear();
  // The state directory is created as needed, with mode 0750.
  if (auto r = mkdirAll(dir, 0750); !r) return r;
  return writeFileAtomic(file, encodeState(s));
}

Status KillSwitch::Arm(const std::vector<NodeAddr>& nodes, const std::vector<IPPrefix>& prefixes) {
  std::lock_guard lock(mu);
  if (nodes.empty()) return Error{"no node address found in the config"};
  // The current boot id is recorded so that Restore can tell whether the rules could still be in
  // the kernel.
  ksState next{true, nodes, prefixes, bootID()};
  // The file first: after a crash between the two steps a start-up in this
  // boot finds the file and applies it, where rules without a file would be
  // taken for a leftover and removed.
  if (auto s = save(next); !s) return s;
  // If Apply fails, the file is put back to match the earlier state: it is re-saved if the switch
  // was armed, and removed if it was released. A failure of that step is only logged, and the
  // Apply error is what is returned.
  if (auto s = fw->Apply(policyFor(next)); !s) {
    ksState prev = state();
    Status back = prev.Active ? save(prev) : Status{};
    if (!prev.Active && ::unlink(file.c_str()) != 0 && errno != ENOENT) back = sysError("remove", file, errno);
    if (!back) logLine("killswitch: cannot put back the state file: " + back.error().text);
    return s;
  }
  // The in-memory state changes only after both the file and the rules succeed, so Active and Mode
  // never report a policy that is not installed.
  setState(std::move(next));
  return {};
}

Status KillSwitch::Disarm() {
  std::lock_guard lock(mu);
  // The rules first, the file last: a crash in between leaves the block to
  // be applied again, never rules that the next start-up would drop.
  if (auto s = fw->Remove(); !s) return s;  // still blocking, so still armed
  // The state is cleared before the unlink, so an unlink error is still returned while Active
  // already reads false, matching the rules that are gone.
  setState(ksState{});
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return sysError("remove", file, errno);
  return {};
}

void KillSwitch::Restore() {
  std::lock_guard lock(mu);
  ksState copy = state();
  if (copy.Active) {
    // A matching boot id means the kernel may still hold the table; a different one means a reboot
    // happened in between.
    if (bootID() == copy.Boot) {
      // Applied even when a table is there: after a crash in the middle of a
      // re-arm it may still hold the policy before the one on file.
      if (auto s = fw->Apply(policyFor(copy)); !s) {
        logLine("killswitch: re-apply failed: " + s.error().text);
        return;
      }
      logLine("killswitch: kept from before the restart (" + std::to_string(copy.Nodes.size()) +
              " node addresses)");
      return;
    }
    logLine("killswitch: state is from another boot, releasing the network");
    // The kernel's rules did not survive the reboot; only the file is stale.
    (void)fw->Remove();
    // Released in memory before the file is removed; errors from Remove and unlink are ignored,
    // because start-up must go on either way.
    setState(ksState{});
    (void)::unlink(file.c_str());
    return;
  }
  // A released state with a table present means the rules outlived their file, so they are removed
  // to keep the released invariant.
  if (fw->Present()) {
    logLine("killswitch: rules without state, removing");
    (void)fw->Remove();
  }
}

// Returns "" when released, "armed" for the engine states "running" and "starting", and "blocking"
// for anything else, such as "stopped" or "error".
std::string KillSwitch::Mode(std::string_view engineState) {
  if (!Active()) return "";
  bool tunnelUp = engineState == "running" || engineState == "starting";
  return std::string(tunnelUp ? kModeArmed : kModeBlocking);
}

}  // namespace corvane
