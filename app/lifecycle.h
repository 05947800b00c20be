#pragma once
#include <string_view>

// Start-up decisions of program entry that do not need the components.

// The publishing tool runs when the whole command line, program path included,
// holds the marker (exact, case-sensitive substring).
bool isToolMode(std::wstring_view commandLine);

// Moves the old "Data" installation to "DataNew" when "Data\GameAssembly.dll"
// exists and nothing is at "DataNew" yet. Relative to the current folder.
// Reports nothing: start-up continues whatever happened.
void migrateLayout();
