// The TLS 1.0–1.2 cipher suites a document may list in tls.cipher_suites, by
// their registered names, with the names OpenSSL knows them by. TLS 1.3
// suites are accepted in the list too and leave TLS 1.2 alone.
#pragma once

#include <optional>
#include <string_view>

namespace corvane::engine {

// OpenSSL's name of a TLS ≤1.2 suite; "" for a TLS 1.3 suite; nullopt for a
// name the format does not define.
std::optional<std::string_view> openSslCipherName(std::string_view name);

}  // namespace corvane::engine
