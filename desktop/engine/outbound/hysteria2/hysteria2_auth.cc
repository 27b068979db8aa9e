/*
 * Builds the headers of the authentication request and interprets the server's answer. authHeaders
 * sends the password, the client's receive rate and random padding. evaluateAuth turns the status
 * and headers into an AuthResult. sendRate combines that result with the client's upload rate.
 */
#include "engine/outbound/hysteria2/hysteria2_auth.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace corvane::engine::hysteria2 {
namespace {

std::string randomPadding() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char lengthBytes[2];
  RAND_bytes(lengthBytes, sizeof lengthBytes);
  // Two random bytes give 0..65535; taking that modulo 1792 and adding 256 gives 256..2047. For
  // example, bytes 0x01 0x00 give 256, 256 % 1792 is 256, so the length is 512.
  size_t size = 256 + (size_t{lengthBytes[0]} << 8 | lengthBytes[1]) % (2048 - 256);
  std::string out(size, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
  // Mapping each random byte onto the 62 letters and digits keeps the header value to plain
  // characters.
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // With both ranges given, std::equal returns false for strings of different lengths.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

const std::string* find(const HeaderList& headers, std::string_view name) {
  // Header names compare without regard to case, and the first matching header wins.
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name)) return &value;
  return nullptr;
}

}  // namespace

HeaderList authHeaders(std::string_view password, uint64_t receiveRate) {
  return {{"hysteria-auth", std::string(password)},
          {"hysteria-cc-rx", std::to_string(receiveRate)},
          {"hysteria-padding", randomPadding()}};
}

Result<AuthResult> evaluateAuth(int status, const HeaderList& headers) {
  if (status != kAuthOk)
    return Error{"hysteria2: server refused the password (HTTP status " + std::to_string(status) +
                 ")"};
  AuthResult r;
  // Any value other than "true", in any case, leaves udp false.
  if (const std::string* udp = find(headers, "hysteria-udp")) r.udp = equalsIgnoringCase(*udp, "true");
  if (const std::string* rate = find(headers, "hysteria-cc-rx")) {
    if (equalsIgnoringCase(*rate, "auto")) {
      r.serverAuto = true;
    } else {
      // A figure that does not parse says nothing, like an absent one.
      auto [end, ec] = std::from_chars(rate->data(), rate->data() + rate->size(), r.serverRate);
      // A value with trailing text such as "100abc" fails the end check and leaves the rate at 0.
      if (ec != std::errc() || end != rate->data() + rate->size()) r.serverRate = 0;
    }
  }
  return r;
}

uint64_t sendRate(uint64_t clientUp, const AuthResult& auth) {
  // With clientUp 12500000 and serverRate 6250000, the result is 6250000. A serverRate of 0 gives
  // clientUp, and "auto" gives 0.
  if (auth.serverAuto) return 0;
  if (auth.serverRate == 0) return clientUp;
  return std::min(auth.serverRate, clientUp);
}

}  // namespace corvane::engine::hysteria2
