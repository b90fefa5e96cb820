// The serial queues: a list of items under a lock, one lazily started thread per queue, the draining
// by hand that the main queue may be switched to, and the loop of a higher layer that may run it instead.
#include "dispatch/dispatch_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

struct DispatchQueue::State {
    explicit State(std::string name) : label(std::move(name)) {}

    const std::string label;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> items;
    bool busy = false;  // an item runs, on the queue's thread or a draining one: the queue stays serial
    bool manual = false;  // the queue's thread takes no items
    bool started = false;
    size_t suspended = 0;  // suspend() calls not yet balanced by resume(): no new item starts meanwhile
    std::thread::id runner;  // the thread of the item that runs
    // The main queue's loop while one is installed. Each item gets one turn of it; a turn runs the front
    // item, so a turn too many finds nothing and one too few would leave an item behind.
    std::shared_ptr<MainExecutor> executor;
};

namespace {

// Takes the front item; called under the lock when no item runs and one is queued.
std::function<void()> Take(DispatchQueue::State &state) {
    std::function<void()> item = std::move(state.items.front());
    state.items.pop_front();
    state.busy = true;
    state.runner = std::this_thread::get_id();
    return item;
}

// Runs one item outside the lock; the item, with what it holds, is destroyed before the next one runs.
void Run(DispatchQueue::State &state, std::unique_lock<std::mutex> &lock, std::function<void()> item) noexcept {
    lock.unlock();
    item();
    item = nullptr;
    lock.lock();
    state.busy = false;
    state.runner = std::thread::id();
    state.changed.notify_all();
}

void PostTurns(const std::shared_ptr<DispatchQueue::State> &state, size_t count);

// The queue's thread holds the state, so the queue outlives every handle and runs to the process's end.
// While a loop is installed it takes nothing; an item it was running when the loop came hands the
// waiting items over, since their turns found the queue busy.
void Worker(std::shared_ptr<DispatchQueue::State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] {
            return !state->manual && !state->executor && !state->busy && !state->suspended && !state->items.empty();
        });
        Run(*state, lock, Take(*state));
        if (state->executor) PostTurns(state, state->items.size());
    }
}

// Called under the lock.
void StartWorkerIfNeeded(const std::shared_ptr<DispatchQueue::State> &state) {
    if (state->started || state->manual || state->executor || state->items.empty()) return;
    state->started = true;
    std::thread(Worker, state).detach();
}

// One turn of the loop: the front item, unless another thread runs one. On the loop's own thread an
// item that waits in a nested loop (a modal wait) lets the next items run meanwhile, as the main thread's
// run loop would; the waiting item is still the one that runs when they are done.
void Turn(const std::shared_ptr<DispatchQueue::State> &state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->executor || state->suspended || state->items.empty()) return;
    const std::thread::id self = std::this_thread::get_id();
    if (state->busy && state->runner != self) return;  // that runner hands over when it is done
    if (!state->busy) {
        Run(*state, lock, Take(*state));
        return;
    }
    std::function<void()> item = Take(*state);
    lock.unlock();
    item();
    item = nullptr;
    lock.lock();
    state->runner = self;
}

// Called under the lock: the executor never calls back from post().
void PostTurns(const std::shared_ptr<DispatchQueue::State> &state, size_t count) {
    for (size_t i = 0; i < count; ++i) state->executor->post([state] { Turn(state); });
}

std::shared_ptr<DispatchQueue::State> &MainState() {
    // Never destroyed: items may still be queued on it when the process ends.
    static auto *state =
        new std::shared_ptr<DispatchQueue::State>(std::make_shared<DispatchQueue::State>("com.apple.main-thread"));
    return *state;
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {}
DispatchQueue::DispatchQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string &DispatchQueue::label() const { return state_->label; }

void DispatchQueue::async(std::function<void()> work) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->items.push_back(std::move(work));
    if (state_->executor)
        PostTurns(state_, 1);
    else
        StartWorkerIfNeeded(state_);
    state_->changed.notify_all();
}

void DispatchQueue::async(Flags flags, std::function<void()> work) const {
    (void)flags;
    async(std::move(work));
}

bool DispatchQueue::isCurrent() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->busy && state_->runner == std::this_thread::get_id();
}

size_t DispatchQueue::drain() const {
    State &state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.busy && state.runner == std::this_thread::get_id()) return 0;
    size_t ran = 0;
    for (;;) {
        state.changed.wait(lock, [&] { return !state.busy; });
        if (state.suspended || state.items.empty()) return ran;
        Run(state, lock, Take(state));
        ++ran;
    }
}

void DispatchQueue::suspend() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->suspended;
}

void DispatchQueue::resume() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // An unbalanced resume would let a later suspend() be cancelled in advance; it changes nothing instead.
    if (state_->suspended == 0 || --state_->suspended != 0) return;
    // The turns posted while suspended found nothing to do, so each waiting item gets a new one.
    if (state_->executor) PostTurns(state_, state_->items.size());
    state_->changed.notify_all();
}

DispatchQueue DispatchQueue::main() { return DispatchQueue(MainState()); }

DispatchQueue DispatchQueue::global() {
    // Never destroyed, as the main queue: work may still be queued on it when the process ends.
    static auto *state = new std::shared_ptr<State>(std::make_shared<State>("com.apple.root.default-qos"));
    return DispatchQueue(*state);
}

void DispatchQueue::drainMainManually() {
    State &state = *MainState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.manual = true;
    state.changed.notify_all();
}

bool DispatchQueue::isMainThread() {
    State &state = *MainState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.executor) return state.executor->isLoopThread();
    return state.busy && state.runner == std::this_thread::get_id();
}

void DispatchQueue::setMainExecutor(std::shared_ptr<MainExecutor> executor) {
    const std::shared_ptr<State> &state = MainState();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->executor = std::move(executor);
    if (state->executor)
        PostTurns(state, state->items.size());
    else
        StartWorkerIfNeeded(state);
    state->changed.notify_all();
}
