// Release documents, and the launcher's remembered state, from a hostile
// server or disk. Nothing signed by an unknown key may ever be trusted.
#include "fuzz_input.h"
#include "content/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteBuffer input = fuzzInput(data, size);
    static const TrustedRoot root{1, {base::PublicKey{}}};  // a key no signature can match
    ReleaseCheck check = checkRelease(input, root, ReleaseState{}, 0);
    FUZZ_CHECK(check.verdict != ReleaseVerdict::Trusted);
    if (auto document = parseReleaseDocument(input)) {
        for (const SignedPart& part : document->roots)
            readRootText(part.text);
        readKeysText(document->keys.text);
        if (auto release = readReleaseText(document->release.text))
            FUZZ_CHECK(release->file(ReleaseFile::GameManifest).has_value());
    }
    if (auto state = readReleaseState(input)) {
        const std::string written = writeReleaseState(*state);
        auto again = readReleaseState(base::ByteBuffer(written.begin(), written.end()));
        FUZZ_CHECK(again && *again == *state);
    }
    return 0;
}
