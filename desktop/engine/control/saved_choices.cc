#include "engine/control/saved_choices.h"

#include "engine/log/engine_log.h"
#include "engine/outbound/selector/selector_outbound.h"
#include "engine/outbound/urltest/urltest_outbound.h"

namespace corvane::engine::control {

void restoreChoices(const std::vector<Outbound*>& outbounds, std::shared_ptr<CacheFile> cache) {
  if (!cache) return;
  for (Outbound* out : outbounds) {
    auto saved = cache->selected(out->tag());
    if (auto* s = dynamic_cast<Selector*>(out)) {
      if (saved) s->select(*saved);
    } else if (auto* u = dynamic_cast<UrlTest*>(out)) {
      if (saved) u->restore(*saved);
      u->onChoice([cache, tag = out->tag()](const std::string& member) {
        if (auto s = cache->saveSelected(tag, member); !s)
          logAt(LogLevel::warn, "outbound " + tag + ": " + s.error().text);
      });
    }
  }
}

}  // namespace corvane::engine::control
