// POSIX side. The registry of dialog templates compiled into the program.
#include "user32/dialog_template.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace pal::user32 {
namespace {

struct template_registry {
    std::mutex lock;  // leaf lock
    std::map<WORD, const dialog_template*> by_id;
};

template_registry& registry() {
    static auto* pRegistry = new template_registry;  // never destroyed: read until exit
    return *pRegistry;
}

}  // namespace

void register_dialog(const dialog_template& tmpl) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    if (!reg.by_id.emplace(tmpl.resource_id, &tmpl).second) {
        std::fprintf(stderr, "dialog template %u is registered twice\n", tmpl.resource_id);
        std::abort();
    }
}

const dialog_template* find_dialog(WORD wResourceId) {
    auto& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto it = reg.by_id.find(wResourceId);
    return it == reg.by_id.end() ? nullptr : it->second;
}

}  // namespace pal::user32
