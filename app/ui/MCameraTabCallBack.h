// How a camera tab tells its window about connections and the blank-video choice. Called on the
// user-interface thread.
#pragma once

#include <string>

class MCameraTabCallBack {
public:
    virtual void CameraConnected(int index, const std::string& name) = 0;
    virtual void CameraDisconnected(int index) = 0;
    virtual void BlankVideoChanged(bool blank) = 0;
    virtual ~MCameraTabCallBack() = default;
};
