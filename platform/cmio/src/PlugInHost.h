// Finds the DAL plug-in bundles, loads each one's code, creates it through its factory and keeps
// the ones that initialise; a plug-in that fails at any step is skipped with a message.
#pragma once

#include <CoreMediaIO/CMIOHardwarePlugIn.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovra::cmio {

class PlugInHost {
public:
    static PlugInHost& Get();

    // Loads once; calls from inside a loading plug-in return at once.
    void EnsureLoaded();
    int LoadedCount();
    void TeardownAll();
    bool InitingOrExiting() const { return initing_or_exiting_; }

private:
    struct Loaded {
        std::string path;
        CMIOHardwarePlugInRef interface;
        CMIOObjectID object_id;
    };

    void LoadFolder(const std::string& folder);
    void LoadBundle(const std::string& bundle_path);

    std::mutex lock_;
    std::condition_variable loaded_changed_;
    bool loaded_ = false;
    std::thread::id loader_;
    bool initing_or_exiting_ = false;
    std::vector<Loaded> plug_ins_;
};

}  // namespace tovra::cmio
