/*
 * Reads a game manifest in two ways and brings both results to the same plain types, so that a
 * test can compare them with ==. The AsTree functions parse the whole document and apply the rules
 * by hand; the AsEntries functions call content::readGameManifest and copy out its result. One
 * pair covers the file entries, the other the keep patterns. In both, nullopt means that the
 * document as a whole was refused, so agreement on refusal is compared too.
 */
#pragma once
// The game manifest's reading rules applied to a whole document tree: what
// the launcher's streamed reader must agree with, entry for entry.
#include <optional>
#include <string>
#include <vector>

#include "content/manifest.h"

// An empty optional stands for a member that is missing or not usable. size has no such state: a
// missing size and a listed 0 compare equal.
struct TreeEntry {
    std::optional<std::string> path;
    std::optional<std::uint64_t> hash;
    std::int32_t size = 0;
    std::optional<content::ListedChunks> chunks;
    std::optional<base::CryptoHash> blake2b;
    std::optional<base::CryptoHash> blake2bTree;
    bool operator==(const TreeEntry&) const = default;
};

inline std::optional<std::vector<TreeEntry>> readGameManifestAsTree(const base::ByteBuffer& body) {
    auto document = content::parseJson(body);
    // Only a document that is not an object, or has no files array, is refused whole. Faults
    // inside an element merely leave fields of its entry unset.
    if (!document || !document->IsObject())
        return std::nullopt;
    auto files = document->FindMember("files");  // the first of duplicate names
    if (files == document->MemberEnd() || !files->value.IsArray())
        return std::nullopt;
    std::vector<TreeEntry> entries;
    for (const auto& element : files->value.GetArray()) {
        // An element that is not an object still yields a default entry, so entries keep the count
        // and positions of the array.
        TreeEntry entry;
        if (element.IsObject()) {
            if (auto path = element.FindMember("path"); path != element.MemberEnd() && path->value.IsString())
                entry.path = std::string(path->value.GetString());  // up to the first NUL
            if (auto hash = element.FindMember("hash"); hash != element.MemberEnd())
                entry.hash = content::readHash(hash->value);
            // Sizes keep their low 32 bits, read as signed: 4294967297 becomes 1 and 4294967295
            // becomes -1. The signed branch is reached by negative numbers, so -1 stays -1.
            // Fractions, strings and integers beyond 64 bits leave 0.
            if (auto size = element.FindMember("size"); size != element.MemberEnd()) {
                if (size->value.IsUint64())
                    entry.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size->value.GetUint64()));
                else if (size->value.IsInt64())
                    entry.size = static_cast<std::int32_t>(static_cast<std::uint32_t>(size->value.GetInt64()));
            }
            // The chunk list counts only when both its size and its hash can be read; otherwise
            // chunks stays empty, even if a blake2b is given. The blake2b is optional and does not
            // decide whether the list is kept.
            if (auto chunks = element.FindMember("chunks"); chunks != element.MemberEnd() && chunks->value.IsObject()) {
                auto listSize = chunks->value.FindMember("size");
                auto listHash = chunks->value.FindMember("hash");
                if (listSize != chunks->value.MemberEnd() && listHash != chunks->value.MemberEnd()) {
                    // The size goes through readHash as well, so it is accepted in the same forms
                    // as a hash.
                    auto size = content::readHash(listSize->value);
                    auto hash = content::readHash(listHash->value);
                    if (size && hash) {
                        entry.chunks = content::ListedChunks{*size, *hash, {}};
                        auto listBlake2b = chunks->value.FindMember("blake2b");
                        if (listBlake2b != chunks->value.MemberEnd() && listBlake2b->value.IsString())
                            entry.chunks->blake2b = base::fromHex<32>(
                                std::string_view(listBlake2b->value.GetString(), listBlake2b->value.GetStringLength()));
                    }
                }
            }
            // The explicit length hands the whole string to fromHex, including anything after an
            // embedded NUL, unlike path above, which is cut there.
            if (auto blake2b = element.FindMember("blake2b");
                blake2b != element.MemberEnd() && blake2b->value.IsString())
                entry.blake2b =
                    base::fromHex<32>(std::string_view(blake2b->value.GetString(), blake2b->value.GetStringLength()));
            if (auto tree = element.FindMember("blake2bTree"); tree != element.MemberEnd() && tree->value.IsString())
                entry.blake2bTree =
                    base::fromHex<32>(std::string_view(tree->value.GetString(), tree->value.GetStringLength()));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The streamed reader's result in the same form.
inline std::optional<std::vector<TreeEntry>> readGameManifestAsEntries(const base::ByteBuffer& body) {
    std::optional<content::GameManifest> manifest = content::readGameManifest(body);
    if (!manifest)
        return std::nullopt;
    std::vector<TreeEntry> entries;
    for (const content::GameFileEntry& entry : *manifest) {
        TreeEntry copy;
        // The path is copied into a string of its own, since the manifest is local and ends with
        // this function.
        if (entry.path)
            copy.path = std::string(*entry.path);
        copy.hash = entry.hash;
        copy.size = entry.size;
        copy.chunks = entry.chunks;
        copy.blake2b = entry.blake2b;
        copy.blake2bTree = entry.blake2bTree;
        entries.push_back(std::move(copy));
    }
    return entries;
}

// The patterns "keep" gives by the same rules on a document tree: those
// taken, and how many refused.
struct TreeKeep {
    std::vector<std::string> taken;
    // Only the number of refusals is compared; the reasons passed to refuse() do not reach this
    // type.
    std::size_t refused = 0;
    bool operator==(const TreeKeep&) const = default;
};

inline std::optional<TreeKeep> readKeepAsTree(const base::ByteBuffer& body) {
    auto document = content::parseJson(body);
    if (!document || !document->IsObject())
        return std::nullopt;
    content::KeepList keep;
    // A document without keep is still a valid result, with nothing taken and nothing refused. A
    // keep that is not an array is one refusal in total, while inside an array each element that
    // is not a string is refused by itself and the rest are still read.
    if (auto member = document->FindMember("keep"); member != document->MemberEnd()) {
        if (!member->value.IsArray())
            keep.refuse("", "not an array");
        else
            for (const auto& element : member->value.GetArray()) {
                // Strings go to KeepList with their full length, and its own rules decide whether
                // a pattern is taken.
                if (element.IsString())
                    keep.add(std::string_view(element.GetString(), element.GetStringLength()));
                else
                    keep.refuse("", "not a string");
            }
    }
    return TreeKeep{keep.taken(), keep.refusedCount()};
}

// The streamed reader's patterns in the same form.
inline std::optional<TreeKeep> readKeepAsEntries(const base::ByteBuffer& body) {
    // The whole manifest is read even though only its patterns are wanted, so a refusal caused by
    // the files part shows here as nullopt too.
    std::optional<content::GameManifest> manifest = content::readGameManifest(body);
    if (!manifest)
        return std::nullopt;
    return TreeKeep{manifest->keep().taken(), manifest->keep().refusedCount()};
}
