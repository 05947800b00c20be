#pragma once
#include <string>

// The whole program: tool mode or the launcher with its components and main
// loop. commandLine is the whole line, program path included. Returns 0.
int launcherMain(const std::wstring& commandLine);
