// The plain listing a Windows program makes of a folder tree, for the
// benchmark's lower bound of a check by stamps under Wine: every folder read
// with FindFirstFileExW (as folderEntries reads one), nothing opened. Prints
// "<files> <seconds>", timed inside, so that Wine's own start is not counted.
//   list_folders FOLDER
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    std::vector<std::wstring> folders{argv[1]};
    unsigned long long files = 0, bytes = 0;
    while (!folders.empty()) {
        const std::wstring folder = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW found{};
        HANDLE listing = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                          nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (listing == INVALID_HANDLE_VALUE)
            continue;
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                folders.push_back(folder + L"\\" + name);
            } else {
                ++files;
                bytes += (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            }
        } while (FindNextFileW(listing, &found));
        FindClose(listing);
    }
    QueryPerformanceCounter(&end);
    std::printf("%llu %.6f %llu\n", files, static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart,
                bytes);
    return 0;
}
