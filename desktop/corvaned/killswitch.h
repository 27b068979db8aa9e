// The kill switch: the armed or released state of the traffic block. Arming
// installs the firewall policy and records it in "killswitch.json" in the
// state directory, so the block outlives a daemon restart; a start-up in a
// later boot (whose kernel has no rules any more) releases it instead.
//
// What must hold in each state:
// - released: no table "inet corvane_ks" and no state file (a leftover table
//   is removed at start-up);
// - armed: the host sends nothing except through loopback or the tunnel
//   interface, with the engine's mark, to a node's address and ports, as
//   DHCP or neighbour discovery, or to the local network, and never DNS to
//   the local network; the file names this boot, so the block survives a
//   daemon restart but not a reboot;
// - a failed re-arm leaves the earlier rules and file as they were;
// - a crash at any point fails closed: the file is written before the rules
//   are applied and removed only after they are gone, and a start-up in the
//   same boot applies what the file holds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "corvaned/killswitch_addr.h"

namespace corvane {

// The tunnel interface name and the engine's packet mark; the configuration
// patch writes the same two values, so they live only here.
inline constexpr std::string_view kKillSwitchTun = "corvane0";
inline constexpr uint32_t kKillSwitchMark = 0x5163;

// The kill switch's mode as the status reports it: the block is armed while
// a tunnel runs or starts, and blocking (the only thing between the host and
// the network) while none does. Released reads as the empty text.
inline constexpr std::string_view kModeArmed = "armed";
inline constexpr std::string_view kModeBlocking = "blocking";

// One destination that may be reached outside the tunnel.
struct NodeAddr {
  IPAddr IP;
  uint16_t Port = 0;
  uint16_t PortTo = 0;  // equal to Port for a single port

  bool operator==(const NodeAddr&) const = default;
};

// What the firewall enforces.
struct ksPolicy {
  std::vector<NodeAddr> Nodes;
  std::string Tun;
  uint32_t Mark = 0;
  // Stored with the state; no rule is built from them.
  std::vector<IPPrefix> TunPrefixes;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces the installed policy in one step; on failure the earlier one stays.
  virtual Status Apply(const ksPolicy& policy) = 0;
  virtual bool Present() = 0;
  // Removing an absent policy succeeds.
  virtual Status Remove() = 0;
};

struct ksState {
  bool Active = false;
  std::vector<NodeAddr> Nodes;
  std::vector<IPPrefix> Tun;
  std::string Boot;
};

// The state file's text: compact, keys "active", "nodes", "tun" (left out
// when empty), "boot".
std::string encodeState(const ksState& st);
// Reads a state file leniently; fails on text that is not a JSON object of
// that shape.
Result<ksState> decodeState(std::string_view text);

// What the control server asks of the kill switch. A server without one
// treats it as released: not active, nothing to disarm, an empty mode.
class KillSwitchControl {
 public:
  virtual ~KillSwitchControl() = default;
  virtual bool Active() = 0;
  // Installs the policy for these nodes and records it; an armed kill switch
  // is re-armed with the new policy. An empty node list is refused.
  virtual Status Arm(const std::vector<NodeAddr>& nodes, const std::vector<IPPrefix>& prefixes) = 0;
  virtual Status Disarm() = 0;
  // The status's "kill_switch" text for an engine state: "" when released,
  // "armed" while the tunnel runs or starts, "blocking" otherwise.
  virtual std::string Mode(std::string_view engineState) = 0;
};

class KillSwitch : public KillSwitchControl {
 public:
  using BootIDFunc = std::function<std::string()>;

  KillSwitch(std::shared_ptr<Firewall> fw, std::string file, BootIDFunc bootID);

  bool Active() override;
  Status Arm(const std::vector<NodeAddr>& nodes, const std::vector<IPPrefix>& prefixes) override;
  Status Disarm() override;
  std::string Mode(std::string_view engineState) override;
  // Start-up reconciliation of the file, the boot id and the kernel's table.
  void Restore();

 private:
  Status save(const ksState& s);
  ksPolicy policyFor(const ksState& st) const;
  ksState state();
  void setState(ksState s);

  std::mutex mu;  // held through Arm, Disarm and Restore: the firewall and the file
  const std::shared_ptr<Firewall> fw;
  const std::string file;
  const BootIDFunc bootID;
  std::mutex stMu;  // guards st only, so the status never waits for the firewall
  ksState st;
};

// Builds the kill switch over its state directory and loads the state file
// when it can be read; never fails.
std::unique_ptr<KillSwitch> NewKillSwitch(std::shared_ptr<Firewall> fw, std::string_view stateDir,
                                          KillSwitch::BootIDFunc bootID);

}  // namespace corvane
