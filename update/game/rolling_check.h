#pragma once
// Rolling verification: while the window waits after "Done!", the installed
// files are read whole again, those whose last whole read is oldest first,
// and compared with what the install state records of them. It catches what
// no stamp shows (content rewritten with its size and times put back) before
// the install state's age bound would have the next start read the file.
//
// Threads: whichever runs it; the caller gives it a thread of its own at
// background priority (platform/thread_priority.h), and one thread at a time
// touches the install state.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace update {

class InstallState;

// How many of the oldest records one walk of the game folder looks for: the
// walk is what finds a record's file (a record keeps no path), and this bounds
// the paths held at once.
inline constexpr std::size_t rollingBatchFiles = 4096;
// Progress is written to the install state at most this often while reading,
// and once more when the verification ends: bounded writes, and a next start
// that goes on from where this one stopped.
inline constexpr std::int64_t rollingSaveIntervalNanoseconds = 60'000'000'000;

struct RollingEnd {
    enum class Why {
        Round,    // every file last read before `roundStart` has been read again
        GaveWay,  // asked to (Play, closing, Repair), between two pieces of a file
        Changed,  // a file is not what its record says: the game stage must repair it
        NoState,  // the install state vouches for nothing: the next start reads every file anyway
    };
    Why why = Why::Round;
    std::size_t reread = 0;   // files read again and found as recorded
    std::uint64_t bytes = 0;  // of those files
};

// Reads again, oldest first, each file the state records whose last whole
// read is before roundStart (nanoseconds, InstallState's clock), asking
// giveWay before every piece of every file. A file found as recorded is noted
// read now; the first found otherwise (other content, gone, unreadable) ends
// the verification with its record marked never read whole, which no check
// trusts: the next reads the file whatever its stamp says. The state is saved as it goes and
// at the end; log hears one line at the end.
RollingEnd verifyRolling(InstallState& state, std::int64_t roundStart, const std::function<bool()>& giveWay,
                         const std::function<void(const std::string&)>& log);

}  // namespace update
