#pragma once
// publisher verify: a published game folder checked the way the launcher
// reads it, and with --root-key the release that signs it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "tools/publish_console.h"

namespace publisher {

struct VerifyOptions {
    std::filesystem::path out;
    // The root public key (a .pub) a launcher is built with: then the release
    // in the launcher folder is checked as that launcher checks it, and every
    // file must have its "blake2b".
    std::optional<std::filesystem::path> rootKey;
    std::uint64_t rootVersion = 1;
    std::filesystem::path launcher;  // empty: the launcher folder beside OUT
};

// Every listed .kzp is there, is one frame that decompresses to content of the
// listed hashes, and has the listed size; every listed chunk list likewise,
// and its chunks make that content. Lists each problem; whether none.
bool verifyTree(const VerifyOptions& options, Console& console);
inline bool verifyGame(const std::filesystem::path& out, Console& console) {
    VerifyOptions options;
    options.out = out;
    return verifyTree(options, console);
}

}  // namespace publisher
