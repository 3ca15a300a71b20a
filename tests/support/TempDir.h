// A private temporary directory, removed with everything in it on destruction.
#pragma once

#include <string>

namespace tovra::test {

class TempDir {
public:
    explicit TempDir(const std::string& tag = "tmp");  // under $TMPDIR or /tmp; throws on failure
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes `text` to `name` inside the directory; `executable` sets mode 0755. Throws on failure.
    void Write(const std::string& name, const std::string& text, bool executable = false) const;
    // The whole content of a file inside the directory; empty when it does not exist.
    std::string Read(const std::string& name) const;
    bool Exists(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace tovra::test
