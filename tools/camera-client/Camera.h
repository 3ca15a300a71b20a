// What a program asks the CoreMediaIO system about its cameras.
#pragma once

#include <CoreMediaIO/CoreMediaIO.h>

#include <string>
#include <vector>

namespace camclient {

struct Format {
    CMFormatDescriptionRef description;  // owned by the Formats holder
    FourCharCode codec;
    int width;
    int height;
    std::vector<double> rates;
};

// The formats of a stream, holding one reference to each description.
class Formats {
public:
    explicit Formats(CMIOStreamID stream);
    ~Formats();
    Formats(const Formats&) = delete;
    Formats& operator=(const Formats&) = delete;
    const std::vector<Format>& List() const { return formats_; }

private:
    std::vector<Format> formats_;
};

std::vector<CMIOObjectID> Devices();
std::vector<CMIOObjectID> InputStreams(CMIODeviceID device);
std::string StringProperty(CMIOObjectID object, CMIOObjectPropertySelector selector);
UInt32 UInt32Property(CMIOObjectID object, CMIOObjectPropertySelector selector, UInt32 fallback);
Float64 CurrentFrameRate(CMIOStreamID stream);
std::string FourCCText(FourCharCode code);
// Makes the format of WIDTH x HEIGHT current; false when the stream has none or refuses.
bool ChooseSize(CMIOStreamID stream, int width, int height, std::string& why);

}  // namespace camclient
