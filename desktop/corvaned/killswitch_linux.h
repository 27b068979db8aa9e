// The kill switch's ties to the running system: the nftables firewall driven
// through the `nft` program, and the kernel's boot id.
#pragma once

#include <chrono>
#include <string>

#include "corvaned/killswitch.h"

namespace corvane {

// Installs, detects and removes the table "inet corvane_ks" by running "nft"
// (found through the search path) as a child process. The ruleset travels on
// the child's standard input; no argument is built from outside input. A
// run that outlasts the time-out is killed, reaped and reported as failed.
class nftFirewall : public Firewall {
 public:
  explicit nftFirewall(std::chrono::milliseconds timeout = std::chrono::seconds(10)) : timeout_(timeout) {}
  Status Apply(const ksPolicy& policy) override;
  bool Present() override;
  Status Remove() override;

 private:
  std::chrono::milliseconds timeout_;
};

// The content of /proc/sys/kernel/random/boot_id without surrounding white
// space; empty when it cannot be read.
std::string bootID();

}  // namespace corvane
