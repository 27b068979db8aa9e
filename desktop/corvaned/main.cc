// corvaned: the control client ("ctl"), or the daemon that owns the tunnel.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "corvaned/ctl.h"
#include "corvaned/engine.h"
#include "corvaned/fallback.h"
#include "corvaned/https_client.h"
#include "corvaned/instance_lock.h"
#include "corvaned/ipc.h"
#include "corvaned/killswitch.h"
#include "corvaned/killswitch_linux.h"
#include "corvaned/leftovers_linux.h"
#include "corvaned/listen_unix.h"
#include "corvaned/netkey.h"
#include "corvaned/peercred_linux.h"

namespace corvane {
namespace {

// The daemon's three flags with their defaults.
struct Flags {
  std::string socket = defaultEndpoint();  // control socket path
  std::string group = "corvane";           // group whose members may connect
  std::string stateDir = "/var/lib/corvane";
};

struct FlagSpec {
  const char* name;
  const char* help;
  std::string Flags::*field;
};

const FlagSpec kFlags[] = {
    {"group", "unix group allowed to connect", &Flags::group},
    {"socket", "control socket path", &Flags::socket},
    {"state-dir", "state directory (holds the tunnel engine's cache)", &Flags::stateDir},
};

void printDefaults(std::ostream& err) {
  Flags defaults;
  // The ctl line is the client's own usage text without its "usage: ".
  err << "Usage of corvaned:\n"
         "  corvaned [flags]        run the daemon\n"
         "  "
      << std::string_view(kCtlUsage).substr(7)
      << "\n"
         "                          send one request to the daemon\n"
         "  corvaned unblock        release the kill switch without a daemon\n"
         "  corvaned --version      print the engine version\n"
         "Flags:\n";
  for (const FlagSpec& f : kFlags) {
    err << "  -" << f.name << " string\n    \t" << f.help << " (default \"" << defaults.*f.field
        << "\")\n";
  }
}

// Parses daemon flags ("-name value", "--name=value", ...) up to the first
// argument that is not a flag. Returns -1 to go on, else the exit status.
int parseFlags(const std::vector<std::string>& args, Flags& flags, std::ostream& err) {
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    printDefaults(err);
    return 2;
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return -1;
    if (arg == "--") return -1;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const FlagSpec* spec = nullptr;
    for (const FlagSpec& f : kFlags)
      if (name == f.name) spec = &f;
    if (!spec) {
      if (name == "h" || name == "help") {
        printDefaults(err);
        return 0;
      }
      if (name == "version") {
        std::cout << "corvaned " << kEngineVersion << "\n";
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    flags.*spec->field = value;
  }
  return -1;
}

// Turns the first SIGINT or SIGTERM into a cancel of ctx and swallows later
// ones. The signals are blocked in every thread and read from a signalfd, so
// no handler runs at all.
class SignalWatcher {
 public:
  explicit SignalWatcher(ContextPtr ctx) : ctx_(std::move(ctx)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigFd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC));
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { watch(); });
  }
  ~SignalWatcher() {
    uint64_t one = 1;
    (void)!::write(stopFd_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  void watch() {
    for (;;) {
      pollfd fds[2] = {{sigFd_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(sigFd_.get(), &info, sizeof info) == sizeof info) ctx_->cancel();
    }
  }

  ContextPtr ctx_;
  sigset_t set_{};
  sigset_t old_{};
  UniqueFd sigFd_;
  UniqueFd stopFd_;
  std::thread thread_;
};

Status run(const ContextPtr& ctx, const std::string& endpoint, const std::string& group,
           const std::string& stateDir) {
  // Before the socket and the kill switch: a second daemon must leave both to the first.
  auto lock = lockInstance(lockPathFor(endpoint));
  if (!lock) return lock.error();
  auto engine = NewProxyEngine(stateDir);
  // The engine is also the prober; the health monitor keeps its default tuning and clock.
  auto supervisor = std::make_shared<Supervisor>(engine, engine, NewRouteCache(), networkKey);
  auto ln = listen(endpoint, group);
  if (!ln) return ln.error();
  // A block armed before a restart of this boot is in force before the first request.
  std::shared_ptr<KillSwitch> ks = NewKillSwitch(std::make_shared<nftFirewall>(), stateDir, bootID);
  ks->Restore();
  // Rules of an engine killed with an earlier daemon would still steer (or,
  // with strict routing, black-hole) traffic; this daemon's engine has not started.
  if (auto s = removeEngineLeftovers(); !s) logLine("corvaned: engine leftovers: " + s.error().text);
  // Read once here, not inside the first connect's probe.
  if (auto s = loadTrustStore(); !s) logLine("corvaned: trust store: " + s.error().text);
  auto server = std::make_shared<Server>(supervisor, platformPeerChecker(group), ks);
  Listener& listener = **ln;
  uint64_t closer = ctx->onDone([&listener] { listener.close(); });
  logLine("corvaned " + std::string(kEngineVersion) + " listening on " + endpoint);
  Status served = server->Serve(listener);
  ctx->removeOnDone(closer);
  (void)supervisor->Stop();
  return served;
}

// Releases the kill switch without a running daemon; a daemon that runs
// meanwhile is not told. With no daemon answering, what a killed engine left
// goes too; a daemon that answers keeps its tunnel's routes.
int unblockMain() {
  auto ks = NewKillSwitch(std::make_shared<nftFirewall>(), "/var/lib/corvane", bootID);
  if (auto s = ks->Disarm(); !s) {
    logLine("corvaned unblock: " + s.error().text);
    return 1;
  }
  if (dialIPC(defaultEndpoint())) return 0;
  if (auto s = removeEngineLeftovers(); !s) {
    logLine("corvaned unblock: engine leftovers: " + s.error().text);
    return 1;
  }
  return 0;
}

// Every connection through the tunnel holds a few descriptors; the usual soft
// limit of 1024 would cap the tunnel at a few hundred connections. The engine
// shares out whatever limit it finds (its connection and session bounds are
// cut to it), so the limit is a bound on what the tunnel may hold: 65536,
// raised to that with CAP_SYS_RESOURCE when the hard limit is lower (the unit
// sets it with LimitNOFILE), else as much of it as the hard limit allows.
constexpr rlim_t kDescriptorLimit = 65536;

void setDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == kDescriptorLimit) return;
  rlimit wanted{kDescriptorLimit, std::max(limit.rlim_max, kDescriptorLimit)};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  limit.rlim_cur = std::min(limit.rlim_max, kDescriptorLimit);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) logLine("corvaned: cannot set the descriptor limit");
  logLine("corvaned: descriptor limit " + std::to_string(limit.rlim_cur) + ", not " +
          std::to_string(kDescriptorLimit) + ": the hard limit is lower");
}

int daemonMain(const std::vector<std::string>& args) {
  Flags flags;
  if (int code = parseFlags(args, flags, std::cerr); code >= 0) return code;
  // Absolute, so that the engine and the kill switch find it after the chdir.
  std::error_code absent;
  if (auto dir = std::filesystem::absolute(flags.stateDir, absent); !absent) flags.stateDir = dir;
  if (makeDirs(flags.stateDir, 0750)) (void)!::chdir(flags.stateDir.c_str());
  ::signal(SIGPIPE, SIG_IGN);
  setDescriptorLimit();
  ContextPtr shutdown = Context::withCancel(Context::background());
  Status result;
  {
    SignalWatcher signals(shutdown);
    result = run(shutdown, flags.socket, flags.group, flags.stateDir);
    if (!result) {
      logLine("corvaned: " + result.error().text);
      std::_Exit(1);
    }
  }
  return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl")
    return corvane::runCtl(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "unblock") return corvane::unblockMain();
  return corvane::daemonMain(args);
}
