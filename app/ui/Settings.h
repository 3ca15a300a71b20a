// The application's persistent user settings (QSettings "Tovra" / "webcam"). Each access opens
// the store afresh, so a change made by one part is seen by the next reader at once.
#pragma once

namespace settings {

// Black video instead of the idle picture while no phone is connected; false when never stored.
bool BlankVideo();
void SetBlankVideo(bool blank);

}  // namespace settings
