/*
 * Serves the dashboard-style control interface over HTTP: handle picks a handler from the path
 * segments and the method, and the handlers read outbounds, rules, the tracker and the shared mode
 * through env_. Delay tests go through measure, which races a probe against a deadline and records
 * each outcome in history_, where proxyInfo reports it. Streaming endpoints return a StreamNext
 * closure that gives one message per call, or nullopt to end. The log stream carries watcher
 * callbacks from any thread onto the loop through a LogQueue.
 */
#include "engine/control/control_api.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/text.h"
#include "engine/control/log_levels.h"
#include "engine/control/rule_text.h"
#include "engine/engine.h"
#include "engine/log/engine_log.h"
#include "engine/outbound/selector/selector_outbound.h"
#include "engine/outbound/urltest/url_probe.h"
#include "engine/outbound/urltest/urltest_outbound.h"

namespace corvane::engine::control {
namespace {

using std::chrono::milliseconds;

// A delay test may not hold a connection longer than this, whatever it asks.
constexpr milliseconds kMaxDelayTimeout{30000};
// Lines a log stream holds for a client that reads slower than they come.
constexpr size_t kLogBacklog = 256;

// Seconds come from to_time_t and milliseconds from the remainder, so a time whose epoch
// milliseconds end in 234 prints ".234Z"; gmtime_r keeps the result in UTC.
std::string isoTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms));
  return out;
}

// The type names dashboards know.
std::string typeName(std::string_view type) {
  // A type without a mapping passes through under its own name.
  if (type == "direct") return "Direct";
  if (type == "block") return "Reject";
  if (type == "selector") return "Selector";
  if (type == "urltest") return "URLTest";
  if (type == "vless") return "VLESS";
  if (type == "hysteria2") return "Hysteria2";
  return std::string(type);
}

// The result is non-null only for selector and urltest outbounds, and callers use it as the test
// for whether an outbound is a group; choiceOf below follows the same rule.
const std::vector<std::string>* membersOf(Outbound& out) {
  if (auto* s = dynamic_cast<Selector*>(&out)) return &s->members();
  if (auto* u = dynamic_cast<UrlTest*>(&out)) return &u->members();
  return nullptr;
}

const std::string* choiceOf(Outbound& out) {
  if (auto* s = dynamic_cast<Selector*>(&out)) return &s->selected();
  if (auto* u = dynamic_cast<UrlTest*>(&out)) return &u->selected();
  return nullptr;
}

// The second field of statm counts resident pages, so 1000 pages of 4096 bytes give 4096000. A
// file that cannot be read leaves resident at 0, and the result is 0.
uint64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string address(const asio::ip::address& a) { return a.to_string(); }

// Whether the whole wait passed; false when the stream was cancelled.
asio::awaitable<bool> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Lines the log watcher hands over from any thread, read on the loop.
struct LogQueue {
  // The timer starts with its expiry at the far future, so a wait on it returns only when it is
  // cancelled, which is how a newly queued line wakes the reader.
  explicit LogQueue(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::string> lines;
  asio::steady_timer wake;
};

// Removes the watcher when the stream ends, however it ends.
class WatcherGuard {
 public:
  explicit WatcherGuard(uint64_t id) : id_(id) {}
  ~WatcherGuard() { removeLogWatcher(id_); }
  WatcherGuard(const WatcherGuard&) = delete;
  WatcherGuard& operator=(const WatcherGuard&) = delete;

 private:
  uint64_t id_;
};

}  // namespace

