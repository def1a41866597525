/*
 * Runs queued work on one thread, in order, with a mutex over the queue and both flags, until stop
 * empties the queue and ends the loop.
 */
#include "fleet/web/fleet_thread.hpp"

namespace e2r::fleet::web {

// thread_ is declared last, so the mutex and the queue exist before loop uses them.
FleetThread::FleetThread() : thread_([this] { loop(); }) {}

FleetThread::~FleetThread() {
    stop();
    join();
}

void FleetThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        queue_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void FleetThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_one();
}

bool FleetThread::idle() {
    std::lock_guard lock(mutex_);
    return !working_ && queue_.empty();
}

void FleetThread::join() {
    if (thread_.joinable())
        thread_.join();
}

void FleetThread::loop() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Empty after the wait can only mean stopping.
            if (queue_.empty())
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
            // Set under the lock that took the piece, so idle() cannot see a gap between the two.
            working_ = true;
        }
        // Runs without the lock, so post, stop and idle do not wait for it.
        work();
        std::lock_guard lock(mutex_);
        working_ = false;
    }
}

} // namespace e2r::fleet::web
