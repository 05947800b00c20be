// Windows: the whole command line, program path included, as the system keeps it.
#include <windows.h>

#include "app/entry.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return launcherMain(GetCommandLineW());
}
