#pragma once
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/file.h"

// Appends lines to a text file shared with other processes. Any thread: the
// worker records what it shows and what failed while the main thread counts
// frames, each line whole. Silent: a file that cannot be opened or written
// drops the lines.
class Logger {
public:
    explicit Logger(const std::wstring& fileName);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <typename... Args> void log(fmt::format_string<Args...> format, Args&&... args) {
        writeLine(fmt::format(format, std::forward<Args>(args)...));
    }

private:
    void writeLine(const std::string& text);

    std::mutex mutex;
    platform::File file;
};
