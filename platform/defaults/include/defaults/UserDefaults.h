// The standard user defaults of a program: a small key/value store per program domain, kept in
// $XDG_CONFIG_HOME/tovra/<domain>.conf (or ~/.config/tovra/<domain>.conf).
//
// A store is read when the object is made and written back, atomically, by Synchronize. Files
// written by hand or cut short are tolerated: lines that do not parse are skipped.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace defaults {

class UserDefaults {
public:
    // The defaults of the running program (domain = its executable's file name), freshly read.
    // Null when there is no configuration directory to keep them in.
    static std::unique_ptr<UserDefaults> Standard();
    // The defaults of a named domain; null when the domain name or the directory is unusable.
    static std::unique_ptr<UserDefaults> ForDomain(const std::string& domain);

    // The domain of the running program, made safe for a file name.
    static std::string ProgramDomain();
    // Directory of all stores; empty when neither XDG_CONFIG_HOME nor HOME is set.
    static std::string Directory();

    bool BoolForKey(const std::string& key) const;  // false when absent or not a truth value
    void SetBool(const std::string& key, bool value);
    std::string StringForKey(const std::string& key) const;  // empty when absent
    void SetString(const std::string& key, const std::string& value);
    void RemoveKey(const std::string& key);
    bool HasKey(const std::string& key) const;

    // Writes the store if it changed: temporary file, then rename over the old one.
    bool Synchronize();

    const std::string& Path() const { return mPath; }

private:
    explicit UserDefaults(std::string path);
    void Read();

    std::string mPath;
    std::map<std::string, std::string> mValues;
    bool mDirty = false;
};

}  // namespace defaults
