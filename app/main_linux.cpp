// Linux has no command-line text: the arguments are joined with the Windows
// quoting rules, so that the rest of the program sees what it sees on Windows.
#include <vector>

#include "app/entry.h"
#include "base/text.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(base::toWide(argv[i]));
    return launcherMain(base::joinCommandLine(arguments));
}
