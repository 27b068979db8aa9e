/*
 * Writes each log line with a local-time prefix to a replaceable sink, or straight to standard
 * error, then hands the unprefixed text to registered watchers. The sink and the watcher map have
 * separate mutexes. Watchers are called while their mutex is held, so a removed watcher is never
 * called again, and a watcher that logs would block on that same mutex.
 */
#include "common/log.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>

namespace corvane {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// Ids start at 1 and only grow, so an id is never reused. The map keeps watchers in the order they
// were added.
struct Watchers {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void(std::string_view)>> list;
};

Watchers& watchers() {
  static Watchers w;
  return w;
}

void tellWatchers(std::string_view text) {
  Watchers& w = watchers();
  std::lock_guard lock(w.mu);
  for (auto& [id, watcher] : w.list) watcher(text);
}

}  // namespace

std::string logPrefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logLine(std::string_view text) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(text);
  // A newline is added only when missing, so "a\n" is not doubled.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    std::lock_guard lock(sinkMutex());
    if (sink()) {
      sink()(line);
    } else {
      // One write per line so concurrent writers never interleave within a line.
      std::string_view rest = line;
      while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        // Stops on error or a zero-byte write instead of spinning; the rest of the line is
        // dropped.
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }
  // Runs after the sink lock is released, so a slow watcher does not hold up writers.
  tellWatchers(text);
}

uint64_t addLogWatcher(std::function<void(std::string_view)> watcher) {
  Watchers& w = watchers();
  std::lock_guard lock(w.mu);
  uint64_t id = w.next++;
  w.list.emplace(id, std::move(watcher));
  return id;
}

void removeLogWatcher(uint64_t id) {
  Watchers& w = watchers();
  std::lock_guard lock(w.mu);
  w.list.erase(id);
}

void setLogSink(std::function<void(std::string_view)> s) {
  // Under the sink mutex, a line being written finishes with the old sink.
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace corvane
