// Trusted certificates a document names by file (tls.certificate_path). They
// live below certificates/ in the state directory and are read like the other
// state files: no link followed, regular files only, a small cap.
#pragma once

#include "common/result.h"
#include "engine/files/state_dir.h"
#include "engine/options/options.h"

namespace corvane::engine {

// Largest certificate file; a CA bundle is a few hundred KiB at most.
inline constexpr size_t kMaxCertificateFileBytes = size_t{1} << 20;

// Appends each named file's text to its tls object's certificate lines and
// clears the name, so that the TLS clients see one trusted PEM text. Errors
// name the key: "outbounds[0].tls.certificate_path: open ...".
Status loadCertificateFiles(Options& options, const StateDir& dir);

}  // namespace corvane::engine
