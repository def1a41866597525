// The one thread that owns the fleet's socket and engine while the server runs: work is
// queued to it and done one piece at a time, in order, with the command line's own blocking
// pipeline (scan, fetch, verified write). The HTTP loop never waits for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace e2r::fleet::web {

class FleetThread {
  public:
    FleetThread();
    ~FleetThread(); // stop() and join
    FleetThread(const FleetThread&) = delete;
    FleetThread& operator=(const FleetThread&) = delete;

    void post(std::function<void()> work);
    // Work not yet started is dropped; the piece in progress finishes. Returns at once.
    void stop();
    // Nothing in progress and nothing queued.
    bool idle();
    void join();
    // What a piece of work threw, said on standard error already; empty while none did.
    // The thread goes on with the next piece; the server ends on it.
    std::string failure();

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    bool working_ = false;
    std::string failure_;
    std::thread thread_;
};

} // namespace e2r::fleet::web
