/*
 * Admits or refuses one frame at a time; only an admitted one restarts the interval, so refused
 * figures cannot postpone themselves.
 */
#include "ui/frame_pacing.h"

namespace ui {

bool FramePacer::admit(FrameChange change, std::int64_t now) {
    bool due = change == FrameChange::Other || (change == FrameChange::Figures &&
                                                (!lastPresented || now - *lastPresented >= figuresIntervalNanoseconds));
    if (due)
        lastPresented = now;
    return due;
}

}  // namespace ui
