// Queues of work: the main queue (run by the main thread's run loop), global concurrent queues,
// serial queues, delayed work and Mach-receive event sources. Blocks are std::function objects.
#pragma once

#include <mach/mach_types.h>

#include <cstdint>
#include <functional>

// Every dispatch object is reference counted through dispatch_retain / dispatch_release.
struct dispatch_object_s {
    virtual void Retain() = 0;
    virtual void Release() = 0;

protected:
    virtual ~dispatch_object_s() = default;
};
struct dispatch_queue_s : dispatch_object_s {};
struct dispatch_source_s : dispatch_object_s {};
struct dispatch_queue_attr_s;
struct dispatch_source_type_s;

using dispatch_object_t = dispatch_object_s*;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_source_t = dispatch_source_s*;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
using dispatch_source_type_t = const dispatch_source_type_s*;
using dispatch_block_t = std::function<void()>;
using dispatch_function_t = void (*)(void* context);
// Nanoseconds of mach_absolute_time.
using dispatch_time_t = uint64_t;

inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~uint64_t{0};
inline constexpr uint64_t NSEC_PER_SEC = 1000000000ULL;
inline constexpr uint64_t NSEC_PER_MSEC = 1000000ULL;
inline constexpr uint64_t NSEC_PER_USEC = 1000ULL;
inline constexpr uint64_t USEC_PER_SEC = 1000000ULL;

inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_HIGH = 2;
inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_LOW = -2;
inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_BACKGROUND = INT16_MIN;
inline constexpr intptr_t QOS_CLASS_USER_INTERACTIVE = 0x21;
inline constexpr intptr_t QOS_CLASS_USER_INITIATED = 0x19;
inline constexpr intptr_t QOS_CLASS_DEFAULT = 0x15;
inline constexpr intptr_t QOS_CLASS_UTILITY = 0x11;
inline constexpr intptr_t QOS_CLASS_BACKGROUND = 0x09;

#define DISPATCH_QUEUE_SERIAL nullptr

extern const dispatch_source_type_s _dispatch_source_type_mach_recv;
#define DISPATCH_SOURCE_TYPE_MACH_RECV (&_dispatch_source_type_mach_recv)

dispatch_queue_t dispatch_get_main_queue();
// Every identifier and priority shares one pool of worker threads.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work);
// Runs the main queue and the main run loop on the main thread; never returns.
[[noreturn]] void dispatch_main();

void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
void dispatch_resume(dispatch_object_t object);
void dispatch_suspend(dispatch_object_t object);
void dispatch_set_context(dispatch_object_t object, void* context);
void* dispatch_get_context(dispatch_object_t object);

// Created suspended; dispatch_resume starts delivery. For DISPATCH_SOURCE_TYPE_MACH_RECV the
// handle is a receive right: the event handler runs on QUEUE while a message waits (it is
// expected to receive it), never twice at once.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler);
// Stops delivery; the cancel handler runs once on the queue, after any running event handler.
void dispatch_source_cancel(dispatch_source_t source);
intptr_t dispatch_source_testcancel(dispatch_source_t source);
uintptr_t dispatch_source_get_handle(dispatch_source_t source);
