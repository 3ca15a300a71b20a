/*
 * Implements the C dispatch API over the tovra::dispatch runtime: each call casts the opaque
 * handle to a Queue or MachSource and forwards to it. Blocks given to async or after capture a
 * Retained reference, so the target queue outlives the caller's release until the work is gone.
 * Timed work goes to the runtime's event thread, which submits it when due. Sources exist only for
 * Mach receive and start suspended until dispatch_resume.
 */
#include <dispatch/dispatch.h>

#include "MachSource.h"
#include "Retained.h"
#include "Runtime.h"

#include <CoreFoundation/CFRunLoop.h>
#include <mach/mach_time.h>

#include <cstdlib>
#include <limits>

using tovra::dispatch::MachSource;
using tovra::dispatch::Queue;
using tovra::dispatch::Retained;
using tovra::dispatch::Runtime;

struct dispatch_source_type_s {
    int kind;
};
const dispatch_source_type_s _dispatch_source_type_mach_recv{1};

namespace {

Queue* QueueOf(dispatch_queue_t queue) {
    return static_cast<Queue*>(queue);
}

MachSource* SourceOf(dispatch_source_t source) {
    return static_cast<MachSource*>(source);
}

// Calls ACTION with the object as its concrete counted type; an object that is neither a Queue nor
// a MachSource is left alone, so dispatch_get_context then returns null.
template <class F>
void WithCounted(dispatch_object_t object, F&& action) {
    if (auto* queue = dynamic_cast<Queue*>(object)) action(*queue);
    if (auto* source = dynamic_cast<MachSource*>(object)) action(*source);
}

}  // namespace

dispatch_queue_t dispatch_get_main_queue() {
    return Runtime::Get().Main();
}

dispatch_queue_t dispatch_get_global_queue(intptr_t, uintptr_t) {
    return Runtime::Get().Global();
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
    // Attributes are ignored, so every created queue is serial; the caller owns its initial
    // reference.
    return new tovra::dispatch::SerialQueue(label ? label : "", Runtime::Get().Pool());
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
    return queue == nullptr ? "" : QueueOf(queue)->Label();
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    if (queue == nullptr || !block) return;
    // keep holds a reference inside the closure, so a release by the caller right after this call
    // cannot delete the queue before the block runs.
    Retained<Queue> keep(QueueOf(queue));
    QueueOf(queue)->Submit([keep, block = std::move(block)] { block(); });
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
    if (work != nullptr) dispatch_async(queue, [context, work] { work(context); });
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
    uint64_t base = when == DISPATCH_TIME_NOW ? mach_absolute_time() : when;
    // Negating delta+1 rather than delta avoids overflow at INT64_MIN. Example: base 10, delta -5
    // gives 10 > 4+1, so 5; base 5 gives 1, never 0, which would read as DISPATCH_TIME_NOW.
    if (delta < 0) return base > static_cast<uint64_t>(-(delta + 1)) + 1 ? base + delta : 1;
    // Sums that would reach FOREVER are clamped one below it, so a large delay never turns into an
    // infinite one.
    if (base > DISPATCH_TIME_FOREVER - 1 - static_cast<uint64_t>(delta))
        return DISPATCH_TIME_FOREVER - 1;
    return base + static_cast<uint64_t>(delta);
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    if (queue == nullptr || !block || when == DISPATCH_TIME_FOREVER) return;
    uint64_t due = when == DISPATCH_TIME_NOW ? mach_absolute_time() : when;
    uint64_t now = mach_absolute_time();
    // The remaining gap is taken as nanoseconds and re-based on the event thread's steady clock; a
    // past deadline gives 0 and fires on the next pass.
    auto delay = std::chrono::nanoseconds(due > now ? due - now : 0);
    Retained<Queue> keep(QueueOf(queue));
    Runtime::Get().Events().At(
        tovra::dispatch::EventThread::Clock::now() + delay,
        [keep, block = std::move(block)]() mutable { keep->Submit(std::move(block)); });
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context,
                      dispatch_function_t work) {
    if (work != nullptr) dispatch_after(when, queue, [context, work] { work(context); });
}

void dispatch_main() {
    // Creates the main queue if needed, so its run loop source is registered before the loop runs;
    // this never returns.
    dispatch_get_main_queue();
    for (;;)
        CFRunLoopRun();
}

void dispatch_retain(dispatch_object_t object) {
    if (object != nullptr) object->Retain();
}

void dispatch_release(dispatch_object_t object) {
    if (object != nullptr) object->Release();
}

void dispatch_resume(dispatch_object_t object) {
    if (auto* source = dynamic_cast<MachSource*>(object)) source->Resume();
    if (auto* queue = dynamic_cast<Queue*>(object)) queue->Resume();
}

void dispatch_suspend(dispatch_object_t object) {
    if (auto* source = dynamic_cast<MachSource*>(object)) source->Suspend();
    if (auto* queue = dynamic_cast<Queue*>(object)) queue->Suspend();
}

void dispatch_set_context(dispatch_object_t object, void* context) {
    WithCounted(object, [context](auto& counted) { counted.SetContext(context); });
}

void* dispatch_get_context(dispatch_object_t object) {
    void* context = nullptr;
    WithCounted(object, [&context](auto& counted) { context = counted.Context(); });
    return context;
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, uintptr_t,
                                         dispatch_queue_t queue) {
    // Only Mach-receive sources are supported: a handle too wide for mach_port_t or an invalid
    // port gives null, and a null queue means the global queue.
    if (type != DISPATCH_SOURCE_TYPE_MACH_RECV || handle > std::numeric_limits<mach_port_t>::max())
        return nullptr;
    auto port = static_cast<mach_port_t>(handle);
    if (!MACH_PORT_VALID(port)) return nullptr;
    Queue* target = queue != nullptr ? QueueOf(queue) : Runtime::Get().Global();
    // The new source starts suspended with one reference owned by the caller; nothing is delivered
    // until dispatch_resume.
    return new MachSource(port, target, Runtime::Get().Events());
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
    if (source != nullptr) SourceOf(source)->SetEventHandler(std::move(handler));
}

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
    if (source == nullptr) return;
    auto* object = SourceOf(source);
    // The context is read at each call, so a later dispatch_set_context takes effect; a null
    // function clears the handler.
    object->SetEventHandler(
        handler ? dispatch_block_t([object, handler] { handler(object->Context()); })
                : dispatch_block_t());
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler) {
    if (source != nullptr) SourceOf(source)->SetCancelHandler(std::move(handler));
}

void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler) {
    if (source == nullptr) return;
    auto* object = SourceOf(source);
    if (handler == nullptr) {
        object->SetCancelHandler(nullptr);
        return;
    }
    // The cancel handler may run after the caller's last release: keep the source alive for it.
    Retained<MachSource> keep(object);
    object->SetCancelHandler([keep, handler] { handler(keep->Context()); });
}

void dispatch_source_cancel(dispatch_source_t source) {
    if (source != nullptr) SourceOf(source)->Cancel();
}

intptr_t dispatch_source_testcancel(dispatch_source_t source) {
    return source != nullptr && SourceOf(source)->Cancelled() ? 1 : 0;
}

uintptr_t dispatch_source_get_handle(dispatch_source_t source) {
    return source == nullptr ? 0 : SourceOf(source)->Port();
}
