/*
 * Converts between nanosecond durations and short unit text. formatDuration fills a fixed buffer
 * from its end backwards. Below one second it picks ns, µs or ms; otherwise it breaks the value
 * into h, m and s. Its helpers first write the fraction and then the integer part. parseDuration
 * sums number-and-unit pieces in long double and rounds the total to whole nanoseconds.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace corvane {
namespace {

// Writes v/10^prec as a decimal fraction into buf ending at w, dropping
// trailing zeros; returns the new start and v with the fraction removed.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* out) {
  // The fraction's trailing zeros come first from the low end, so digits are printed only from the
  // first nonzero one on: 1500 with prec 3 gives ".5" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    unsigned digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *out = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers the most negative count, which has no positive
  // int64.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the byte that the unit letter is written into below; µ takes one more byte further
    // left.
    w--;
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 63500000000 ns this writes ".5" and leaves 63 seconds, printed as 3 with 1 carried into
    // minutes: "1m3.5s".
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Error{"time: invalid duration \"" + orig + "\""}; };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a bare zero may omit its unit; "5" fails below as a missing unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      i++;
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i] - '0') * scale;
        scale /= 10;
        i++;
        digits = true;
      }
    }
    if (!digits) return invalid();
    size_t u = i;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) u++;
    // The unit runs until the next digit or dot, so "1h30m" splits into 1 h and 30 m: 3600e9 +
    // 1800e9 = 5.4e12 ns.
    std::string_view unit = text.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit == "d") mult = 86400e9L;
    else if (unit.empty()) return Error{"time: missing unit in duration \"" + orig + "\""};
    else return Error{"time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\""};
    total += value * mult;
    text.remove_prefix(u);
  }
  // Checked before the cast, which would otherwise be out of range; the added 0.5 rounds to the
  // nearest nanosecond.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  auto ns = static_cast<int64_t>(total + 0.5L);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace corvane