asio::awaitable<ApiReply> ControlApi::handle(const HttpRequest& r, const std::string& body) {
  const auto& seg = r.segments;
  const std::string& m = r.method;
  auto notFound = [] { return messageResponse(404, "Resource not found"); };
  auto badMethod = [] { return messageResponse(405, "Method not allowed"); };
  // The root path answers only GET, with a fixed greeting.
  if (seg.empty()) {
    if (m != "GET") co_return badMethod();
    co_return jsonResponse(200, writeJson(Json{{"hello", "corvane"}}));
  }
  const std::string& head = seg[0];
  if (head == "version" && seg.size() == 1) {
    if (m != "GET") co_return badMethod();
    co_return jsonResponse(
        200, writeJson(Json{{"version", versionText()}, {"premium", true}, {"meta", true}}));
  }
  if (head == "configs" && seg.size() == 1) {
    if (m == "GET") co_return configs();
    if (m == "PATCH") co_return patchConfigs(body);
    co_return badMethod();
  }
  if (head == "proxies" || head == "group") {
    bool group = head == "group";
    if (seg.size() == 1) {
      if (m != "GET") co_return badMethod();
      co_return group ? groups() : proxies();
    }
    // GLOBAL is the pseudo group that proxies() builds and maps to no outbound here, so
    // /proxies/GLOBAL and its subpaths answer 404; /group/GLOBAL is looked up by name like any
    // other tag.
    Outbound* out = seg[1] == "GLOBAL" && !group ? nullptr : env_.outbound(seg[1]);
    if (out == nullptr || (group && membersOf(*out) == nullptr)) co_return notFound();
    if (seg.size() == 2) {
      if (m == "GET") co_return jsonResponse(200, writeJson(proxyInfo(*out)));
      // Choosing a member is only possible under proxies, and select refuses any outbound that is
      // not a Selector.
      if (m == "PUT" && !group) co_return select(*out, body);
      co_return badMethod();
    }
    if (seg.size() == 3 && seg[2] == "delay") {
      if (m != "GET") co_return badMethod();
      // Two statements: GCC 12 miscompiles co_await inside ?:.
      if (group) co_return co_await groupDelay(*out, r);
      co_return co_await proxyDelay(*out, r);
    }
    co_return notFound();
  }
  if (head == "connections") {
    if (seg.size() == 1) {
      if (m == "DELETE") {
        env_.tracker->closeAll();
        co_return emptyResponse(204);
      }
      if (m != "GET") co_return badMethod();
      // Without an upgrade header the reply is one snapshot; with one, snapshots stream at the
      // interval.
      if (r.header("upgrade").empty()) co_return jsonResponse(200, writeJson(connections()));
      long interval = 1000;
      if (auto it = r.query.find("interval"); it != r.query.end()) interval = std::atol(it->second.c_str());
      // The interval is clamped to 100..60000 ms: 50 becomes 100, and text atol cannot read gives
      // 0 and therefore 100.
      co_return connectionsStream(milliseconds(std::clamp(interval, 100L, 60000L)));
    }
    if (seg.size() == 2 && m == "DELETE") {
      if (!env_.tracker->close(seg[1])) co_return notFound();
      co_return emptyResponse(204);
    }
    co_return notFound();
  }
  if (seg.size() == 1 && m == "GET") {
    if (head == "rules") co_return rules();
    if (head == "traffic") co_return trafficStream();
    if (head == "memory") co_return memoryStream();
    if (head == "logs") {
      // The level defaults to info; logStream returns nothing for a name parseStreamLevel does not
      // know.
      auto level = r.query.count("level") ? r.query.at("level") : std::string("info");
      auto stream = logStream(level);
      if (!stream) co_return messageResponse(400, "unknown log level: " + level);
      co_return *stream;
    }
  }
  co_return notFound();
}

HttpResponse ControlApi::configs() const {
  // Ports are reported as 0 and most fields are fixed; only mode, mode-list and log-level come
  // from env_.
  return jsonResponse(200, writeJson(Json{{"port", 0},
                                          {"socks-port", 0},
                                          {"redir-port", 0},
                                          {"tproxy-port", 0},
                                          {"mixed-port", 0},
                                          {"allow-lan", false},
                                          {"bind-address", "*"},
                                          {"mode", *env_.mode},
                                          {"mode-list", env_.modes},
                                          {"log-level", env_.logLevel},
                                          {"ipv6", true},
                                          {"tun", Json::object()}}));
}

HttpResponse ControlApi::patchConfigs(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return messageResponse(400, "Body invalid");
  if (doc->contains("mode")) {
    const Json& mode = (*doc)["mode"];
    if (!mode.is_string()) return messageResponse(400, "Body invalid");
    std::string wanted = mode.get<std::string>();
    // Matching ignores case but stores the list's own spelling, so "rule" sent against a list
    // holding "Rule" stores "Rule". Keys other than mode are ignored.
    auto it = std::find_if(env_.modes.begin(), env_.modes.end(),
                           [&](const std::string& m) { return equalFold(m, wanted); });
    if (it == env_.modes.end()) return messageResponse(400, "unknown mode: " + wanted);
    // The log line appears only on a real change; the assignment runs either way.
    if (*env_.mode != *it) logAt(LogLevel::info, "clash_api: mode changed to " + *it);
    *env_.mode = *it;
  }
  return emptyResponse(204);
}

