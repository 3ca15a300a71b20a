/*
 * Implements the per-program key/value store. ForDomain picks the directory, checks the domain
 * name and reads key=value lines from its file into mValues. Setters validate their input and mark
 * the store dirty only on a real change. Synchronize writes every entry to a temporary file beside
 * the store and renames it over the old file.
 */
#include "defaults/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace defaults {

namespace {

// Read takes at most this many bytes; the rest of a longer file is ignored.
constexpr size_t kMaxFileBytes = 64 * 1024;  // a store is a handful of lines
constexpr size_t kMaxKeyBytes = 128;
constexpr size_t kMaxValueBytes = 1024;

bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool SafeName(const std::string& name) {
    // "." and ".." are made of name characters but name directories, so they are refused.
    if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
    for (char c : name)
        if (!NameChar(c)) return false;
    return true;
}

// Keys and values are single lines; '=' separates them, so keys may not hold one.
bool StorableKey(const std::string& key) {
    return !key.empty() && key.size() <= kMaxKeyBytes &&
           key.find_first_of("=\n\r") == std::string::npos;
}

bool StorableValue(const std::string& value) {
    return value.size() <= kMaxValueBytes && value.find_first_of("\n\r") == std::string::npos;
}

bool MakeDirs(const std::string& dir) {
    // Creates each prefix ending before a '/' and then the whole path, starting at 1 to skip the
    // root: "/a/b" tries "/a", then "/a/b". Directories that already exist are accepted as they
    // are.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string UserDefaults::Directory() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // Only absolute settings are used; a relative XDG_CONFIG_HOME falls back to HOME.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/tovra";
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/tovra";
    return {};
}

std::string UserDefaults::ProgramDomain() {
    char exe[4096];
    // readlink writes no terminator, so the name is built from the n bytes it returns.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string name = "program";
    if (n > 0) {
        std::string path(exe, size_t(n));
        name = path.substr(path.rfind('/') + 1);
    }
    // Example: "my app" becomes "my_app"; a name that is still unusable falls back to "program".
    for (char& c : name)
        if (!NameChar(c)) c = '_';
    if (name.size() > 100) name.resize(100);
    return SafeName(name) ? name : "program";
}

std::unique_ptr<UserDefaults> UserDefaults::Standard() {
    return ForDomain(ProgramDomain());
}

std::unique_ptr<UserDefaults> UserDefaults::ForDomain(const std::string& domain) {
    std::string dir = Directory();
    if (dir.empty() || !SafeName(domain)) return nullptr;
    std::unique_ptr<UserDefaults> store(new UserDefaults(dir + "/" + domain + ".conf"));
    store->Read();
    return store;
}

UserDefaults::UserDefaults(std::string path) : mPath(std::move(path)) {}

void UserDefaults::Read() {
    std::ifstream in(mPath, std::ios::binary);
    if (!in) return;
    std::string text(kMaxFileBytes, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Split at the first '=', so values may contain '='. Lines with a carriage return fail
        // StorableValue and are skipped, and a later line for the same key wins.
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (StorableKey(key) && StorableValue(value)) mValues[key] = value;
    }
}

bool UserDefaults::BoolForKey(const std::string& key) const {
    auto it = mValues.find(key);
    if (it == mValues.end()) return false;
    const std::string& v = it->second;
    return v == "1" || v == "true" || v == "YES" || v == "yes";
}

void UserDefaults::SetBool(const std::string& key, bool value) {
    SetString(key, value ? "true" : "false");
}

std::string UserDefaults::StringForKey(const std::string& key) const {
    auto it = mValues.find(key);
    return it == mValues.end() ? std::string() : it->second;
}

void UserDefaults::SetString(const std::string& key, const std::string& value) {
    if (!StorableKey(key) || !StorableValue(value)) return;
    auto it = mValues.find(key);
    // An unchanged value leaves the store clean, so Synchronize skips the write.
    if (it != mValues.end() && it->second == value) return;
    mValues[key] = value;
    mDirty = true;
}

void UserDefaults::RemoveKey(const std::string& key) {
    if (mValues.erase(key)) mDirty = true;
}

bool UserDefaults::HasKey(const std::string& key) const {
    return mValues.count(key) != 0;
}

bool UserDefaults::Synchronize() {
    if (!mDirty) return true;
    std::string dir = mPath.substr(0, mPath.rfind('/'));
    if (!MakeDirs(dir)) return false;
    std::string text;
    for (const auto& [key, value] : mValues)
        text += key + "=" + value + "\n";

    // The temporary file sits in the store's directory so that rename replaces the store in one
    // step on the same file system.
    std::string tmp = mPath + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // A call interrupted before writing is retried; a zero-byte write counts as failure so the
        // loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += size_t(n);
    }
    // fsync and close run even after a failed write, so the descriptor is always closed and data
    // reaches disk before the rename.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), mPath.c_str()) == 0;
    // The temporary file is removed and mDirty stays set, so a later call tries again.
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    mDirty = false;
    return true;
}

}  // namespace defaults
