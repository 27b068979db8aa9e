// Who may talk to the daemon: root, and the users whom the user database
// puts in the configured group.
#pragma once

#include <functional>
#include <string>

#include "common/result.h"

namespace corvane {

// Receives a freshly accepted connection's descriptor; ok accepts the peer,
// an error rejects it with the reason.
using PeerChecker = std::function<Status(int fd)>;

// The check for this platform: linuxPeerChecker.
PeerChecker platformPeerChecker(const std::string& group);

// Accepts uid 0 and every user whose primary or supplementary groups in the
// user database include group. Membership comes from the database, not from
// the connecting process, so a user added to the group is accepted at once.
PeerChecker linuxPeerChecker(const std::string& group);

}  // namespace corvane
