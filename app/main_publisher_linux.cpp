// The publisher on Linux: arguments are UTF-8 bytes already.
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tools/publish_cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    publisher::Console console{std::cout, std::cerr, isatty(STDOUT_FILENO) == 1};
    return publisher::publisherMain(arguments, console);
}
