// Reads and ages an install state for the scripts that judge a launcher of
// another system (the Windows build under Wine) by what it wrote:
//   install_state_tool show FILE   prints "<records> <vouches: 1 or 0>"
//   install_state_tool age FILE    as a start an hour after the run that
//                                  wrote it finds it (no stamp is racy then)
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "update/game/install_state.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string what = argv[1];
    update::InstallState state(argv[2]);
    state.load();
    if (what == "show") {
        std::printf("%zu %d\n", state.size(), state.vouches() ? 1 : 0);
        return 0;
    }
    if (what == "age" && state.vouches()) {
        std::vector<update::InstallRecord> records = state.all();
        for (update::InstallRecord& record : records)
            record.recorded += std::int64_t{3600} * 1'000'000'000;
        state.replace(records);
        return state.save() ? 0 : 1;
    }
    return 1;
}
