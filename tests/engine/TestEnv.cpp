#include "TestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/link/ErrorLog.h"

namespace enginetest {
namespace {

// Runs before main: the settings location must be fixed before anything reads settings. The
// error log is then installed as the application's main does.
struct PrivateConfig {
    std::string dir;
    PrivateConfig() {
        dir = MakeTempDir("tovra-engine-cfg");
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        InstallErrorLog();
    }
    ~PrivateConfig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
const PrivateConfig gConfig;

}  // namespace

std::string MakeTempDir(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    return templ;
}

std::string TakeError() {
    char text[kErrorDescMax + 1] = "";
    return GetErrorDesc(text) ? std::string(text) : std::string();
}

}  // namespace enginetest
