// CFURL for files: an absolute, normalised POSIX path and a directory flag.
#pragma once

#include <CoreFoundation/CFURL.h>
#include <tovra/cf/Object.h>

#include <string>

namespace tovra::cf {

class Url : public Object {
public:
    Url(std::string path, bool is_directory);
    ~Url() override;
    static CFTypeID StaticTypeID();
    static CFURLRef Create(std::string path, bool is_directory);

    // Without a trailing slash, except for the root.
    const std::string& Path() const { return path_; }
    bool IsDirectory() const { return is_directory_; }
    CFStringRef String() const;
    bool Equals(const Object& other) const override;
    CFHashCode Hash() const override;

private:
    std::string path_;
    bool is_directory_;
    CFStringRef string_;
};

}  // namespace tovra::cf
