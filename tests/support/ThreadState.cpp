/*
 * Polls the thread's /proc stat file about once a millisecond until its state field reads 'S' or
 * the limit has passed.
 */
#include "ThreadState.h"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tovra::test {

bool WaitUntilAsleep(pid_t tid, std::chrono::milliseconds limit) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto end = std::chrono::steady_clock::now() + limit;
    // A do-while loop, so the state is read at least once even with a zero limit.
    do {
        std::ifstream in(path);
        const std::string stat((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // The state follows the command name, which may itself hold ')'.
        const size_t comm = stat.rfind(')');
        // The state is two characters past the last ')', after a space; an unreadable or short
        // file just retries.
        if (comm != std::string::npos && comm + 2 < stat.size() && stat[comm + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace tovra::test
