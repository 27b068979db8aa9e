#include "corvaned/ipc.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "corvaned/fallback.h"
#include "corvaned/killswitch_patch.h"
#include "corvaned/validate.h"

namespace corvane {
namespace {

// Size of the connection's read buffer; lines longer than this are still
// collected whole.
constexpr size_t kReadBuffer = 1 << 20;

// Connection threads kept waiting for a next connection, and for how long.
constexpr size_t kIdleThreads = 4;
constexpr std::chrono::seconds kIdleLinger{30};

Error fieldError(std::string_view key, std::string_view want, const Json& got) {
  return Error{"json: cannot unmarshal " + std::string(typeName(got)) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want)};
}

// Parses text as a JSON object (or null, which gives nullopt).
Result<std::optional<Json>> parseRecord(std::string_view text, std::string_view record) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return std::optional<Json>{};
  if (!doc->is_object())
    return Error{"json: cannot unmarshal " + std::string(typeName(*doc)) + " into " +
                 std::string(record)};
  return std::optional<Json>(std::move(*doc));
}

Status readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = findMember(obj, key);
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return fieldError(key, "[]string", *v);
  std::vector<std::string> items;
  for (const Json& e : *v) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      return fieldError(key, "[]string", e);
    }
  }
  out = std::move(items);
  return {};
}

Status readProbe(const Json& obj, ProbeSpec& probe) {
  const Json* v = findMember(obj, "probe");
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return fieldError("probe", "ProbeSpec", *v);
  if (auto s = readInt64(*v, "timeout_ms", probe.timeoutMs); !s) return s;
  return readStrings(*v, "urls", probe.urls);
}

Status readCandidates(const Json& obj, const std::vector<RawMember>& raw,
                      std::vector<Candidate>& out) {
  const Json* v = findMember(obj, "candidates");
  if (!v) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return fieldError("candidates", "[]Candidate", *v);
  auto elements = splitArray(rawMember(raw, "candidates"));
  if (!elements) return elements.error();
  std::vector<Candidate> list;
  for (size_t i = 0; i < v->size(); i++) {
    const Json& e = (*v)[i];
    Candidate c;
    if (!e.is_null()) {
      if (!e.is_object()) return fieldError("candidates", "Candidate", e);
      if (auto s = readString(e, "label", c.label); !s) return s;
      auto members = splitObject((*elements)[i]);
      if (!members) return members.error();
      c.config = std::string(rawMember(*members, "config"));
    }
    list.push_back(std::move(c));
  }
  out = std::move(list);
  return {};
}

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

Status decodeRequestInto(std::string_view text, Request& req) {
  auto doc = parseRecord(text, "Request");
  if (!doc) return doc.error();
  if (!*doc) return {};
  const Json& obj = **doc;
  auto raw = splitObject(text);
  if (!raw) return raw.error();
  if (auto s = readInt64(obj, "id", req.id); !s) return s;
  if (auto s = readString(obj, "method", req.method); !s) return s;
  if (std::string_view config = rawMember(*raw, "config"); !config.empty())
    req.config = std::string(config);
  if (auto s = readCandidates(obj, *raw, req.candidates); !s) return s;
  if (auto s = readProbe(obj, req.probe); !s) return s;
  return readBool(obj, "kill_switch", req.killSwitch);
}

Result<Request> decodeRequest(std::string_view line) {
  Request req;
  if (auto s = decodeRequestInto(line, req); !s) return s.error();
  return req;
}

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
  Json probe = Json::object();
  if (req.probe.timeoutMs != 0) probe["timeout_ms"] = req.probe.timeoutMs;
  if (!req.probe.urls.empty()) probe["urls"] = req.probe.urls;
  out += ",\"probe\":" + writeJson(probe);
  if (req.killSwitch) out += ",\"kill_switch\":true";
  out += "}";
  return out;
}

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
               std::shared_ptr<KillSwitchControl> ks)
    : engine_(std::move(engine)), check_(std::move(check)), ks_(std::move(ks)) {}

