/*
 * Replaces each tls object's certificate_path with the text of that file from the state directory,
 * after checking the name and capping the size.
 */
#include "engine/files/certificate_files.h"

#include "common/quote.h"
#include "engine/options/file_names.h"

namespace corvane::engine {

Status loadCertificateFiles(Options& options, const StateDir& dir) {
  for (auto& [path, tls] : tlsObjects(options)) {
    // Objects without a path are left as they are, including any certificate lines they already
    // have.
    if (tls->certificate_path.empty()) continue;
    std::string at = path + ".certificate_path";
    const std::string& name = tls->certificate_path;
    if (auto s = checkCertificateFileName(name); !s)
      return Error{at + ": " + quote(name) + " is not allowed: " + s.error().text};
    auto text = dir.read(name, kMaxCertificateFileBytes);
    if (!text) return wrap(at, text.error());
    tls->certificate.push_back(std::move(*text));
    // The path is cleared only after a successful read; on an error, objects earlier in the loop
    // are already loaded and later ones are untouched.
    tls->certificate_path.clear();
  }
  return {};
}

}  // namespace corvane::engine
