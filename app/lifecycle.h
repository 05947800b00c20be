#pragma once
#include <string>
#include <string_view>

// Start-up decisions of program entry that do not need the components.

// The publishing tool runs when the whole command line, program path included,
// holds the marker (exact, case-sensitive substring).
bool isToolMode(std::wstring_view commandLine);

// Whether this start reads every game file, whatever the install state
// says, and repairs what differs: an argument "--repair" (exact,
// case-sensitive), which support can ask a player to start the launcher with.
bool asksRepair(std::wstring_view commandLine);

// What the game starter is given of the launcher's arguments: the argument
// text unchanged, or, when it holds "--repair", the others joined again by
// the Windows rules: the flag is the launcher's own.
std::wstring gameArguments(std::wstring_view commandLine);

// Moves the old "Data" installation to "DataNew" when "Data\GameAssembly.dll"
// exists and nothing is at "DataNew" yet. Relative to the current folder.
// Reports nothing: start-up continues whatever happened.
void migrateLayout();
