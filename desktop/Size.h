// A picture size, as the camera lists it and as consumers negotiate it.
#pragma once

namespace desktop {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

}  // namespace desktop
