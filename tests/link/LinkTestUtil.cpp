#include "LinkTestUtil.h"

#include <cstdlib>
#include <memory>

#include "app/link/ErrorLog.h"
#include "tests/support/TempDir.h"

namespace {

// The error log lives in the settings store; point it at a private directory before any test
// runs so the real home is never touched, then install the log as the application's main does.
struct IsolatedConfigHome {
    tovra::test::TempDir dir{"link-config"};
    IsolatedConfigHome() {
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        InstallErrorLog();
    }
};
const IsolatedConfigHome g_home;

}  // namespace

namespace linktest {

std::string TakeError() {
    char text[kErrorDescMax + 1] = {};
    return GetErrorDesc(text) ? std::string(text) : std::string();
}

bool WaitFor(std::mutex& m, std::condition_variable& cv, double seconds,
             const std::function<bool()>& done) {
    std::unique_lock<std::mutex> guard(m);
    return cv.wait_for(guard, std::chrono::duration<double>(seconds), done);
}

}  // namespace linktest
