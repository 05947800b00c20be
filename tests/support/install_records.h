#pragma once
// The install state as a start long after the run that wrote it finds it: a
// stamp taken right after its file was written is not trusted (the racy
// rule), and a test does not wait out the window.
#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "update/game/install_state.h"

inline void recordedLater(const std::filesystem::path& stateFile) {
    update::InstallState state(stateFile);
    state.load();
    ASSERT_TRUE(state.vouches());
    std::vector<update::InstallRecord> records = state.all();
    for (update::InstallRecord& record : records)
        record.recorded += std::int64_t{3600} * 1'000'000'000;
    state.replace(records);
    ASSERT_TRUE(state.save());
}
