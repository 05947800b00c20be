#pragma once
// On Linux the launcher window is found through an abstract-namespace socket
// that the window holds for its lifetime: its name is derived from the window
// class and title (and the user, as windows belong to one user's desktop), and
// the kernel tells who holds it (SO_PEERCRED).
#include <string>

namespace platform::detail {
std::string instanceSocketName(const std::wstring& windowClass, const std::wstring& title);
}