Json ControlApi::proxyInfo(Outbound& out) const {
  Json history = Json::array();
  // Only the latest measurement is kept per tag, so history holds zero or one entries, and a
  // failed measurement shows a delay of 0.
  if (auto it = history_.find(out.tag()); it != history_.end()) {
    history.push_back(Json{{"time", isoTime(it->second.time)},
                           {"delay", it->second.delay ? it->second.delay->count() : 0}});
  }
  Json j{{"type", typeName(out.type())}, {"name", out.tag()}, {"udp", true}, {"history", history}};
  if (const auto* members = membersOf(out)) {
    // Groups also report their current choice and their members; choiceOf is non-null whenever
    // membersOf is.
    j["now"] = *choiceOf(out);
    j["all"] = *members;
  }
  return j;
}

HttpResponse ControlApi::proxies() const {
  Json all = Json::object();
  for (const auto& tag : env_.tags)
    if (Outbound* out = env_.outbound(tag)) all[tag] = proxyInfo(*out);
  // final may be null, and GLOBAL's now is then empty.
  Outbound* final = env_.finalOutbound();
  // The whole list as one pseudo group, which dashboards sort by.
  all["GLOBAL"] = Json{{"type", "Fallback"},
                       {"name", "GLOBAL"},
                       {"udp", true},
                       {"history", Json::array()},
                       {"now", final ? final->tag() : ""},
                       {"all", env_.tags}};
  return jsonResponse(200, writeJson(Json{{"proxies", all}}));
}

HttpResponse ControlApi::groups() const {
  Json list = Json::array();
  for (const auto& tag : env_.tags)
    if (Outbound* out = env_.outbound(tag); out && membersOf(*out)) list.push_back(proxyInfo(*out));
  return jsonResponse(200, writeJson(Json{{"proxies", list}}));
}

asio::awaitable<void> ControlApi::measureInto(Outbound* out, HttpUrl url, milliseconds timeout,
                                              std::shared_ptr<Json> results) {
  auto delay = co_await measure(*out, url, timeout);
  // A failed measurement leaves the tag out of results instead of writing a zero.
  if (delay) (*results)[out->tag()] = delay->count();
}

HttpResponse ControlApi::select(Outbound& out, const std::string& body) {
  auto* selector = dynamic_cast<Selector*>(&out);
  if (!selector) return messageResponse(400, "Must be a Selector");
  auto doc = parseJson(body);
  if (!doc || !doc->is_object() || !doc->contains("name") || !(*doc)["name"].is_string())
    return messageResponse(400, "Body invalid");
  std::string member = (*doc)["name"].get<std::string>();
  if (!selector->select(member))
    return messageResponse(400, "Selector update error: not found: " + member);
  // The choice is stored in the cache when one is configured; a failed write is only logged, and
  // the selection still answers 204.
  if (env_.choices) {
    if (auto s = env_.choices->saveSelected(out.tag(), member); !s)
      logAt(LogLevel::warn, "clash_api: " + out.tag() + ": " + s.error().text);
  }
  return emptyResponse(204);
}

