// The process's one reader and the plug-in's error reports (the entry points are in MicHW.h;
// this header stays free of them so that it can sit beside the common reporter's).
#pragma once

class CMacMic;

namespace micplugin {

// The process-wide reader (null when none); for observers such as tests.
CMacMic* Reader();

// Points the common reporter at the segment's mailbox.
void InstallErrorSink();
// Reports the failed attach of a new reader ("mm:210").
void ReportFailedAttach();
// What the exported SetErrorDesc does; also the common reporter's sink in this plug-in.
void LeaveInMailbox(const char* text);

}  // namespace micplugin
