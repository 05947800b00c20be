#include "platform/process.h"

#include <system_error>

#include "base/text.h"
#include "platform/file.h"

ProcessPlan planProcess(const std::filesystem::path& executable, const std::wstring& arguments) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(executable, ec);
    ProcessPlan plan;
    plan.commandLine = L"\"" + base::wideFromPath(absolute) + L"\" " + arguments;

    // Relative to our folder, so that a launcher in DataNew's parent passes
    // "DataNew". "." (the executable lies in our folder) and no relative form
    // at all (another drive) both mean: inherit our folder.
    std::filesystem::path current = std::filesystem::current_path(ec);
    std::filesystem::path folder;
    if (!ec)
        folder = std::filesystem::relative(absolute.parent_path(), current, ec);
    if (!ec && !folder.empty() && folder != ".")
        plan.workingFolder = folder;
    return plan;
}

platform::ProcessStart tryStartProcess(const std::filesystem::path& executable, const std::wstring& arguments) {
    ProcessPlan plan = planProcess(executable, arguments);
    return platform::createProcess(plan.commandLine, plan.workingFolder);
}

std::string showStartFailure(const platform::ProcessStart& start) {
    std::string why = platform::systemErrorText(start.error);
    platform::showMessageBox(L"Error", base::toWide(why), platform::MessageIcon::Error);
    return why;
}

bool startProcess(const std::filesystem::path& executable, const std::wstring& arguments) {
    platform::ProcessStart start = tryStartProcess(executable, arguments);
    if (start.started)
        return true;
    showStartFailure(start);
    return false;
}
