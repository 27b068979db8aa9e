// The control protocol: its records, their lenient reading and compact
// writing, the tunnel interface that requests act on, and the Server that
// accepts connections on the control socket and answers each request line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "corvaned/killswitch.h"
#include "corvaned/killswitch_policy.h"
#include "corvaned/listen_unix.h"
#include "corvaned/peercred_linux.h"
#include "corvaned/turns.h"

namespace corvane {

// "name-version" of the embedded tunnel engine, fixed at build time.
inline constexpr std::string_view kEngineVersion = CORVANE_ENGINE_VERSION_TEXT;

// Tunnel state text.
using State = std::string;
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kError = "error";

// How a start with candidates ended; every member is left out when empty.
struct Fallback {
  std::string active;       // label of the candidate that is up
  int64_t attempts = 0;     // candidate attempts the start took
  bool fromCache = false;   // the winner is the one remembered for this network
  bool probeFailed = false; // no candidate passed; the first that started was left up
};

// The tunnel's status as clients see it (the record "Status" on the wire).
struct TunnelStatus {
  State state;
  std::string since;      // RFC 3339 UTC start time, only while running
  int64_t uptimeSec = 0;  // always written
  std::string error;      // last failed engine start
  std::string version;    // always written
  std::optional<Fallback> fallback;
  std::string killSwitch;  // "armed", "blocking" or empty
  std::string health;      // "ok", "no_network" or empty
};

struct Candidate {
  std::string label;
  std::string config;  // the configuration's JSON value, verbatim
};

struct ProbeSpec {
  int64_t timeoutMs = 0;          // 0: the default probe time-out
  std::vector<std::string> urls;  // empty: the default probe addresses
};

struct Request {
  int64_t id = 0;
  std::string method;
  std::string config;  // the configuration's JSON value, verbatim; empty when absent
  std::vector<Candidate> candidates;
  ProbeSpec probe;
  bool killSwitch = false;
};

struct Response {
  int64_t id = 0;
  bool ok = false;
  std::string error;
  std::optional<TunnelStatus> status;
  std::string pong;
};

// Reads one request line: keys in any case, the last of duplicate keys wins,
// unknown keys are ignored, JSON null reads as an empty request; a wrong
// type, an out-of-range number or trailing data fails.
Result<Request> decodeRequest(std::string_view line);
// Reads a request into req, keeping the fields that the text does not set.
Status decodeRequestInto(std::string_view text, Request& req);
// Writes a request compactly (no line feed); configurations are compacted and
// must be valid JSON.
Result<std::string> encodeRequest(const Request& req);

Result<Response> decodeResponse(std::string_view line);
// Writes a response compactly, without the line feed.
std::string encodeResponse(const Response& resp);

Json statusToJson(const TunnelStatus& s);

// The tunnel as the server drives it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual corvane::Status Start(std::string_view config) = 0;
  virtual TunnelStatus Status() = 0;
  virtual corvane::Status Stop() = 0;
};

// An engine that can try labelled configurations in turn.
class CandidateStarter {
 public:
  virtual ~CandidateStarter() = default;
  virtual Result<Fallback> StartCandidates(const std::vector<Candidate>& candidates,
                                           const ProbeSpec& probe) = 0;
  // Ends a run in progress, and any waiting to begin, at their next step.
  virtual void Interrupt() {}
};

// What callers of the control socket may hold of the daemon at once.
struct ServerLimits {
  // Open connections; one more is answered "too many connections" and closed.
  int maxConnections = 32;
  // A connection that completes no line for this long, or does not take an
  // answer for this long, is closed; the work a line started is not idle.
  std::chrono::milliseconds idleTimeout{60'000};
  // Longest request line, without its line feed; a longer one is a bad request
  // and is skipped, never buffered whole. Eight candidates at the largest
  // admitted configuration fill half of it.
  size_t maxLine = 4u << 20;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // check and ks may be empty: then every peer is accepted, and kill-switch
  // requests are ignored and nothing reads as armed.
  Server(std::shared_ptr<Engine> engine, PeerChecker check,
         std::shared_ptr<KillSwitchControl> ks = nullptr, ServerLimits limits = {});

  // Accepts until ln is closed, then waits for the open connections. Another
  // accept failure is returned at once. Connections over the limit are
  // answered and closed without blocking the loop. The server must be owned
  // by a shared_ptr.
  corvane::Status Serve(Listener& ln);
  // Serves one connection: peer check, then one response line per request
  // line, until the peer closes it or it stays idle past the time-out.
  void handle(UniqueFd conn);
  Response dispatch(std::string_view line);
  corvane::Status start(const Request& req);
  // Disarms the kill switch unless keep; returns err.
  Error ksFail(bool keep, Error err);
  // How the kill switch's node names are looked up (the system resolver by default).
  void setNodeLookup(LookupIP lookup) { lookup_ = std::move(lookup); }

 private:
  // Carries out one of the known methods, setting pong on r.
  corvane::Status act(const Request& req, Response& r);
  // A start request made ready before anything changes.
  struct PreparedStart {
    std::vector<Candidate> candidates;  // with their configurations as the engine gets them
    std::string config;                 // the single configuration, as the engine gets it
    std::vector<NodeAddr> nodes;        // the block's policy, when the kill switch is wanted
    std::vector<IPPrefix> prefixes;
  };
  // Checks, admits, resolves and patches; an error leaves everything as it was.
  Result<PreparedStart> prepareStart(const Request& req);
  // Admits every configuration, derives the block's policy into p and patches the configurations.
  corvane::Status prepareKillSwitch(const std::vector<std::string*>& configs, PreparedStart& p);
  corvane::Status stop();
  corvane::Status unblock();
  // Waits for this request's turn, asking a candidate run in progress to end.
  TurnQueue::Turn takeTurn();
  corvane::Status disarm();
  std::string ksMode(std::string_view state);

  std::shared_ptr<Engine> engine_;
  PeerChecker check_;
  std::shared_ptr<KillSwitchControl> ks_;
  const ServerLimits limits_;
  LookupIP lookup_ = [](std::string_view host) { return systemLookupIP(host); };
  // start, stop and unblock take turns in arrival order, each through its
  // kill-switch steps and its engine call, so the last request's wish holds.
  TurnQueue turns_;

  // Runs handle on conn, then on connections that Serve hands over, until
  // none comes for a while.
  void connectionThread(UniqueFd conn);
  void connectionEnded();

  // Open connections: the wait group that Serve drains after a close.
  std::mutex connMu_;
  std::condition_variable connCv_;
  int openConns_ = 0;

  // Connection threads waiting for a next connection, and connections
  // accepted for them.
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  size_t idle_ = 0;
  std::deque<UniqueFd> handoff_;
  bool closing_ = false;
};

}  // namespace corvane
