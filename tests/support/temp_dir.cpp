/*
 * Scratch folders, a scoped working directory and whole-file reads and writes for tests. The two
 * classes act in their constructors, which throw on failure, and undo it in their destructors,
 * which drop file system errors. Declare a CurrentDir after the TempDir it enters, so that the
 * process has left the folder before it is removed.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

TempDir::TempDir() {
    static std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = std::filesystem::temp_directory_path() / ("launcher-test-" + std::to_string(random()));
        // Creating the folder is also the test for a free name, so two processes cannot both take
        // it.
        if (std::filesystem::create_directory(candidate)) {  // false when it already exists
            root = candidate;
            return;
        }
    }
    throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// The old folder must be stored before the switch, or there would be nothing to return to.
CurrentDir::CurrentDir(const std::filesystem::path& folder) : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
}

CurrentDir::~CurrentDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
}

std::string readText(const std::filesystem::path& file) {
    // One read, not a character at a time: tests read files of many megabytes
    // in unoptimised builds.
    std::ifstream in(file, std::ios::binary);
    std::string text;
    char piece[1 << 16];
    // The last read usually comes up short and fails, yet its bytes count: 70000 bytes arrive as
    // 65536, then 4464, then none, which ends the loop. A file that cannot be opened gives an
    // empty string.
    while (in.read(piece, sizeof piece) || in.gcount() > 0)
        text.append(piece, static_cast<std::size_t>(in.gcount()));
    return text;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::filesystem::path> temporariesUnder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // An error ends the walk with what was found so far; a missing folder gives an empty list.
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".kzpart")
            found.push_back(it->path());
    return found;
}
