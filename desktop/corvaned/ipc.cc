/*
 * Decodes and encodes the daemon's line-delimited JSON requests and responses, and serves them
 * over a listener. Serve counts each accepted connection in openConns_ under connMu_ and gives it
 * either to a pooled thread waiting in connectionThread, through handoff_ under poolMu_, or to a
 * new detached thread. handle reads newline-ended lines, answers each through dispatch, and
 * restarts the idle deadline after every answer. dispatch decodes the request, runs act, and
 * attaches the engine's status to the answer. start, stop and unblock first take a turn from
 * turns_ so that a later request supersedes an earlier one, and arm or disarm the kill switch
 * around the engine call.
 */
#include "corvaned/ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "corvaned/fallback.h"
#include "corvaned/killswitch_patch.h"
#include "corvaned/validate.h"

namespace corvane {
namespace {

// Size of the connection's read buffer; a line is collected across reads up
// to the line limit.
constexpr size_t kReadBuffer = 64 << 10;

// Connection threads kept waiting for a next connection, and for how long.
constexpr size_t kIdleThreads = 4;
// A pooled thread that waits this long with no connection handed to it exits.
constexpr std::chrono::seconds kIdleLinger{30};

// Builds the decode error for a parsed member whose kind, as typeName reports it, is not the
// wanted Go-style type.
Error fieldError(std::string_view key, std::string_view want, const Json& got) {
  return Error{"json: cannot unmarshal " + std::string(typeName(got)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want)};
}

// Parses text as a JSON object (or null, which gives nullopt).
Result<std::optional<Json>> parseRecord(std::string_view text, std::string_view record) {
  // A JSON null gives an empty optional, which decodeResponse turns into a default Response.
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return std::optional<Json>{};
  if (!doc->is_object())
    return Error{"json: cannot unmarshal " + std::string(typeName(*doc)) + " into " +
                 std::string(record)};
  return std::optional<Json>(std::move(*doc));
}

// Same message as fieldError, but the kind comes from rawTypeName on the member's unparsed text.
Error rawFieldError(std::string_view key, std::string_view want, std::string_view raw) {
  return Error{"json: cannot unmarshal " + std::string(rawTypeName(raw)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want)};
}

// The request reader works on raw member texts: each member is looked up once
// and everything read from it comes from that one text, so the last of keys
// that differ only in case wins everywhere alike. No document of the whole
// line is built, which keeps reading linear in the line.

Status readRawStrings(std::string_view raw, std::string_view key, std::vector<std::string>& out) {
  // An empty raw means the member is absent, so out keeps what it held; null clears it. Items are
  // collected in a local vector and moved in only at the end, so a bad element leaves out
  // untouched.
  if (raw.empty()) return {};
  if (raw == "null") {
    out.clear();
    return {};
  }
  if (raw.front() != '[') return rawFieldError(key, "[]string", raw);
  auto elements = splitArray(raw);
  if (!elements) return elements.error();
  std::vector<std::string> items;
  for (std::string_view e : *elements) {
    if (e.front() != '"' && e != "null") return rawFieldError(key, "[]string", e);
    std::string item;
    if (auto s = readRawString(e, key, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// Unlike the list readers, null here leaves probe as it was. Fields are written straight into
// probe, so a bad "urls" comes after "timeout_ms" is already stored.
Status readRawProbe(std::string_view raw, ProbeSpec& probe) {
  if (raw.empty() || raw == "null") return {};
  if (raw.front() != '{') return rawFieldError("probe", "ProbeSpec", raw);
  auto members = splitObject(raw);
  if (!members) return members.error();
  if (auto s = readRawInt64(rawMember(*members, "timeout_ms"), "timeout_ms", probe.timeoutMs); !s)
    return s;
  return readRawStrings(rawMember(*members, "urls"), "urls", probe.urls);
}

// A null element becomes a default Candidate with empty label and config. The whole list replaces
// out only once every element has been read.
Status readRawCandidates(std::string_view raw, std::vector<Candidate>& out) {
  if (raw.empty()) return {};
  if (raw == "null") {
    out.clear();
    return {};
  }
  if (raw.front() != '[') return rawFieldError("candidates", "[]Candidate", raw);
  auto elements = splitArray(raw);
  if (!elements) return elements.error();
  std::vector<Candidate> list;
  list.reserve(elements->size());
  for (std::string_view e : *elements) {
    Candidate c;
    if (e != "null") {
      if (e.front() != '{') return rawFieldError("candidates", "Candidate", e);
      auto members = splitObject(e);
      if (!members) return members.error();
      if (auto s = readRawString(rawMember(*members, "label"), "label", c.label); !s) return s;
      // The config member is kept as its raw JSON text, not decoded; prepareStart validates it
      // later, and an absent member leaves it empty.
      c.config = std::string(rawMember(*members, "config"));
    }
    list.push_back(std::move(c));
  }
  out = std::move(list);
  return {};
}

// Reads from a parsed document, unlike the request reader. Absent keeps out, null resets it, and
// an object builds a fresh Fallback, so members missing from it take Fallback's defaults.
Status readFallback(const Json& obj, std::optional<Fallback>& out) {
  const Json* v = findMember(obj, "fallback");
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_object()) return fieldError("fallback", "Fallback", *v);
  Fallback f;
  if (auto s = readString(*v, "active", f.active); !s) return s;
  if (auto s = readInt64(*v, "attempts", f.attempts); !s) return s;
  if (auto s = readBool(*v, "from_cache", f.fromCache); !s) return s;
  if (auto s = readBool(*v, "probe_failed", f.probeFailed); !s) return s;
  out = std::move(f);
  return {};
}

// Fills a local TunnelStatus and assigns out only after every field has been read, so any error
// leaves out unchanged.
Status readStatus(const Json& obj, std::optional<TunnelStatus>& out) {
  const Json* v = findMember(obj, "status");
  if (!v) return {};
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_object()) return fieldError("status", "Status", *v);
  TunnelStatus s;
  for (auto [key, field] : {std::pair{"state", &s.state}, {"since", &s.since},
                            {"error", &s.error}, {"version", &s.version},
                            {"kill_switch", &s.killSwitch}, {"health", &s.health}}) {
    if (auto r = readString(*v, key, *field); !r) return r;
  }
  if (auto r = readInt64(*v, "uptime_sec", s.uptimeSec); !r) return r;
  if (auto r = readFallback(*v, s.fallback); !r) return r;
  out = std::move(s);
  return {};
}

// A configuration value for writing: compact, and refused when it is not JSON.
Result<std::string> compactConfig(std::string_view raw) {
  if (auto parsed = parseJson(raw); !parsed)
    return wrap("config is not valid JSON", parsed.error());
  return compactJson(raw, true);
}

}  // namespace

// checkJson validates the whole text first, so splitObject and the raw readers see well-formed
// JSON. A null request leaves req as it was, and so does any absent member, so callers must pass a
// defaulted Request. Members are written in order (id, method, config, candidates, probe,
// kill_switch), so an error leaves the earlier ones already set.
Status decodeRequestInto(std::string_view text, Request& req) {
  if (auto s = checkJson(text); !s) return s.error();
  std::string_view type = rawTypeName(text);
  if (type == "null") return {};
  if (type != "object")
    return Error{"json: cannot unmarshal " + std::string(type) + " into Request"};
  auto members = splitObject(text);
  if (!members) return members.error();
  auto member = [&](std::string_view key) { return rawMember(*members, key); };
  if (auto s = readRawInt64(member("id"), "id", req.id); !s) return s;
  if (auto s = readRawString(member("method"), "method", req.method); !s) return s;
  if (std::string_view config = member("config"); !config.empty()) req.config = std::string(config);
  if (auto s = readRawCandidates(member("candidates"), req.candidates); !s) return s;
  if (auto s = readRawProbe(member("probe"), req.probe); !s) return s;
  return readRawBool(member("kill_switch"), "kill_switch", req.killSwitch);
}

// Starts from a default Request, so members absent from the line keep their defaults.
Result<Request> decodeRequest(std::string_view line) {
  Request req;
  if (auto s = decodeRequestInto(line, req); !s) return s.error();
  return req;
}

// "id" and "method" are always written, "config" and "candidates" only when non-empty,
// "kill_switch" only when true. Every config is run through compactConfig, so a config that is not
// JSON fails the whole encoding.
Result<std::string> encodeRequest(const Request& req) {
  std::string out = "{\"id\":" + std::to_string(req.id) + ",\"method\":" + writeJson(req.method);
  if (!req.config.empty()) {
    auto config = compactConfig(req.config);
    if (!config) return config.error();
    out += ",\"config\":" + *config;
  }
  if (!req.candidates.empty()) {
    out += ",\"candidates\":[";
    for (size_t i = 0; i < req.candidates.size(); i++) {
      const Candidate& c = req.candidates[i];
      // Only the first candidate is written without a leading comma.
      out += (i ? ",{\"label\":" : "{\"label\":") + writeJson(c.label);
      if (!c.config.empty()) {
        auto config = compactConfig(c.config);
        if (!config) return config.error();
        out += ",\"config\":" + *config;
      }
      out += "}";
    }
    out += "]";
  }
  // "probe" is always sent; with a zero time-out and no URLs it goes out as an empty object.
  Json probe = Json::object();
  if (req.probe.timeoutMs != 0) probe["timeout_ms"] = req.probe.timeoutMs;
  if (!req.probe.urls.empty()) probe["urls"] = req.probe.urls;
  out += ",\"probe\":" + writeJson(probe);
  if (req.killSwitch) out += ",\"kill_switch\":true";
  out += "}";
  return out;
}

// "state", "uptime_sec" and "version" are always present; other members are left out when empty,
// zero or false. A set fallback is always written, even as an empty object.
Json statusToJson(const TunnelStatus& s) {
  Json j = Json::object();
  j["state"] = s.state;
  if (!s.since.empty()) j["since"] = s.since;
  j["uptime_sec"] = s.uptimeSec;
  if (!s.error.empty()) j["error"] = s.error;
  j["version"] = s.version;
  if (s.fallback) {
    Json f = Json::object();
    if (!s.fallback->active.empty()) f["active"] = s.fallback->active;
    if (s.fallback->attempts != 0) f["attempts"] = s.fallback->attempts;
    if (s.fallback->fromCache) f["from_cache"] = true;
    if (s.fallback->probeFailed) f["probe_failed"] = true;
    j["fallback"] = std::move(f);
  }
  if (!s.killSwitch.empty()) j["kill_switch"] = s.killSwitch;
  if (!s.health.empty()) j["health"] = s.health;
  return j;
}

// "id" and "ok" are always written; "error", "status" and "pong" only when set.
std::string encodeResponse(const Response& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["ok"] = r.ok;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.status) j["status"] = statusToJson(*r.status);
  if (!r.pong.empty()) j["pong"] = r.pong;
  return writeJson(j);
}

Result<Response> decodeResponse(std::string_view line) {
  auto doc = parseRecord(line, "Response");
  if (!doc) return doc.error();
  Response r;
  if (!*doc) return r;
  const Json& obj = **doc;
  if (auto s = readInt64(obj, "id", r.id); !s) return s.error();
  if (auto s = readBool(obj, "ok", r.ok); !s) return s.error();
  if (auto s = readString(obj, "error", r.error); !s) return s.error();
  if (auto s = readStatus(obj, r.status); !s) return s.error();
  if (auto s = readString(obj, "pong", r.pong); !s) return s.error();
  return r;
}

Server::Server(std::shared_ptr<Engine> engine, PeerChecker check,
               std::shared_ptr<KillSwitchControl> ks, ServerLimits limits)
    : engine_(std::move(engine)), check_(std::move(check)), ks_(std::move(ks)), limits_(limits) {}

// An accept error ends serving. Setting closing_ wakes every pooled thread: one with nothing
// queued exits, and one that finds a queued connection still serves it. On a closed listener Serve
// waits until openConns_ reaches zero and returns success; on any other error it returns at once
// without waiting.
corvane::Status Server::Serve(Listener& ln) {
  // Each connection thread holds this pointer, so the Server outlives Serve while connections run;
  // shared_from_this requires the Server to be owned by a shared_ptr.
  auto self = shared_from_this();
  bool refusing = false;  // logged once per run of refused connections
  for (;;) {
    auto conn = ln.accept();
    if (!conn) {
      {
        std::lock_guard lock(poolMu_);
        closing_ = true;
        poolCv_.notify_all();
      }
      if (!ln.closed()) return conn.error();
      std::unique_lock lock(connMu_);
      connCv_.wait(lock, [&] { return openConns_ == 0; });
      return {};
    }
    bool full;
    {
      std::lock_guard lock(connMu_);
      // The count is taken before any hand-off and dropped by connectionEnded. With maxConnections
      // 8 and 8 open, the ninth peer gets one error line and the connection is dropped.
      full = openConns_ >= limits_.maxConnections;
      if (!full) openConns_++;
    }
    if (full) {
      // Only the first refusal in a run is logged; the next accepted connection resets the flag.
      if (!refusing)
        logLine("ipc: too many connections (" + std::to_string(limits_.maxConnections) +
                " open), refusing new ones");
      refusing = true;
      Response r;
      r.error = "too many connections";
      std::string line = encodeResponse(r) + "\n";
      // Never waits: a peer that does not read just misses the line.
      (void)::send(conn->get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      continue;
    }
    refusing = false;
    {
      std::lock_guard lock(poolMu_);
      // Hands off only while more threads wait than connections are queued, so each queued
      // connection has a waiter. With idle_ 2 and one queued, a second is queued; with idle_ 1 and
      // one queued, a new thread starts.
      if (idle_ > handoff_.size()) {
        handoff_.push_back(std::move(*conn));
        poolCv_.notify_one();
        continue;
      }
    }
    try {
      std::thread([self, fd = std::move(*conn)]() mutable { self->connectionThread(std::move(fd)); })
          .detach();
    } catch (const std::system_error& e) {
      // No thread for this connection: it is closed unanswered and accepting goes on.
      logLine(std::string("ipc: serve connection: ") + e.what());
      // The connection was already counted, so the count must drop even though no thread ever ran.
      connectionEnded();
    }
  }
}

// A connection given to this thread was counted by Serve, so each pass through handle is matched
// by one connectionEnded.
void Server::connectionThread(UniqueFd conn) {
  auto self = shared_from_this();
  for (;;) {
    handle(std::move(conn));
    connectionEnded();
    // Wait a while for the next connection: waking a waiting thread is much
    // quicker than starting one, and clients open a connection per request.
    std::unique_lock lock(poolMu_);
    // At most kIdleThreads threads wait at a time; any further thread exits after its connection.
    if (closing_ || idle_ >= kIdleThreads) return;
    idle_++;
    // With its predicate, wait_for returns false only when the linger ran out with nothing queued.
    bool handed = poolCv_.wait_for(lock, kIdleLinger, [&] { return !handoff_.empty() || closing_; });
    idle_--;
    // Woken by closing_ with nothing queued, the thread exits.
    if (!handed || handoff_.empty()) return;
    conn = std::move(handoff_.front());
    handoff_.pop_front();
  }
}

// The last connection to end wakes Serve's shutdown wait.
void Server::connectionEnded() {
  std::lock_guard lock(connMu_);
  if (--openConns_ == 0) connCv_.notify_all();
}

void Server::handle(UniqueFd conn) {
  // A peer that does not take an answer within the time-out loses the
  // connection: the write fails and the connection ends.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limits_.idleTimeout).count();
  // Splits the time-out into seconds and microseconds: an idleTimeout of 2.5 s gives 2,500,000 µs,
  // that is {2, 500000}.
  timeval sendTimeout{static_cast<time_t>(usec / 1'000'000), static_cast<suseconds_t>(usec % 1'000'000)};
  (void)::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  // With a checker set, a rejected peer gets one error answer and the connection ends before
  // anything is read.
  if (check_) {
    if (auto s = check_(conn.get()); !s) {
      logLine("ipc: peer rejected: " + s.error().text);
      Response r;
      r.error = "unauthorized peer";
      (void)sendAll(conn.get(), encodeResponse(r) + "\n");
      return;
    }
  }
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  std::string pending;
  bool skipping = false;  // inside a line over the limit, already answered
  using Clock = std::chrono::steady_clock;
  // The deadline covers waiting for a whole line, not just a single read, so a peer that dribbles
  // bytes without ever ending a line is still cut off.
  auto deadline = Clock::now() + limits_.idleTimeout;
  auto reply = [&](const Response& r) { return sendAll(conn.get(), encodeResponse(r) + "\n").ok(); };
  // The time-out starts again once a line is answered, however long it took.
  auto answer = [&](std::string_view line) {
    bool sent = reply(dispatch(line));
    deadline = Clock::now() + limits_.idleTimeout;
    return sent;
  };
  for (;;) {
    // Rounds up so that 0.4 ms left polls for 1 ms instead of 0; the poll time-out is capped at
    // 2^30 ms so it fits an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{conn.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends the connection
    ssize_t n = ::recv(conn.get(), buf.get(), kReadBuffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // On end of stream or an error, an unfinished last line is still answered before the
    // connection ends. While skipping, pending is already empty, so nothing is answered.
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      if (!pending.empty()) (void)answer(pending);
      if (err != 0) logLine("ipc: read: " + sysError("read", err).text);
      return;
    }
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      size_t body = lf == std::string_view::npos ? chunk.size() : lf;
      // The limit counts line bytes without the newline. With maxLine 100, 80 bytes pending and a
      // 30-byte piece, 110 exceeds 100: one error is sent and the rest up to the next newline is
      // dropped.
      if (!skipping && pending.size() + body > limits_.maxLine) {
        Response r;
        r.error = "bad request: line too long (more than " + std::to_string(limits_.maxLine) + " bytes)";
        if (!reply(r)) return;
        pending.clear();
        pending.shrink_to_fit();
        skipping = true;
      }
      if (lf == std::string_view::npos) {
        // A piece with no newline is kept for the next read, unless it belongs to an overlong
        // line.
        if (!skipping) pending.append(chunk);
        break;
      }
      // The end of an overlong line restarts the time-out just as an answer would.
      if (skipping) {
        skipping = false;
        deadline = Clock::now() + limits_.idleTimeout;
      } else if (pending.empty()) {
        // A complete line with nothing pending is answered straight from the read buffer, newline
        // included, without being copied.
        if (!answer(chunk.substr(0, lf + 1))) return;
      } else {
        pending.append(chunk.substr(0, lf + 1));
        if (!answer(pending)) return;
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
}

// A line that fails to decode is answered with id 0 and no status. An unknown method keeps the
// request's id. Every other answer, failed or not, carries the engine's status read after act.
Response Server::dispatch(std::string_view line) {
  auto req = decodeRequest(line);
  Response r;
  if (!req) {
    r.error = "bad request: " + req.error().text;
    return r;
  }
  r.id = req->id;
  const std::string& method = req->method;
  if (method != "ping" && method != "status" && method != "start" && method != "stop" &&
      method != "unblock") {
    r.error = "unknown method " + method;
    return r;
  }
  // Running out of threads or memory below fails this request, not the daemon.
  corvane::Status done;
  try {
    done = act(*req, r);
  } catch (const std::system_error& e) {
    done = Error{method + ": " + e.what()};
  } catch (const std::bad_alloc& e) {
    done = Error{method + ": " + e.what()};
  }
  r.ok = done.ok();
  if (!done) r.error = done.error().text;
  TunnelStatus st = engine_->Status();
  st.killSwitch = ksMode(st.state);
  r.status = std::move(st);
  return r;
}

// "status" reaches the final return, so it only succeeds, and dispatch attaches the status.
corvane::Status Server::act(const Request& req, Response& r) {
  if (req.method == "ping") {
    r.pong = "corvaned " + std::string(kEngineVersion);
    return {};
  }
  if (req.method == "start") return start(req);
  if (req.method == "stop") return stop();
  if (req.method == "unblock") return unblock();
  return {};
}

// Works on copies of the request's candidates and config. start calls it before taking a turn, so
// a rejected request never touches a start in progress.
Result<Server::PreparedStart> Server::prepareStart(const Request& req) {
  PreparedStart p{req.candidates, req.config, {}, {}};
  std::vector<std::string*> configs;
  if (!p.candidates.empty()) {
    // Counted before any configuration is read, so an oversized list costs nothing.
    if (auto s = checkCandidates(p.candidates); !s) return s.error();
    // configs points into p, so prepareKillSwitch rewrites p's copies in place.
    for (Candidate& c : p.candidates) configs.push_back(&c.config);
  } else {
    if (auto s = validateConfig(p.config); !s) return wrap("config rejected", s.error());
    configs.push_back(&p.config);
  }
  if (req.killSwitch && ks_) {
    if (auto s = prepareKillSwitch(configs, p); !s) return s.error();
  }
  // Candidates need an engine that is a CandidateStarter; start relies on this check when it casts
  // without testing for null.
  if (!p.candidates.empty() && !dynamic_cast<CandidateStarter*>(engine_.get()))
    return Error{"candidates not supported by this engine"};
  return p;
}

// Every config is validated here, including candidates, which prepareStart only counted. Node
// addresses and tun prefixes are taken from the unpatched texts before any config is patched, and
// finding no node is an error.
corvane::Status Server::prepareKillSwitch(const std::vector<std::string*>& configs, PreparedStart& p) {
  // The engine gets only patched configurations while the block is in force.
  std::vector<std::string> texts;
  for (std::string* c : configs) {
    if (auto s = validateConfig(*c); !s) return wrap("config rejected", s.error());
    texts.push_back(*c);
  }
  auto nodes = nodesFromConfigs(texts, lookup_);
  if (!nodes) return wrap("kill switch", nodes.error());
  if (nodes->empty()) return Error{"kill switch: no node address found in the config"};
  p.nodes = std::move(*nodes);
  p.prefixes = tunPrefixes(texts);
  for (std::string* c : configs) {
    auto patched = patchConfigForKillSwitch(*c, true);
    if (!patched) return wrap("kill switch: patch config", patched.error());
    *c = std::move(*patched);
  }
  return {};
}

// The callback handed to the queue interrupts candidate starting when the engine is a
// CandidateStarter.
TurnQueue::Turn Server::takeTurn() {
  return turns_.take([this] {
    if (auto* starter = dynamic_cast<CandidateStarter*>(engine_.get())) starter->Interrupt();
  });
}

corvane::Status Server::start(const Request& req) {
  auto prepared = prepareStart(req);
  if (!prepared) return prepared.error();
  auto turn = takeTurn();
  if (turn.superseded()) return errAborted;

  const bool wantBlock = req.killSwitch && ks_;
  // Read before Arm, so that a failed start can tell a block that was already in force from one
  // just armed.
  const bool wasActive = ks_ && ks_->Active();
  if (wantBlock) {
    if (auto s = ks_->Arm(prepared->nodes, prepared->prefixes); !s) return wrap("kill switch", s.error());
  } else if (wasActive) {
    // A start without the kill switch releases one left armed earlier.
    (void)ks_->Disarm();
  }
  // A request that came during the kill-switch steps decides from here on.
  if (turn.superseded()) return errAborted;

  corvane::Status started;
  if (!prepared->candidates.empty()) {
    auto* starter = dynamic_cast<CandidateStarter*>(engine_.get());
    if (auto fb = starter->StartCandidates(prepared->candidates, req.probe); !fb) started = fb.error();
  } else {
    started = engine_->Start(prepared->config);
  }
  // On failure the block is kept only when it was both wanted and in force before this request.
  // Wanted but newly armed, it is released and the network returns to its earlier state.
  if (started) return {};
  // A later request is waiting and decides the kill switch; releasing it
  // here would open the network until it does.
  if (turn.superseded()) return started.error();
  return ksFail(wantBlock && wasActive, started.error());
}

// Disarms even when the engine's Stop fails; the engine's error wins, and a disarm error is
// reported only when Stop succeeded.
corvane::Status Server::stop() {
  auto turn = takeTurn();
  corvane::Status result = engine_->Stop();
  if (auto s = disarm(); !s && result) return wrap("kill switch", s.error());
  return result;
}

corvane::Status Server::unblock() {
  auto turn = takeTurn();
  if (auto s = disarm(); !s) return wrap("kill switch", s.error());
  return {};
}

Error Server::ksFail(bool keep, Error err) {
  if (!keep) (void)disarm();
  return err;
}

// With no kill-switch control there is nothing to release, so this succeeds.
corvane::Status Server::disarm() {
  if (!ks_) return {};
  return ks_->Disarm();
}

// Without a kill-switch control the mode is empty, so statusToJson leaves "kill_switch" out.
std::string Server::ksMode(std::string_view state) { return ks_ ? ks_->Mode(state) : ""; }

}  // namespace corvane
