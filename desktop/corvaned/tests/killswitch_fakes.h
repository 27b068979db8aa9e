// A firewall double for the kill switch's logic without nft.
#pragma once

#include <functional>
#include <optional>

#include "corvaned/killswitch.h"

namespace corvane::nstest {

// Records what the kill switch asks of the firewall; a table is "installed"
// between a successful Apply and Remove.
struct FakeFirewall : Firewall {
  bool installed = false;
  std::optional<ksPolicy> last;
  int applies = 0, removes = 0;
  std::optional<Error> applyErr, removeErr;
  // Run right after a successful step, as if the process died there.
  std::function<void()> afterApply, afterRemove;

  Status Apply(const ksPolicy& p) override {
    applies++;
    if (applyErr) return *applyErr;
    installed = true;
    last = p;
    if (afterApply) afterApply();
    return {};
  }
  bool Present() override { return installed; }
  Status Remove() override {
    removes++;
    if (removeErr) return *removeErr;
    installed = false;
    if (afterRemove) afterRemove();
    return {};
  }
};

}  // namespace corvane::nstest
