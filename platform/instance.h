#pragma once
// The single-instance rule: a running launcher can be found by its window
// class and title, and ended by the next one. Both halves of the rule live in
// one file per system (instance_linux.cpp, instance_win.cpp). Main thread.
#include <memory>
#include <string>

namespace platform {

// Makes this process findable under the class and title for as long as the
// claim lives. On Windows the window itself is found, so the claim holds
// nothing; on Linux it is an abstract-namespace socket whose holder the
// kernel names. The claim also turns a termination request (Linux: SIGINT,
// SIGTERM) into a flag the window reports as its quit message.
class InstanceClaim {
public:
    InstanceClaim(const std::wstring& windowClass, const std::wstring& title);
    ~InstanceClaim();
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;

    // A termination request has arrived since the claim was made.
    bool terminationRequested() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Ends the process that holds the claim (or the window) of this class and
// title, without waiting; does nothing when there is none or it cannot be
// opened. Never ends the calling process.
void terminateInstance(const std::wstring& windowClass, const std::wstring& title);

}  // namespace platform
