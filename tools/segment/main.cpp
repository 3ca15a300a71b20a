// tovra-segment: prints the shared media segment's flags, formats, slots and audio level, saves
// a waiting picture as PNG, or watches the picture rate. It counts itself in while it looks but
// changes nothing else: it never creates the segment, takes a picture or sets a flag.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "SegmentReport.h"
#include "SlotPicture.h"
#include "shared/SegmentMapping.h"
#include "shared/SegmentName.h"

using namespace CamSharedMem;

namespace {

// Set by SIGINT / SIGTERM: stop looking and count out properly.
volatile sig_atomic_t gStop = 0;

// Only sets the flag. The wait loops check it between 1 ms sleeps.
void OnSignal(int) {
    gStop = 1;
}

struct Options {
    std::string name = SegmentName();
    std::string savePath;
    bool watch = false;
    // -1 means the option was not given. Saving then waits 2 seconds and watching lasts 10.
    int seconds = -1;
};

void Usage(FILE* out) {
    fputs(
        "usage: tovra-segment [--name /NAME] [--save-slot FILE.png] [--watch] [--seconds N]\n"
        "  --name       segment name (default: TOVRA_SEGMENT, else /8D82983DF6C)\n"
        "  --save-slot  save the waiting picture (the older full slot) as PNG; waits for one\n"
        "               up to --seconds (default 2)\n"
        "  --watch      print pictures per second and the audio level once a second, for\n"
        "               --seconds (default 10)\n",
        out);
}

bool ParseSeconds(const char* text, int& out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // Rejects trailing characters, negative values and anything over 86400.
    if (!end || *end || v < 0 || v > 86400) return false;
    out = int(v);
    return true;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option with a missing value falls through to the last branch and fails, as does any
        // unknown argument. A repeated option keeps its last value.
        bool hasValue = i + 1 < argc;
        if (arg == "--watch") {
            o.watch = true;
        } else if (arg == "--name" && hasValue) {
            o.name = argv[++i];
            if (!IsSaneSegmentName(o.name)) return fprintf(stderr, "bad segment name\n"), false;
        } else if (arg == "--save-slot" && hasValue) {
            o.savePath = argv[++i];
        } else if (arg == "--seconds" && hasValue) {
            if (!ParseSeconds(argv[++i], o.seconds)) return false;
        } else {
            return false;
        }
    }
    return true;
}

double Now() {
    timespec ts{};
    // The clock is monotonic, so changes to the system time cannot stretch or cut the deadlines.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int SaveSlot(const Segment& seg, const Options& o) {
    double until = Now() + (o.seconds < 0 ? 2 : o.seconds);
    SlotCopy copy;
    // Retries every millisecond until the deadline or a signal. With --seconds 0 it tries only
    // once before giving up.
    while (!CopyFullSlot(seg, copy)) {
        if (Now() >= until || gStop) return fprintf(stderr, "no full picture slot\n"), 1;
        usleep(1000);
    }
    RgbPicture rgb;
    std::string why;
    // Conversion and saving share one reason string, and the first failure stops the chain.
    if (!ToRgb(copy.data.data(), uint32_t(copy.data.size()), copy.format, rgb, why) ||
        !SavePng(rgb, o.savePath, why))
        return fprintf(stderr, "slot %d: %s\n", copy.slot, why.c_str()), 1;
    printf("saved slot %d (%d x %d, timestamp %.3f) to %s\n", copy.slot, rgb.width, rgb.height,
           double(copy.timestamp), o.savePath.c_str());
    return 0;
}

int Watch(const Segment& seg, const Options& o) {
    int seconds = o.seconds < 0 ? 10 : o.seconds;
    PictureCounter counter;
    double start = Now();
    // Each second ends at start + second, not after a fixed sleep, so loop overhead does not make
    // the report times drift. With --seconds 0 nothing prints.
    for (int second = 1; second <= seconds && !gStop; ++second) {
        while (Now() < start + second && !gStop) {
            counter.Poll(seg);
            usleep(1000);
        }
        uint32_t bytes = __atomic_load_n(&seg.audioBytes, __ATOMIC_RELAXED);
        // Take resets the count, so each line covers only the second that just ended.
        printf("%3ds  pictures/s %3u  audio %5u bytes (%5.1f ms)  app %d  phone %d\n", second,
               counter.Take(), bytes, bytes / 4 / 48.0, int(LoadFlag(seg.appRunning)),
               int(LoadFlag(seg.mobileConnected)));
        // Flushed on each line so a pipe or file sees it as it happens.
        fflush(stdout);
    }
    return 0;
}

const char* Describe(SegmentMapping::Failure f) {
    using F = SegmentMapping::Failure;
    switch (f) {
        case F::Open:
            return "cannot open the segment (does it exist?)";
        case F::Size:
            return "the segment has a foreign size";
        case F::Version:
            return "the segment has a foreign layout version";
        case F::Stalled:
            return "the segment was never initialised";
        case F::Map:
            return "cannot map the segment";
        // Any other failure value gets the generic text.
        default:
            return "segment error";
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        Usage(stderr);
        return 2;
    }
    // Each failure the mapping reports is printed with the segment name.
    SegmentMapping map([&](SegmentMapping::Failure f) {
        fprintf(stderr, "%s: %s\n", o.name.c_str(), Describe(f));
    });
    // The handlers are installed before attaching, so Ctrl-C during a wait ends the loops and main
    // returns normally. sa_flags has no SA_RESTART, so a signal can also cut a usleep short.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (!map.Attach(o.name, false)) return 1;
    const Segment& seg = *map.Get();
    printf("segment:          %s\n", o.name.c_str());
    PrintSegment(seg, stdout);
    int rc = 0;
    // Saving runs first. Watching follows only if saving was not asked for or succeeded. Exit
    // codes are 2 for bad arguments, 1 for failure and 0 for success.
    if (!o.savePath.empty()) rc = SaveSlot(seg, o);
    if (rc == 0 && o.watch) rc = Watch(seg, o);
    return rc;
}
