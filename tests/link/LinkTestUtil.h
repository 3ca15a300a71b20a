// Small helpers shared by the phone-link tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace linktest {

// The pending error text of the application's error log ("" when none), collected (cleared).
std::string TakeError();

// Waits until `done` holds, at most `seconds`; `done` is checked under `m`, woken by `cv`.
bool WaitFor(std::mutex& m, std::condition_variable& cv, double seconds,
             const std::function<bool()>& done);

}  // namespace linktest
