/*
 * Carries out process start, file writing, message boxes, clocks, embedded resources and disk
 * queries through Win32 calls. A File keeps its HANDLE as an integer, where -1 is both the closed
 * mark and the value of INVALID_HANDLE_VALUE. create and openOwn open without sharing, so
 * placeFile has to close the file before it can move the temporary over the target. Errors come
 * back as false or an empty result, and createProcess hands on the GetLastError number that
 * systemErrorText puts into words.
 */
#include "platform/os.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace platform {

std::filesystem::path executableFile() {
    std::vector<wchar_t> buffer(260);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        if (length < buffer.size())  // otherwise truncated: grow and ask again
            return std::filesystem::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() + 260);
    }
}

ProcessStart createProcess(const std::wstring& commandLine,
                           const std::optional<std::filesystem::path>& workingFolder) {
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');  // CreateProcessW may write into the command line
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::wstring folder = workingFolder ? workingFolder->wstring() : std::wstring();
    // With no application name given, the program is taken from the first argument in line. A null
    // folder means the caller's current one.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        workingFolder ? folder.c_str() : nullptr, &startup, &process))
        return {false, static_cast<std::uint32_t>(GetLastError())};
    // Closing these handles does not end the process; it lets the system drop its records once the
    // process is over.
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return {true, 0};
}

std::wstring systemErrorText(std::uint32_t error) {
    wchar_t text[512] = {};
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = FormatMessageW(flags, nullptr, error, 0x409, text, 512, nullptr);
    // The second language id is tried just when the first has no text for the error; another
    // failure leaves length 0 and gives an empty string.
    if (length == 0 && GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND)
        length = FormatMessageW(flags, nullptr, error, 0x400, text, 512, nullptr);
    return std::wstring(text, length);
}

void showMessageBox(const std::wstring& caption, const std::wstring& text, MessageIcon icon) {
    MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | (icon == MessageIcon::Error ? MB_ICONERROR : 0));
}

void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

std::int64_t monotonicNanoseconds() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds are split off because the count times 1000000000 would soon overflow 64 bits,
    // at 10 MHz after about 15 minutes. At that frequency a count of 25000000 gives 2 seconds and
    // a rest of 5000000, which adds 500000000 ns.
    std::int64_t seconds = now.QuadPart / frequency;
    std::int64_t rest = now.QuadPart % frequency;
    return seconds * 1000000000 + rest * 1000000000 / frequency;
}

namespace {

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// One call moves at most this much.
constexpr std::size_t largestPiece = std::size_t{1} << 30;

}  // namespace

File::~File() {
    if (handle != closedHandle)
        CloseHandle(native(handle));
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle != closedHandle)
            CloseHandle(native(handle));
        handle = other.handle;
        full = other.full;
        other.handle = closedHandle;
    }
    return *this;
}

File File::create(const std::filesystem::path& path, FileKind) {
    // Whatever holds the name may be a link planted to redirect the write;
    // CREATE_NEW fails on anything still there rather than follow it.
    DeleteFileW(path.c_str());
    // Share mode 0 keeps others from opening the file until it is closed. The kind is not used:
    // Windows has no file attribute that marks a program.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    return File(reinterpret_cast<std::intptr_t>(file));
}

File File::openOwn(const std::filesystem::path& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, so that the
    // attribute check below sees and refuses it.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    File file(reinterpret_cast<std::intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        info.nNumberOfLinks != 1)
        return {};
    return file;
}

bool File::write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile counts in 32 bits: a size of 4 GiB cast as it stands would become 0. In pieces
        // it goes as four writes of 1 GiB.
        DWORD chunk = static_cast<DWORD>(std::min(size, largestPiece));
        DWORD written = 0;
        bool wrote = WriteFile(native(handle), bytes, chunk, &written, nullptr);
        if (!wrote || written != chunk) {
            DWORD error = wrote ? ERROR_SUCCESS : GetLastError();
            // A short write without an error is the disk filling up too.
            full = wrote || error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
            return false;
        }
        bytes += written;
        size -= written;
    }
    return true;
}

std::optional<std::size_t> File::read(void* data, std::size_t size) {
    DWORD got = 0;
    if (!ReadFile(native(handle), data, static_cast<DWORD>(std::min(size, largestPiece)), &got, nullptr))
        return std::nullopt;
    return got;
}

std::optional<std::uint64_t> File::size() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(native(handle), &size))
        return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool File::seek(std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(native(handle), to, nullptr, FILE_BEGIN) != 0;
}

bool File::truncate(std::uint64_t size) {
    // SetEndOfFile cuts at the current position, so the seek comes first; it also leaves the
    // position at the new end.
    return seek(size) && SetEndOfFile(native(handle)) != 0;
}

bool File::close(Durability durability) {
    if (handle == closedHandle)
        return false;
    HANDLE file = native(handle);
    handle = closedHandle;
    // The flush needs the open handle. If it fails, the handle is still closed below and ok
    // carries the failure to the caller.
    bool ok = durability != Durability::Synced || FlushFileBuffers(file) != 0;
    return CloseHandle(file) && ok;
}

