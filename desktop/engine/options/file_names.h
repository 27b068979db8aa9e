// The file names a document may give for the files the engine keeps or reads
// (the cache file, local rule sets, trusted certificates). Every such name is relative to the state
// directory that the host hands the engine, and stays below it.
#pragma once

#include <string_view>

#include "common/result.h"

namespace corvane::engine {

// Where local rule sets live, as the first component of their names.
inline constexpr std::string_view kRuleSetDir = "rule-sets";
// Where trusted certificates (tls.certificate_path) live, likewise.
inline constexpr std::string_view kCertificateDir = "certificates";

// A relative path of plain components: not absolute, no empty, "." or ".."
// component, no control character, at most 1024 bytes. The error is the
// reason alone.
Status checkStateFileName(std::string_view name);

// A state file name whose last component ends in ".db" and that is not below
// rule-sets/, so that the cache cannot replace any other file of the daemon.
Status checkCacheFileName(std::string_view name);

// A state file name below rule-sets/.
Status checkRuleSetFileName(std::string_view name);

// A state file name below certificates/.
Status checkCertificateFileName(std::string_view name);

}  // namespace corvane::engine