asio::awaitable<std::optional<milliseconds>> ControlApi::measure(Outbound& out, const HttpUrl& url,
                                                                 milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::string tag = out.tag();
  std::shared_ptr<TlsClientContext> tls;
  if (url.tls) {
    // When no TLS context can be made, the test fails without touching history_.
    auto made = TlsClientContext::create(TlsOptions{}, url.host);
    if (!made) co_return std::nullopt;
    tls = std::move(*made);
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  std::error_code ec;
  // The || operator runs both operations and cancels the other once one finishes; index 0 of the
  // resulting variant holds the probe's result.
  auto first = co_await (probeDelay(out, url, tls, std::chrono::steady_clock::now) ||
                         deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  std::optional<milliseconds> delay;
  if (first.index() == 0 && std::get<0>(first).ok())
    delay = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(*std::get<0>(first)));
  // Timeouts and failures are recorded as well, as an empty delay.
  history_[tag] = DelayRecord{std::chrono::system_clock::now(), delay};
  co_return delay;
}

namespace {

// The url and timeout (milliseconds) of a delay test, or the answer refusing it.
std::variant<std::pair<HttpUrl, milliseconds>, HttpResponse> delayQuery(const HttpRequest& r) {
  auto url = r.query.find("url");
  auto timeout = r.query.find("timeout");
  if (url == r.query.end() || timeout == r.query.end())
    return messageResponse(400, "Body invalid: url and timeout are required");
  auto parsed = parseHttpUrl(url->second);
  if (!parsed) return messageResponse(400, "url: " + parsed.error().text);
  const std::string& t = timeout->second;
  // Only 1 to 6 decimal digits pass, so stol can neither overflow nor throw; "0", "-5" and
  // "1000000" are refused.
  if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(t) == 0)
    return messageResponse(400, "timeout: not a number of milliseconds: " + t);
  // Longer requests are cut to kMaxDelayTimeout, so 45000 becomes 30000.
  return std::pair{*parsed, std::min(milliseconds(std::stol(t)), kMaxDelayTimeout)};
}

}  // namespace

asio::awaitable<HttpResponse> ControlApi::proxyDelay(Outbound& out, const HttpRequest& r) {
  auto query = delayQuery(r);
  if (auto* refused = std::get_if<HttpResponse>(&query)) co_return *refused;
  auto [url, timeout] = std::get<0>(query);
  auto delay = co_await measure(out, url, timeout);
  // Every failure answers 504, not only a deadline that passed.
  if (!delay) co_return messageResponse(504, "Timeout");
  co_return jsonResponse(200, writeJson(Json{{"delay", delay->count()}}));
}

