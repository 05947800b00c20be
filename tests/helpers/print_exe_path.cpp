// Started by tests: prints what executablePath() says about itself.
#include <cstdio>

#include "platform/process.h"

int main() {
    std::printf("%s\n", executablePath().c_str());
    return 0;
}
