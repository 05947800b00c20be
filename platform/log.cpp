#include "base/logger.h"

#include "base/text.h"

// Text mode: the platform's line end. Append: every write goes to the current
// end, also when other launchers append to the same file.
Logger::Logger(const std::wstring& fileName) : stream(nativePath(fileName), std::ios::out | std::ios::app) {}

Logger::~Logger() {
    log("Destroying Logger...");
    stream.close();
}

void Logger::writeLine(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    // Flushed twice so that the line has reached the OS before log() returns.
    stream << text << '\n' << std::flush;
    stream.flush();
}
