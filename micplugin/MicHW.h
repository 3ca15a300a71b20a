// The plain entry points between the driver's IO entries and the process's one reader.
#pragma once

extern "C" {
// Attaches the reader unless there is one; a failed attach leaves none (every cycle is silence).
void StartHW();
// Drops the reader, which detaches once no input cycle holds it any more.
void StopHW();
// One input cycle of frames × 2 floats: from the reader, or silence without one.
void FillAudioBuffer(float* out, int frames);
// The reader's error mailbox: "mi:" + text while a reader has the segment mapped.
void SetErrorDesc(const char* text);
}
