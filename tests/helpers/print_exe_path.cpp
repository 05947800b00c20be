// Started by tests: prints what platform::executablePath() says about itself.
#include <cstdio>

#include "platform/process.h"

int main() {
    std::printf("%s\n", platform::executablePath().c_str());
    return 0;
}
