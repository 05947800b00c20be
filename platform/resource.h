#pragma once
// The files built into the executable. Any thread.
#include <cstdint>
#include <span>

namespace platform {

// An embedded resource of the executable by number; empty when missing.
// The bytes live as long as the process. Windows keeps them as the
// executable's resources; elsewhere the build generates them as data.
std::span<const std::uint8_t> resource(int number);

}  // namespace platform
