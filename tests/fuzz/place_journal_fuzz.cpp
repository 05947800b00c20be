// The journal of a staged update's final phase, as a kill, a full disk or
// anyone who writes the installation may leave it: a list of pairs or none,
// and a list that is read writes back to the same bytes.
#include "fuzz_input.h"
#include "update/game/place_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteBuffer input = fuzzInput(data, size);
    const std::optional<std::vector<update::JournalEntry>> entries = update::readJournal(input);
    if (!entries)
        return 0;
    for (const update::JournalEntry& entry : *entries)
        FUZZ_CHECK(!entry.path.empty() && entry.path.find('\n') == std::string::npos);
    const std::string again = update::writeJournal(*entries);
    FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
    return 0;
}
