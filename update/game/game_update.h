#pragma once

namespace update {
// The game update: the last stage of the worker.

class StageContext;

// Fetches the game manifest, checks every listed file, downloads and installs
// the stale ones, removes what is no longer listed; the game is then ready
// (Play).
void updateGame(StageContext& stage);

// After a refused release, or an update that stopped before it changed
// anything: Play, when the game installed was complete before. Whether it is
// offered.
bool playInstalledGame(StageContext& stage);

}  // namespace update
