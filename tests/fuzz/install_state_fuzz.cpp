// The install state as a disk, a crash or another program may leave it: any
// bytes read either as records this launcher wrote, which read back the same
// once written again, or as a state that vouches for nothing.
#include "fuzz_input.h"
#include "update/game/install_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteBuffer input = fuzzInput(data, size);
    if (auto decoded = update::InstallState::decode(input)) {
        FUZZ_CHECK(decoded->records.size() <= update::InstallState::maxRecords);
        const base::ByteBuffer written = update::InstallState::encode(decoded->records, decoded->changing);
        FUZZ_CHECK(written == input);
    }
    return 0;
}
