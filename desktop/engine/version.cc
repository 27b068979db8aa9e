/*
 * Returns the engine's version text, taken from the CORVANE_ENGINE_VERSION_TEXT macro.
 */
#include "engine/engine.h"

namespace corvane::engine {

std::string_view versionText() { return CORVANE_ENGINE_VERSION_TEXT; }

}  // namespace corvane::engine
