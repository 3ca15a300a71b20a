// Dispatch: work on global, serial and main queues, delayed work, and Mach-receive sources whose
// cancel handler runs exactly once.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the main run loop (this test's main thread) until DONE or 10 s pass.
bool RunMainUntil(const std::function<bool()>& done) {
    // The condition is checked before each 50 ms run-loop slice, so a condition already met
    // returns true without running the loop; once 10 s pass it returns false.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return true;
}

TEST(Dispatch, GlobalQueueRunsWorkOnAnotherThread) {
    std::promise<std::thread::id> ran;
    // The block sends its thread id through the promise; waiting on the future blocks only this
    // thread, and the global queue needs no run loop.
    dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                   [&] { ran.set_value(std::this_thread::get_id()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Dispatch, GlobalQueueRunsBlockingWorkSideBySide) {
    // Each block waits for all others: only concurrent workers finish this.
    constexpr int kBlocks = 6;
    // Each block's spin has its own 10 s deadline, so a block that never sees all six arrive still
    // counts itself finished.
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < kBlocks; ++i) {
        dispatch_async(dispatch_get_global_queue(0, 0), [&] {
            arrived.fetch_add(1);
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (arrived.load() < kBlocks && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            finished.fetch_add(1);
        });
    }
    ASSERT_TRUE(RunMainUntil([&] { return finished.load() == kBlocks; }));
    EXPECT_EQ(arrived.load(), kBlocks);
}

TEST(Dispatch, SerialQueueKeepsOrder) {
    dispatch_queue_t queue = dispatch_queue_create("serial", DISPATCH_QUEUE_SERIAL);
    // order is written only by the serial queue's blocks, one at a time, and is read only after
    // done is seen.
    std::vector<int> order;
    std::atomic<bool> done{false};
    for (int i = 0; i < 100; ++i)
        dispatch_async(queue, [&order, i] { order.push_back(i); });
    // The last block marks the end; since the queue keeps order, all 100 pushes come before it.
    dispatch_async(queue, [&] { done.store(true); });
    // The test drops its reference while blocks are still pending and still expects every one of
    // them to run.
    dispatch_release(queue);
    ASSERT_TRUE(RunMainUntil([&] { return done.load(); }));
    ASSERT_EQ(order.size(), 100U);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(Dispatch, MainQueueRunsOnTheMainThreadInsideTheRunLoop) {
    std::thread::id main = std::this_thread::get_id();
    std::atomic<bool> ran{false};
    // The block is queued from another thread, which is joined before the run loop spins, so the
    // block can only run while RunMainUntil drives the main run loop.
    std::thread other([&] {
        dispatch_async(dispatch_get_main_queue(), [&] {
            EXPECT_EQ(std::this_thread::get_id(), main);
            ran.store(true);
        });
    });
    other.join();
    ASSERT_TRUE(RunMainUntil([&] { return ran.load(); }));
}

TEST(Dispatch, AfterWaitsAtLeastTheDelay) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> ran{false};
    std::chrono::steady_clock::time_point when;
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC), dispatch_get_main_queue(),
                   [&] {
                       // when is written before ran is stored, so the main thread reads it only
                       // after seeing ran.
                       when = std::chrono::steady_clock::now();
                       ran.store(true);
                   });
    ASSERT_TRUE(RunMainUntil([&] { return ran.load(); }));
    EXPECT_GE(when - start, 50ms);
}

// Holds a receive right and a made send right under one port name, so the test can both send to
// the port and receive from it.
struct PortSource {
    mach_port_t port = MACH_PORT_NULL;
    PortSource() {
        EXPECT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port),
                  KERN_SUCCESS);
        EXPECT_EQ(mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND),
                  KERN_SUCCESS);
    }
    void Send(mach_msg_id_t id) const {
        mach_msg_header_t header{};
        // A header-only message that copies the send right, so the port keeps its send right for
        // later sends.
        header.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
        header.msgh_size = sizeof header;
        header.msgh_remote_port = port;
        header.msgh_id = id;
        // The send waits at most 1000 ms for room in the port's queue.
        EXPECT_EQ(mach_msg(&header, MACH_SEND_MSG | MACH_SEND_TIMEOUT, sizeof header, 0,
                           MACH_PORT_NULL, 1000, MACH_PORT_NULL),
                  MACH_MSG_SUCCESS);
    }
    mach_msg_id_t Receive() const {
        struct {
            mach_msg_header_t header;
            mach_msg_trailer_t trailer;
        } message{};
        // A timeout of 0 makes the receive return at once; -1 means no message was waiting.
        auto result = mach_msg(&message.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof message,
                               port, 0, MACH_PORT_NULL);
        return result == MACH_MSG_SUCCESS ? message.header.msgh_id : -1;
    }
    // Drops the send right and then the receive right, which destroys the port.
    void Release() const {
        mach_port_deallocate(mach_task_self(), port);
        mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
    }
};

