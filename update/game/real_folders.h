#pragma once
// The folders of the installation that the game files go into.
#include <filesystem>
#include <unordered_set>

namespace update {

// Creates the missing folders between "DataNew" and the file at target;
// whether each of them is now a real folder. A link or junction there would
// carry the file out of the installation. Each folder is asked once a pass:
// thousands of files share a few folders, and a file call is slow on some
// systems (under Wine, a round trip to its server).
class RealFolders {
public:
    bool make(const std::filesystem::path& target);

private:
    std::unordered_set<std::filesystem::path::string_type> known;  // made or found real
};

}  // namespace update