asio::awaitable<HttpResponse> ControlApi::groupDelay(Outbound& out, const HttpRequest& r) {
  using namespace asio::experimental::awaitable_operators;
  auto query = delayQuery(r);
  if (auto* refused = std::get_if<HttpResponse>(&query)) co_return *refused;
  auto [url, timeout] = std::get<0>(query);
  // Members are measured side by side; the last one to finish wakes this.
  auto results = std::make_shared<Json>(Json::object());
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The member list is copied before any await.
  std::vector<std::string> members = *membersOf(out);
  // left counts the measurements started; members that the lookup does not find are skipped.
  auto left = std::make_shared<size_t>(0);
  for (const auto& tag : members) {
    Outbound* member = env_.outbound(tag);
    if (!member) continue;
    ++*left;
    // Each completion decrements left, and the last one cancels done, which ends the wait below
    // with an error that is ignored.
    asio::co_spawn(ex, measureInto(member, url, timeout, results), [left, done](std::exception_ptr) {
      if (--*left == 0) done->cancel();
    });
  }
  // When no member was found, nothing would cancel done, so the wait is skipped and an empty
  // object is returned.
  if (*left > 0) {
    std::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Members whose measurement failed are absent from the object.
  co_return jsonResponse(200, writeJson(*results));
}

Json ControlApi::connections() const {
  Json list = Json::array();
  for (const auto& [id, e] : env_.tracker->live()) {
    const ConnectionInfo& c = e.info.connection;
    // Ports are sent as strings and the inbound tag gets a "tun/" prefix; fields with no source
    // here are fixed values.
    list.push_back(Json{
        {"id", id},
        {"metadata",
         Json{{"network", c.network == Network::tcp ? "tcp" : "udp"},
              {"type", "tun/" + c.inbound},
              {"sourceIP", address(c.source.address)},
              {"destinationIP", address(c.destination.address)},
              {"sourcePort", std::to_string(c.source.port)},
              {"destinationPort", std::to_string(c.destination.port)},
              {"host", c.domain},
              {"dnsMode", "normal"},
              {"processPath", ""},
              {"sniffHost", c.domain},
              {"protocol", c.protocol}}},
        {"upload", e.upload},
        {"download", e.download},
        {"start", isoTime(e.start)},
        {"chains", e.info.chains},
        {"rule", e.info.rule},
        {"rulePayload", e.info.rulePayload}});
  }
  // The totals include closed connections, and memory is the resident size at this moment.
  return Json{{"downloadTotal", env_.tracker->downloadTotal()},
              {"uploadTotal", env_.tracker->uploadTotal()},
              {"connections", list},
              {"memory", residentBytes()}};
}

HttpResponse ControlApi::rules() const {
  Json list = Json::array();
  for (const auto& rule : env_.rules)
    list.push_back(Json{{"type", describeRule(rule.rule)},
                        {"payload", describeRulePayload(rule.rule)},
                        {"proxy", describeAction(rule.action)}});
  return jsonResponse(200, writeJson(Json{{"rules", list}}));
}

StreamNext ControlApi::trafficStream() {
  auto tracker = env_.tracker;
  // The baseline is taken when the stream is made, so the first message covers its first second;
  // totals going from 5000 to 7000 in that second give an up of 2000.
  auto last = std::make_shared<std::pair<uint64_t, uint64_t>>(tracker->uploadTotal(),
                                                               tracker->downloadTotal());
  return [tracker, last]() -> asio::awaitable<std::optional<std::string>> {
    if (!co_await sleepFor(std::chrono::seconds(1))) co_return std::nullopt;
    uint64_t up = tracker->uploadTotal(), down = tracker->downloadTotal();
    Json j{{"up", up - last->first}, {"down", down - last->second}};
    *last = {up, down};
    co_return writeJson(j);
  };
}

StreamNext ControlApi::memoryStream() {
  auto first = std::make_shared<bool>(true);
  return [first]() -> asio::awaitable<std::optional<std::string>> {
    // The first message goes out at once, and later ones wait a second each; a cancelled wait ends
    // the stream.
    if (!*first && !co_await sleepFor(std::chrono::seconds(1))) co_return std::nullopt;
    *first = false;
    co_return writeJson(Json{{"inuse", residentBytes()}, {"oslimit", 0}});
  };
}

StreamNext ControlApi::connectionsStream(milliseconds interval) {
  auto first = std::make_shared<bool>(true);
  // The closure captures this, so the ControlApi must outlive the stream.
  return [this, first, interval]() -> asio::awaitable<std::optional<std::string>> {
    if (!*first && !co_await sleepFor(interval)) co_return std::nullopt;
    *first = false;
    co_return writeJson(connections());
  };
}

std::optional<StreamNext> ControlApi::logStream(const std::string& level) {
  auto lowest = parseStreamLevel(level);
  if (!lowest) return std::nullopt;
  auto queue = std::make_shared<LogQueue>(env_.loop->executor());
  std::shared_ptr<WatcherGuard> guard;
  // For the silent level no watcher is added, and the stream only waits until it is cancelled.
  if (*lowest != StreamLevel::silent) {
    // The guard lives in the stream's frames, which the loop destroys at the
    // latest when it is released, so the loop outlives every call; holding
    // no share of it keeps its destruction off the logging threads.
    EventLoop* loop = env_.loop.get();
    std::weak_ptr<LogQueue> weak = queue;
    guard = std::make_shared<WatcherGuard>(addLogWatcher(
        [loop, weak, lowest = *lowest](std::string_view text) {
          StreamLine line = streamLine(text);
          if (line.level < lowest) return;
          std::string entry = writeJson(Json{{"type", std::string(streamLevelName(line.level))},
                                             {"payload", std::string(line.text)}});
          loop->post([weak, entry = std::move(entry)] {
            // Once the stream has been destroyed, the weak pointer is empty and the line is
            // dropped.
            auto q = weak.lock();
            if (!q) return;
            // With 256 lines queued, the oldest is dropped before the new one is added.
            if (q->lines.size() == kLogBacklog) q->lines.pop_front();
            q->lines.push_back(entry);
            q->wake.cancel();
          });
        }));
  }
  return [queue, guard]() -> asio::awaitable<std::optional<std::string>> {
    while (queue->lines.empty()) {
      std::error_code ec;
      queue->wake.expires_at(asio::steady_timer::time_point::max());
      co_await queue->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // A cancel that arrives with lines queued leaves the loop; one with no lines, while the
      // stream itself is not cancelled, waits again.
      if (ec && queue->lines.empty()) {
        // A cancel without a line is the stream's own end.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
      }
    }
    // Lines leave in the order they were posted, oldest first.
    std::string entry = std::move(queue->lines.front());
    queue->lines.pop_front();
    co_return entry;
  };
}

}  // namespace corvane::engine::control
