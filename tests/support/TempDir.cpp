/*
 * Creates a uniquely named directory with mkdtemp, reads, writes and checks files in it by plain
 * name, and removes the whole tree on destruction.
 */
#include "TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tovra::test {

TempDir::TempDir(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the six X's.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovra-" + tag + "-XXXXXX";
    // mkdtemp rewrites its argument in place, so it needs a writable NUL-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + pattern + " failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& text, bool executable) const {
    const std::string file = *this / name;
    {
        // The stream closes at the end of this block, before the mode is set.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("writing " + file + " failed");
    }
    if (chmod(file.c_str(), executable ? 0755 : 0644) != 0)
        throw std::runtime_error("chmod " + file + " failed");
}

std::string TempDir::Read(const std::string& name) const {
    std::ifstream in(*this / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempDir::Exists(const std::string& name) const {
    return access((*this / name).c_str(), F_OK) == 0;
}

}  // namespace tovra::test
