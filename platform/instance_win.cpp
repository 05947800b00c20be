// Windows: the launcher is found by its top-level window's class and title,
// so the window is the claim; quit requests arrive as window messages.
#include "platform/instance.h"

#include <windows.h>

namespace platform {

struct InstanceClaim::Impl {};

InstanceClaim::InstanceClaim(const std::wstring&, const std::wstring&) : impl(std::make_unique<Impl>()) {}

InstanceClaim::~InstanceClaim() = default;

bool InstanceClaim::terminationRequested() const {
    return false;
}

void terminateInstance(const std::wstring& windowClass, const std::wstring& title) {
    HWND window = FindWindowW(windowClass.c_str(), title.c_str());
    if (!window)
        return;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId == GetCurrentProcessId())
        return;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
    if (!process)
        return;
    TerminateProcess(process, 0);
    CloseHandle(process);
}

}  // namespace platform
