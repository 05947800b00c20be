#include "platform/log.h"

#include "base/text.h"

// Appended: every write goes to the current end, also when other launchers
// append to the same file.
Logger::Logger(const std::wstring& fileName) : file(platform::File::openAppend(base::nativePath(fileName))) {}

Logger::~Logger() {
    log("Destroying Logger...");
}

void Logger::writeLine(const std::string& text) {
    std::string line = text + platform::textLineEnd;
    std::lock_guard<std::mutex> lock(mutex);
    // One write a line: it reaches the system whole before log() returns.
    file.write(line.data(), line.size());
}
