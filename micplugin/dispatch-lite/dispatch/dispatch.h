// The few libdispatch calls the microphone uses: one global queue that runs functions at a
// given time on a thread of its own.
#pragma once

#include <cstdint>

using dispatch_time_t = uint64_t;
using dispatch_function_t = void (*)(void*);
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr long DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;

dispatch_queue_t dispatch_get_global_queue(long priority, unsigned long flags);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta_ns);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);
