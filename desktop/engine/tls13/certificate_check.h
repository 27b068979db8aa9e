// The server's proof of identity: its chain against the system store (or
// the document's own anchors instead) and the name, and the CertificateVerify signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/tls13/wire.h"

namespace corvane::engine::tls13 {

// Checks chain (leaf first) for name (a host name or an IP literal);
// trustPem, when not empty, holds the only trusted anchors.
Status verifyChain(const std::vector<Bytes>& chain, const std::string& name, const std::string& trustPem);

// Checks a CertificateVerify signature by the leaf's key over transcriptHash.
// The scheme must be one of offered, or Ed25519 when allowEd25519.
Status verifyServerSignature(std::span<const uint8_t> leafDer, uint16_t scheme, std::span<const uint8_t> signature,
                             std::span<const uint8_t> transcriptHash, const std::vector<uint16_t>& offered,
                             bool allowEd25519);

}  // namespace corvane::engine::tls13
