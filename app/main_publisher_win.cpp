// The publisher on Windows, a console program: UTF-16 arguments, UTF-8 out.
#include <iostream>
#include <string>
#include <vector>

#include <windows.h>

#include "base/text.h"
#include "tools/publish_cli.h"

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments;
    // Starts at 1 to leave out the program's own path.
    for (int i = 1; i < argc; ++i)
        arguments.push_back(base::toUtf8(argv[i]));
    DWORD mode = 0;
    // GetConsoleMode fails when output goes to a file or pipe, which is how a real console is told
    // apart.
    bool terminal = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    publisher::Console console{std::cout, std::cerr, terminal};
    return publisher::publisherMain(arguments, console);
}
