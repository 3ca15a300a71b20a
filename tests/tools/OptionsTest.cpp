/*
 * Starts each tool from the TOVRA_BIN folder with good, unknown or incomplete options, and checks
 * its exit status, a piece of its output, and that no argument turned into a file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/ui/Child.h"

namespace {

std::string Bin(const std::string& name) {
    return std::string(std::getenv("TOVRA_BIN")) + "/" + name;
}

// One command line to try and what it must answer.
struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* said;  // part of what the tool prints
};

// Runs in a folder of its own, so a tool that took an option for a folder name is caught.
TEST(ToolOptions, EachToolAnswersItsCommandLine) {
    const Case cases[] = {
        {"tovra-icons", {"--help"}, 0, "usage: tovra-icons"},
        {"tovra-icons", {"--bogus"}, 2, "usage: tovra-icons"},
        {"tovra-icons", {}, 2, "usage: tovra-icons"},
        {"tovra-audio-host", {"--help"}, 0, "usage: tovra-audio-host"},
        {"tovra-audio-host", {"--bogus"}, 2, "unknown option --bogus"},
        {"tovra-audio-host", {"--seconds"}, 2, "missing value for --seconds"},
        {"tovra-audio-host", {"--volume", "2"}, 2, "--volume takes"},
    };
    tovra::test::TempDir dir("tool-options");
    // getcwd with a null buffer allocates the path; it is restored and freed at the end.
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const Case& c : cases) {
        std::vector<std::string> argv{Bin(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        uitest::Child tool(argv);
        // A tool still running after 20 seconds yields nullopt, which fails the status check
        // below.
        const auto status = tool.Wait(std::chrono::seconds(20));
        // Names the program and its first argument in failure messages.
        const std::string line = std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(status, c.status) << line << "\n" << tool.Output();
        EXPECT_NE(tool.Output().find(c.said), std::string::npos) << line << "\n" << tool.Output();
        // Arguments are relative names, so a file made from one would appear in the temporary
        // working directory.
        for (const std::string& arg : c.args)
            EXPECT_FALSE(dir.Exists(arg)) << line << " made " << arg;
    }
    EXPECT_EQ(chdir(previous), 0);
    std::free(previous);
}

}  // namespace
