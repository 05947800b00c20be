// Release documents, and the launcher's remembered state, from a hostile
// server or disk. Nothing signed by an unknown key may ever be trusted.
#include "fuzz_input.h"
#include "content/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteBuffer input = fuzzInput(data, size);
    static const content::TrustedRoot root{1, {base::PublicKey{}}};  // a key no signature can match
    content::ReleaseCheck check = checkRelease(input, root, content::ReleaseState{}, 0);
    FUZZ_CHECK(check.verdict != content::ReleaseVerdict::Trusted);
    if (auto document = content::parseReleaseDocument(input)) {
        for (const content::SignedPart& part : document->roots)
            content::readRootText(part.text);
        content::readKeysText(document->keys.text);
        if (auto release = content::readReleaseText(document->release.text)) {
            FUZZ_CHECK(release->file(content::ReleaseFile::GameManifest).has_value());
            // Notes of any bytes are written back as they were read.
            auto again = content::readReleaseText(content::writeReleaseText(*release));
            FUZZ_CHECK(again && again->notes == release->notes && again->files == release->files);
        }
    }
    if (auto state = content::readReleaseState(input)) {
        const std::string written = writeReleaseState(*state);
        auto again = content::readReleaseState(base::ByteBuffer(written.begin(), written.end()));
        FUZZ_CHECK(again && *again == *state);
    }
    return 0;
}