corvane::Status Server::Serve(Listener& ln) {
  auto self = shared_from_this();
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
    {
      std::lock_guard lock(connMu_);
      openConns_++;
    }
    {
      std::lock_guard lock(poolMu_);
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
      connectionEnded();
    }
  }
}

void Server::connectionThread(UniqueFd conn) {
  auto self = shared_from_this();
  for (;;) {
    handle(std::move(conn));
    connectionEnded();
    // Wait a while for the next connection: waking a waiting thread is much
    // quicker than starting one, and clients open a connection per request.
    std::unique_lock lock(poolMu_);
    if (closing_ || idle_ >= kIdleThreads) return;
    idle_++;
    bool handed = poolCv_.wait_for(lock, kIdleLinger, [&] { return !handoff_.empty() || closing_; });
    idle_--;
    if (!handed || handoff_.empty()) return;
    conn = std::move(handoff_.front());
    handoff_.pop_front();
  }
}

void Server::connectionEnded() {
  std::lock_guard lock(connMu_);
  if (--openConns_ == 0) connCv_.notify_all();
}

void Server::handle(UniqueFd conn) {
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
  auto answer = [&](std::string_view line) {
    (void)sendAll(conn.get(), encodeResponse(dispatch(line)) + "\n");
  };
  for (;;) {
    ssize_t n = ::recv(conn.get(), buf.get(), kReadBuffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      if (!pending.empty()) answer(pending);
      if (err != 0) logLine("ipc: read: " + sysError("read", err).text);
      return;
    }
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    for (auto lf = chunk.find('\n'); lf != std::string_view::npos; lf = chunk.find('\n')) {
      if (pending.empty()) {
        answer(chunk.substr(0, lf + 1));
      } else {
        pending.append(chunk.substr(0, lf + 1));
        answer(pending);
        pending.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    pending.append(chunk);
  }
}

Response Server::dispatch(std::string_view line) {
  auto req = decodeRequest(line);
  Response r;
  if (!req) {
    r.error = "bad request: " + req.error().text;
    return r;
  }
  r.id = req->id;
  r.ok = true;
  const std::string& method = req->method;
  if (method == "ping") {
    r.pong = "corvaned " + std::string(kEngineVersion);
  } else if (method == "start") {
    if (auto s = start(*req); !s) {
      r.ok = false;
      r.error = s.error().text;
    }
  } else if (method == "stop" || method == "unblock") {
    if (auto s = method == "stop" ? stop() : unblock(); !s) {
      r.ok = false;
      r.error = s.error().text;
    }
  } else if (method != "status") {
    r.ok = false;
    r.error = "unknown method " + method;
    return r;
  }
  TunnelStatus st = engine_->Status();
  st.killSwitch = ksMode(st.state);
  r.status = std::move(st);
  return r;
}

Result<Server::PreparedStart> Server::prepareStart(const Request& req) {
  PreparedStart p{req.candidates, req.config, {}, {}};
  std::vector<std::string*> configs;
  if (!p.candidates.empty()) {
    // Counted before any configuration is read, so an oversized list costs nothing.
    if (auto s = checkCandidates(p.candidates); !s) return s.error();
    for (Candidate& c : p.candidates) configs.push_back(&c.config);
  } else {
    if (auto s = validateConfig(p.config); !s) return wrap("config rejected", s.error());
    configs.push_back(&p.config);
  }
  if (req.killSwitch && ks_) {
    if (auto s = prepareKillSwitch(configs, p); !s) return s.error();
  }
  if (!p.candidates.empty() && !dynamic_cast<CandidateStarter*>(engine_.get()))
    return Error{"candidates not supported by this engine"};
  return p;
}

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
  if (started) return {};
  // A later request is waiting and decides the kill switch; releasing it
  // here would open the network until it does.
  if (turn.superseded()) return started.error();
  return ksFail(wantBlock && wasActive, started.error());
}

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

corvane::Status Server::disarm() {
  if (!ks_) return {};
  return ks_->Disarm();
}

std::string Server::ksMode(std::string_view state) { return ks_ ? ks_->Mode(state) : ""; }

}  // namespace corvane
