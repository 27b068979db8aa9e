// The control command-line client: one request over the control socket, the
// answer line printed unchanged, and an exit status from it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "common/result.h"
#include "corvaned/listen_unix.h"

namespace corvane {

inline constexpr const char* kCtlUsage =
    "usage: corvaned ctl [-socket S] ping|status|stop|unblock|start [-ks] "
    "<config.json>|start-candidates <req.json>";

// What a user whom the socket or the daemon turns away must do.
inline constexpr const char* kCtlGroupHint =
    "corvaned: only root and members of the group \"corvane\" may use the daemon; run "
    "sudo usermod -aG corvane \"$USER\", then log out and in again";

// Runs the client on the arguments after "ctl". Returns 0 when the daemon
// answered ok, 1 on any failure or a refused request, 2 on a usage error.
int runCtl(const std::vector<std::string>& args);
int runCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Connects a Unix-domain stream socket to path.
Result<UniqueFd> dialIPC(const std::string& path);

}  // namespace corvane
