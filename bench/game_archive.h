#pragma once
// A deterministic game archive for the update benchmarks: records of
// incompressible bytes (like packed textures) and of text-like bytes (like
// scripts and tables), 1-256 KiB each, and the edits a release makes to them.
// Every draw comes from the generator passed in, so that one seed gives the
// same archive and the same releases to every benchmark.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace game_archive {

using Bytes = std::vector<std::uint8_t>;
using Record = Bytes;

inline void fillRandom(Record& record, std::mt19937_64& random) {
    for (auto& b : record)
        b = static_cast<std::uint8_t>(random());
}

inline Record makeRecord(std::mt19937_64& random) {
    // Sizes spread evenly over 1 KiB .. 256 KiB on a log scale.
    std::uniform_real_distribution<double> logSize(10.0, 18.0);
    auto size = static_cast<std::size_t>(std::exp2(logSize(random)));
    Record record(size);
    if (random() % 2) {
        fillRandom(record, random);
    } else {
        static const char* words[] = {"spawn ", "harbor ", "quest=", "0.25 ",    "npc_",  "dialog ",
                                      "\n",     "item:",   "level ", "texture/", "true ", "42 ",
                                      "{",      "}",       "guard ", "merchant "};
        std::size_t at = 0;
        while (at < size) {
            const char* word = words[random() % 16];
            for (const char* c = word; *c && at < size; ++c)
                record[at++] = static_cast<std::uint8_t>(*c);
        }
    }
    return record;
}

// Records until they hold at least `mib` MiB.
inline std::vector<Record> makeRecords(std::size_t mib, std::mt19937_64& random) {
    std::vector<Record> records;
    std::size_t total = 0;
    while (total < mib << 20) {
        records.push_back(makeRecord(random));
        total += records.back().size();
    }
    return records;
}

inline std::size_t onePercent(const std::vector<Record>& records) {
    return std::max<std::size_t>(records.size() / 100, 1);
}

// `count` records picked at random get new bytes of the same size.
inline void changeInPlace(std::vector<Record>& records, std::size_t count, std::mt19937_64& random) {
    for (std::size_t i = 0; i < count; ++i)
        fillRandom(records[random() % records.size()], random);
}

// `count` new records at random places.
inline void insertRecords(std::vector<Record>& records, std::size_t count, std::mt19937_64& random) {
    for (std::size_t i = 0; i < count; ++i)
        records.insert(records.begin() + static_cast<std::ptrdiff_t>(random() % records.size()), makeRecord(random));
}

// `count` records picked at random are gone.
inline void deleteRecords(std::vector<Record>& records, std::size_t count, std::mt19937_64& random) {
    for (std::size_t i = 0; i < count; ++i)
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(random() % records.size()));
}

// Each record in turn gets new bytes with the chance `share`: a release that
// rewrites about that share of the archive, spread over it.
inline void changeShare(std::vector<Record>& records, double share, std::mt19937_64& random) {
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    for (Record& record : records)
        if (draw(random) < share)
            fillRandom(record, random);
}

inline Bytes join(const std::vector<Record>& records) {
    Bytes all;
    for (const Record& r : records)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

}  // namespace game_archive
