// The reading half of parseOptions, without the support check, for code and
// tests that need the whole document as typed values whatever this release
// runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/options/options.h"

namespace corvane::engine::options {

struct Value;  // reader.h

// Reads the document and checks its tags and references. notes receives the
// "engine: deprecated: ..." and "engine: ignored: ..." lines, one per feature.
Result<std::shared_ptr<Options>> readOptions(std::string_view document,
                                             std::vector<std::string>& notes);
// The same over a document parsed already (parseDocument).
Result<std::shared_ptr<Options>> readOptions(const Value& root, std::vector<std::string>& notes);

}  // namespace corvane::engine::options
