#pragma once
// What the passes that install game files have done, all together: the
// figures of the bars and of the log, carried from one pass to the next.
#include <cstdint>

namespace update {

struct PassTotals {
    std::int64_t bytesTotal = 0;  // listed, of every pending file (or as a patch or a body turned out)
    std::int64_t bytesDone = 0;   // of them, of the files done with
    // What earlier runs kept of the pending files, less each patch assembly
    // once its file is done with.
    std::uint64_t keptBytes = 0;
    int patched = 0;
    int installed = 0;  // fetched whole
    int failed = 0;

    int downloaded() const { return patched + installed; }
};

}  // namespace update
