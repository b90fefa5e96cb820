// Serial dispatch queues: each runs its work items one at a time, first in first out, on a thread of its
// own, and the main queue, which a host may drain from its own loop instead.
//
// A queue lives until the process ends (its thread is never joined), so that an item still queued or
// running at exit is never destroyed under its own feet. A DispatchQueue object is a handle: copies
// refer to the same queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <winapi/export.h>

class ZT_EXPORT DispatchQueue {
public:
    explicit DispatchQueue(std::string label);

    const std::string &label() const;

    // Queues the work and returns at once. An item must not throw: an exception that escapes it ends
    // the process, as it would on any other thread.
    void async(std::function<void()> work) const;

    // A barrier item runs alone, after every item queued before it and before any queued after it. Every
    // queue here is serial, so each item already runs so and a barrier is queued as a plain item.
    enum class Flags { none, barrier };
    void async(Flags flags, std::function<void()> work) const;

    // Counted: after suspend() the queue starts no new item (the one that runs finishes) until as many
    // resume() calls have come, from any thread. Items queued meanwhile wait, in order. A resume() with no
    // suspend() to balance does nothing.
    void suspend() const;
    void resume() const;

    // True on the thread while it runs an item of this queue.
    bool isCurrent() const;

    // Runs the items queued by now, and those they queue, on the calling thread, one at a time; answers
    // how many ran. It waits for an item the queue's own thread is running, so that the queue stays
    // serial; called from an item of the same queue it runs nothing.
    size_t drain() const;

    // The process's main queue ("com.apple.main-thread"). This platform has no application main thread:
    // it runs on a thread of its own unless drainMainManually was called.
    static DispatchQueue main();
    // The default background queue ("com.apple.root.default-qos"), made on first use and kept for the
    // process. It is serial like the others: work put on it must not wait for other work put on it.
    static DispatchQueue global();
    // From now on the main queue's items run only when a host or test drains it with drain(); an item
    // its thread is running finishes first.
    static void drainMainManually();

    // True on the thread that stands for the application's main thread: the executor's thread while one
    // is installed, else the main queue's own thread while it runs an item.
    static bool isMainThread();

    // The loop of a higher layer (a GUI toolkit's) that runs the main queue's items on its thread. The
    // engine knows no toolkit: the layer that has one installs this and removes it when its loop ends.
    class MainExecutor {
    public:
        virtual ~MainExecutor() = default;
        // Asks the loop to call `turn` once in a later turn, from any thread; never calls it at once.
        virtual void post(std::function<void()> turn) = 0;
        // True on the loop's thread.
        virtual bool isLoopThread() const = 0;
    };
    // With an executor, each item runs in its own later turn of that loop, in queue order; the items queued
    // before move over in order, and one the stand-in's thread is running finishes there first. Null
    // removes it: the stand-in's thread (or draining by hand) takes the rest, in order.
    static void setMainExecutor(std::shared_ptr<MainExecutor> executor);

    struct State;

private:
    explicit DispatchQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};
