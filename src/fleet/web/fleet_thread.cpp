#include "fleet/web/fleet_thread.hpp"

#include "fleet/messages.hpp"
#include "fleet/platform/last_words.hpp"

#include <exception>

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

std::string FleetThread::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

void FleetThread::loop() {
    prepareThreadForFaults();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            work = std::move(queue_.front());
            queue_.pop_front();
            working_ = true;
        }
        // Nothing leaves the thread: an exception past the work's own handling is said, and
        // the server, seeing it, stops.
        std::string failed;
        try {
            work();
        } catch (const std::exception& e) {
            failed = e.what();
        } catch (...) {
            failed = "an error of no known kind";
        }
        if (!failed.empty())
            sayError("serve: the fleet thread's work failed: " + failed);
        std::lock_guard lock(mutex_);
        working_ = false;
        if (!failed.empty() && failure_.empty())
            failure_ = "the fleet thread: " + failed;
    }
}

} // namespace e2r::fleet::web
