// The section readers behind parseOptions. Each reads one JSON object of the
// document into its typed form, failing with "<path>: <text>" at the first
// fault; deprecated spellings are merged as they are read.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "engine/options/options.h"
#include "engine/options/reader.h"

namespace corvane::engine::options {

// The value of obj's discriminating key (e.g. "type"), type-checked as a
// string; empty when absent or null.
Result<std::string> readKind(Reader& r, const Value& obj, std::string_view key);

std::vector<Field> dialFields(Reader& r, DialOptions& dial);
Status readTls(Reader& r, const Value& v, TlsOptions& tls);
Status readTransport(Reader& r, const Value& v, std::optional<TransportOptions>& out);
Status readMultiplex(Reader& r, const Value& v, MultiplexOptions& out);

Status readLog(Reader& r, const Value& v, LogOptions& out);
Status readInbound(Reader& r, const Value& v, Inbound& out);
Status readOutbound(Reader& r, const Value& v, size_t index, OutboundOptions& out);

// Which match keys a rule accepts depends on where it sits.
enum class RulePlace { route, dns, headless };
Status readRule(Reader& r, const Value& v, RulePlace place, Rule& out);
// The match part of a rule object whose other keys (actions) are given too.
Status readRuleWith(Reader& r, const Value& v, RulePlace place, Rule& out,
                    std::vector<Field> extra);
Status readRuleSet(Reader& r, const Value& v, RuleSet& out);

Status readRoute(Reader& r, const Value& v, RouteOptions& out);
Status readDns(Reader& r, const Value& v, DnsOptions& out);
Status readNtp(Reader& r, const Value& v, NtpOptions& out);
Status readCertificate(Reader& r, const Value& v, CertificateOptions& out);
Status readExperimental(Reader& r, const Value& v, ExperimentalOptions& out);

// Tags and references across sections ("outbound detour not found: x").
Status checkReferences(const Options& options);

}  // namespace corvane::engine::options
