/*
 * Gates and writes debug messages. A module's threshold is read from user defaults on first use
 * and cached in a mutex-guarded map, and the standard-error switch is read once from the
 * environment. DebugLog packs its arguments and passes them to DebugLogV, which checks the gate,
 * can echo the message to stderr, and then calls vsyslog.
 */
#include "syslog/DebugLog.h"

#include <syslog.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <defaults/UserDefaults.h>

namespace tovra::syslog {

namespace {

// Thresholds per module, each read on first use only.
int CachedThreshold(const char* module) {
    static std::mutex mutex;
    static std::map<std::string, int> thresholds;
    std::lock_guard lock(mutex);
    // The entry is inserted as 0 before the read, so a module is read once even when its threshold
    // is 0.
    auto [it, added] = thresholds.try_emplace(module, 0);
    if (added) it->second = ReadDebugThreshold(module);
    return it->second;
}

bool AlsoToStandardError() {
    static const bool on = [] {
        const char* v = std::getenv("TOVRA_LOG_STDERR");
        return v && std::strcmp(v, "1") == 0;
    }();
    return on;
}

}  // namespace

int ReadDebugThreshold(const std::string& module) {
    auto store = defaults::UserDefaults::ForDomain(kDebugDomain);
    if (!store || !store->BoolForKey("Debug")) return 0;
    const std::string text = store->StringForKey(module + ".Debug");
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a whole integer counts: "5x" or an empty string gives 0.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

bool DebugEnabled(const char* module, int level) {
    const int threshold = CachedThreshold(module);
    // A threshold of 3 passes levels up to 3; a threshold of 0, or any negative other than -1,
    // passes nothing.
    return threshold == -1 || (threshold > 0 && threshold >= level);
}

void DebugLogV(const char* module, int level, const char* format, va_list args) {
    if (!DebugEnabled(module, level)) return;
    if (AlsoToStandardError()) {
        va_list copy;
        // vsnprintf consumes the list, so it works on a copy and the original stays intact for
        // vsyslog.
        va_copy(copy, args);
        char line[1024];
        std::vsnprintf(line, sizeof(line), format, copy);
        va_end(copy);
        std::fprintf(stderr, "%s\n", line);
    }
    vsyslog(LOG_ERR, format, args);
}

void DebugLog(const char* module, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    DebugLogV(module, level, format, args);
    va_end(args);
}

}  // namespace tovra::syslog
