/*
 * Walks a target path from its first element down, creating missing folders and remembering the
 * accepted ones, so later files in the same folders skip the file calls.
 */
#include "update/game/real_folders.h"

#include <iterator>
#include <system_error>

#include "platform/file.h"

namespace update {

namespace fs = std::filesystem;

bool RealFolders::make(const fs::path& target) {
    fs::path folder;
    std::error_code ignored;
    for (auto element = target.begin(); element != target.end(); ++element) {
        if (std::next(element) == target.end())
            return true;  // the file itself
        folder /= *element;
        if (known.count(folder.native()))
            continue;
        if (element == target.begin())
            fs::create_directory(folder, ignored);  // "DataNew" may be placed anywhere
        else if (!platform::isRealFolder(folder) && !fs::create_directory(folder, ignored))
            return false;
        // A refused folder has returned above and is not remembered, so the next file under it
        // asks again.
        known.insert(folder.native());
    }
    return true;
}

}  // namespace update