TEST(Dispatch, MachSourceDeliversEachMessageAndCancelsOnce) {
    PortSource port;
    dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_MACH_RECV, port.port, 0,
                                                      dispatch_get_main_queue());
    ASSERT_NE(source, nullptr);
    std::vector<mach_msg_id_t> ids;
    std::atomic<int> cancels{0};
    std::thread::id main = std::this_thread::get_id();
    // Each event on the main queue receives one message, and the handler checks that it runs on
    // the main thread.
    dispatch_source_set_event_handler(source, [&] {
        EXPECT_EQ(std::this_thread::get_id(), main);
        ids.push_back(port.Receive());
    });
    dispatch_source_set_cancel_handler(source, [&] {
        cancels.fetch_add(1);
        // The port's rights are released only in the cancel handler, after the source has stopped
        // using the port.
        port.Release();
    });
    port.Send(1);  // waits while the source is suspended
    dispatch_resume(source);
    port.Send(2);
    port.Send(3);
    ASSERT_TRUE(RunMainUntil([&] { return ids.size() == 3; }));
    EXPECT_EQ(ids, (std::vector<mach_msg_id_t>{1, 2, 3}));
    // Cancelling twice must still run the cancel handler only once, and testcancel reports the
    // source as cancelled.
    dispatch_source_cancel(source);
    dispatch_source_cancel(source);
    EXPECT_EQ(dispatch_source_testcancel(source), 1);
    dispatch_release(source);
    ASSERT_TRUE(RunMainUntil([&] { return cancels.load() == 1; }));
    // A further 50 ms spin gives any second cancel-handler call time to run before the count is
    // checked again.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, false);
    EXPECT_EQ(cancels.load(), 1);
}

TEST(Dispatch, CancelWhileTheHandlerRunsWaitsForIt) {
    PortSource port;
    dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_MACH_RECV, port.port, 0,
                                                      dispatch_get_global_queue(0, 0));
    std::promise<void> entered;
    std::promise<void> leave;
    auto leave_future = leave.get_future().share();
    std::atomic<bool> handler_done{false};
    std::atomic<int> cancels{0};
    std::atomic<bool> cancel_after_handler{false};
    // leave_future is captured by value as a shared future, so the handler waits on its own copy.
    dispatch_source_set_event_handler(source, [&, leave_future] {
        port.Receive();
        entered.set_value();
        leave_future.wait();
        handler_done.store(true);
    });
    dispatch_source_set_cancel_handler(source, [&] {
        cancel_after_handler.store(handler_done.load());
        cancels.fetch_add(1);
    });
    dispatch_resume(source);
    port.Send(7);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    // The cancel is issued while the handler is blocked inside, and the handler is let go only
    // afterwards.
    dispatch_source_cancel(source);
    leave.set_value();
    ASSERT_TRUE(RunMainUntil([&] { return cancels.load() == 1; }));
    // cancel_after_handler records whether the handler had finished when the cancel handler began.
    EXPECT_TRUE(cancel_after_handler.load());
    dispatch_release(source);
    // Here the port is released in the test body, once the cancel handler has run.
    port.Release();
}

}  // namespace

namespace {

TEST(DispatchDeathTest, AProcessEndsWhileAGlobalTaskBlocksForGood) {
    // EXPECT_EXIT runs the block in a child process; a global worker that sleeps forever must not
    // stop std::exit(0) from ending that process with status 0.
    EXPECT_EXIT(
        {
            std::atomic<bool> started{false};
            dispatch_async(dispatch_get_global_queue(0, 0), [&started] {
                started.store(true);
                for (;;)
                    std::this_thread::sleep_for(std::chrono::seconds(1));
            });
            while (!started.load())
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