bool placeFile(File& file, const std::filesystem::path& temporary, const std::filesystem::path& target,
               Durability durability) {
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (durability == Durability::Synced ? MOVEFILE_WRITE_THROUGH : 0);
    if (file.close(durability) && MoveFileExW(temporary.c_str(), target.c_str(), flags))
        return true;
    DeleteFileW(temporary.c_str());
    return false;
}

bool isRealFolder(const std::filesystem::path& path) {
    // Describes a link or junction itself, not where it leads, so its reparse flag shows here.
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::wstring pathKey(std::wstring_view name) {
    if (name.empty())
        return {};
    // Upper case without linguistic rules: the mapping under which
    // CompareStringOrdinal, like the file system, ignores case.
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                               nullptr, 0, nullptr, nullptr, 0);
    // The first call, without a buffer, gave the length needed; the second fills key. If either
    // fails, the name itself is the key, its case unchanged.
    std::wstring key(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length <= 0 ||
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()), key.data(),
                      length, nullptr, nullptr, 0) != length)
        return std::wstring(name);
    return key;
}

namespace {

template <typename T>
bool readAt(std::span<const std::uint8_t> bytes, std::size_t offset, T& value) {
    // Subtracting after the first test cannot wrap, as offset + sizeof value could. With 100 bytes
    // and offset 98, a DWORD finds 2 left of the 4 it needs and is refused.
    if (offset > bytes.size() || bytes.size() - offset < sizeof value)
        return false;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return true;
}

}  // namespace

// Follows the file's own chain from DOS header to NT signature, file header and optional header,
// with each offset checked by readAt before its bytes are used.
bool isProgramForThisSystem(std::span<const std::uint8_t> bytes) {
    // Our own image in memory is the reference for machine and header kind.
    const auto* base = reinterpret_cast<const std::uint8_t*>(GetModuleHandleW(nullptr));
    const auto* ownDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* own = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + ownDos->e_lfanew);

    IMAGE_DOS_HEADER dos;
    if (!readAt(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
        return false;
    std::size_t at = static_cast<std::size_t>(dos.e_lfanew);
    DWORD signature = 0;
    IMAGE_FILE_HEADER file;
    WORD magic = 0;
    WORD subsystem = 0;
    // With e_lfanew 128 the file header is at 132 and the optional header at 152, 4 + 20 bytes on.
    std::size_t optional = at + sizeof signature + sizeof file;
    if (!readAt(bytes, at, signature) || signature != IMAGE_NT_SIGNATURE || !readAt(bytes, at + sizeof signature, file) ||
        !readAt(bytes, optional, magic))
        return false;
    // The subsystem lies at the same offset in the 32- and 64-bit optional headers.
    constexpr std::size_t subsystemOffset = offsetof(IMAGE_OPTIONAL_HEADER, Subsystem);
    // A shorter optional header ends before the subsystem field, and the bytes there would belong
    // to whatever follows it, such as the section table.
    if (file.SizeOfOptionalHeader < subsystemOffset + sizeof subsystem ||
        !readAt(bytes, optional + subsystemOffset, subsystem))
        return false;
    return file.Machine == own->FileHeader.Machine && magic == own->OptionalHeader.Magic &&
           (file.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) && !(file.Characteristics & IMAGE_FILE_DLL) &&
           subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI;
}

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::span<const std::uint8_t> resource(int number) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(number), L"BINARY");
    if (!found)
        return {};
    DWORD size = SizeofResource(nullptr, found);
    // Resources are part of the loaded executable image, so nothing is released here and the span
    // stays valid.
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes)
        return {};
    return {static_cast<const std::uint8_t*>(bytes), size};
}

// Goes from the folder to the root it is mounted on, to that volume's name, to the volume opened
// as a device, which is then asked. A failure at any step gives no answer.
std::optional<bool> incursSeekPenalty(const std::filesystem::path& folder) {
    wchar_t mountPoint[MAX_PATH + 1] = {}, volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(folder.c_str(), mountPoint, MAX_PATH) ||
        !GetVolumeNameForVolumeMountPointW(mountPoint, volume, MAX_PATH))
        return std::nullopt;
    std::wstring device = volume;  // \\?\Volume{...}\ : without the last backslash, the volume itself
    if (!device.empty() && device.back() == L'\\')
        device.pop_back();
    // Access 0 asks for neither reading nor writing, which the query does not need and which would
    // call for administrator rights.
    HANDLE handle = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceSeekPenaltyProperty;
    query.QueryType = PropertyStandardQuery;
    DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
    DWORD got = 0;
    // Fails for a volume over several disks: no answer then.
    BOOL answered = DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &penalty,
                                    sizeof penalty, &got, nullptr);
    CloseHandle(handle);
    // A reply shorter than the structure could leave IncursSeekPenalty at its initial zero, which
    // would pass for a disk without the penalty.
    if (!answered || got < sizeof penalty)
        return std::nullopt;
    return penalty.IncursSeekPenalty != FALSE;
}

}  // namespace platform
