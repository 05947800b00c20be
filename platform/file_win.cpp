/*
 * Carries out the same file, listing, stamp, lock and disk operations through the Win32 API, with
 * extra handling for Wine. New files pass through createNewNamed, which asks for the access that
 * renameOpen needs later, so a finished file can be renamed while its handle is still open.
 * Failures are read from GetLastError, either into an optional string or into the File's failure
 * field. Durability comes from flushing files and from renames that are written through, so
 * syncFolder has nothing left to do.
 */
#include "platform/file.h"

#include <windows.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {

std::string systemErrorText(std::uint32_t error) {
    wchar_t text[512] = {};
    // Some system messages contain placeholders such as %1. No arguments are passed for them, so
    // the flag leaves them as they stand.
    DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = FormatMessageW(flags, nullptr, error, 0x409, text, 512, nullptr);
    // The second language is tried only when the first has no text; for an unknown error number
    // the length stays 0 and the number itself is reported below.
    if (length == 0 && GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND)
        length = FormatMessageW(flags, nullptr, error, 0x400, text, 512, nullptr);
    std::wstring message(text, length);
    // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
    // is denied", which fits inside a longer sentence.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
        message.pop_back();
    if (message.empty())
        return "system error " + std::to_string(error);
    // The first call only measures and the second fills the buffer. The message cannot be empty
    // here, which matters because the conversion refuses a length of 0.
    int size =
        WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), utf8.data(), size, nullptr,
                        nullptr);
    return utf8;
}

namespace {

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// One call moves at most this much.
constexpr std::size_t largestPiece = std::size_t{1} << 30;

// Must come before any cleanup, since calls such as CloseHandle and LocalFree may replace the last
// error.
void noteError(std::string* why) {
    if (why)
        *why = systemErrorText(GetLastError());
}

}  // namespace

void File::release() {
    if (handle != closedHandle)
        CloseHandle(native(handle));
    handle = closedHandle;
}

// Returns false so that it can end an || chain: the error is recorded only if the call before it
// failed.
bool File::failed() {
    failure = GetLastError();
    return false;
}

// The result of the delete is not checked. If the name is still taken, for example by a folder,
// createNew fails and gives the reason.
File File::create(const std::filesystem::path& path, FileKind kind, std::string* why) {
    // Whatever holds the name may be a link planted to redirect the write;
    // CREATE_NEW fails on anything still there rather than follow it.
    DeleteFileW(path.c_str());
    return createNew(path, kind, why);
}

namespace {

// Returns the raw handle, or INVALID_HANDLE_VALUE, so that createTemporary can try one name and
// then another. The caller owns the handle.
HANDLE createNewNamed(const wchar_t* name, FileKind kind, std::string* why) {
    // A secret gets an access list of its own, of its owner alone, rather
    // than what the folder passes on to everyone it lets in.
    PSECURITY_DESCRIPTOR ownerOnly = nullptr;
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    if (kind == FileKind::Secret) {
        // The P keeps out entries inherited from the folder, and the single entry grants full
        // access to the owner. The descriptor is allocated by this call and freed with LocalFree
        // below; when the call fails there is nothing to free.
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &ownerOnly,
                                                                  nullptr)) {
            noteError(why);
            return INVALID_HANDLE_VALUE;
        }
        security.lpSecurityDescriptor = ownerOnly;
    }
    // DELETE: placeFile renames it through this handle.
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, ownerOnly ? &security : nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Ahead of LocalFree, so that the error is still the one from CreateFileW.
    if (file == INVALID_HANDLE_VALUE)
        noteError(why);
    if (ownerOnly)
        LocalFree(ownerOnly);
    return file;
}

// The name of path in Wine's Unix namespace ("\\?\unix\..."), its folder as
// Wine resolves it: a name there is taken exactly as it is written, never
// searched for in another letter case (a read of the whole folder). Empty on
// Windows, and where the folder's Unix name is not plain ASCII, which is the
// one form sure to come back to the same bytes whatever Wine's code page.
std::wstring wineUnixName(const std::filesystem::path& path) {
    using UnixNameOf = char*(CDECL*)(const wchar_t*);
    // Looked up once per process. Only Wine's kernel32 exports it, so a null pointer also tells
    // that this is Windows.
    static const auto unixNameOf = reinterpret_cast<UnixNameOf>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixNameOf)
        return {};
    std::filesystem::path folder = path.parent_path();
    // A bare file name has no parent, so "." stands for the current folder.
    char* unixFolder = unixNameOf((folder.empty() ? std::filesystem::path(L".") : folder).c_str());
    if (!unixFolder)
        return {};
    std::wstring name = L"\\\\?\\unix";
    bool plain = unixFolder[0] == '/';
    // Stops at the first byte outside ASCII; the partly built name is then dropped.
    for (const char* c = unixFolder; plain && *c; ++c) {
        plain = static_cast<unsigned char>(*c) < 0x80;
        name += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    }
    // The string was allocated on the process heap. It is freed before plain is tested, so both
    // ways out release it.
    HeapFree(GetProcessHeap(), 0, unixFolder);
    if (!plain)
        return {};
    return name + L'\\' + path.filename().native();
}

}  // namespace

File File::createNew(const std::filesystem::path& path, FileKind kind, std::string* why) {
    HANDLE file = createNewNamed(path.c_str(), kind, why);
    return file == INVALID_HANDLE_VALUE ? File() : File(reinterpret_cast<std::intptr_t>(file));
}

// The first attempt passes no why because its failure is not final: createNew then tries the
// ordinary name and supplies the reason. Either way the name must be free.
File File::createTemporary(const std::filesystem::path& path, FileKind kind, std::string* why) {
    std::wstring unixName = wineUnixName(path);
    HANDLE file = unixName.empty() ? INVALID_HANDLE_VALUE : createNewNamed(unixName.c_str(), kind, nullptr);
    return file == INVALID_HANDLE_VALUE ? createNew(path, kind, why) : File(reinterpret_cast<std::intptr_t>(file));
}

// Share mode 0 makes this fail while another handle has the file open for reading or writing, and
// keeps others from opening it that way afterwards.
File File::openOwn(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    File file(reinterpret_cast<std::intptr_t>(handle));
    // FILE_FLAG_OPEN_REPARSE_POINT opened a link itself rather than its target, so its attribute
    // shows here and the link is refused. A second hard link is refused too, because a write would
    // change the file under both names.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || info.nNumberOfLinks != 1)
        return {};
    return file;
}

// Sharing everything lets others write, rename or delete the file while it is being read.
File File::openRead(const std::filesystem::path& path, std::string* why) {
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        noteError(why);
        return {};
    }
    File file(reinterpret_cast<std::intptr_t>(handle));
    // Device names such as NUL open successfully but are not disk files.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        if (why)
            *why = "not a regular file";
        return {};
    }
    return file;
}

// With FILE_APPEND_DATA and no general write access, the system puts each write at the end of the
// file, so several processes can add to it without seeking.
File File::openAppend(const std::filesystem::path& path) {
    HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? File() : File(reinterpret_cast<std::intptr_t>(handle));
}

const char textLineEnd[] = "\r\n";

bool File::write(const void* data, std::size_t size) {
    if (handle == closedHandle)
        return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Limited before the cast, as a DWORD cannot hold 4 GiB or more. A write of 2.5 GiB takes
        // three calls: 1, 1 and 0.5 GiB.
        DWORD chunk = static_cast<DWORD>(std::min(size, largestPiece));
        DWORD written = 0;
        bool wrote = WriteFile(native(handle), bytes, chunk, &written, nullptr);
        if (!wrote || written != chunk) {
            if (wrote)
                SetLastError(ERROR_DISK_FULL);  // a short write without an error is the disk filling up too
            // No other call may come between here and failed(), which reads the same last error
            // again.
            DWORD error = GetLastError();
            full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
            return failed();
        }
        bytes += written;
        size -= written;
    }
    return true;
}

// A successful read of 0 bytes marks the end of the file, so a count below size means the end was
// reached. After an error the count is dropped and only failure tells why.
std::optional<std::size_t> File::read(void* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        DWORD piece = static_cast<DWORD>(std::min(size - got, largestPiece));
        DWORD n = 0;
        if (!ReadFile(native(handle), static_cast<char*>(data) + got, piece, &n, nullptr)) {
            failed();
            return std::nullopt;
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

std::optional<std::uint64_t> File::size() const {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(native(handle), &size))
        return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

// An offset beyond the signed 64-bit range becomes negative, which SetFilePointerEx refuses.
bool File::seek(std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(native(handle), to, nullptr, FILE_BEGIN) != 0 || failed();
}

// SetEndOfFile cuts at the current position, so the seek has to come first. It also leaves the
// position at the new end.
bool File::truncate(std::uint64_t size) {
    return seek(size) && (SetEndOfFile(native(handle)) != 0 || failed());
}

bool File::close(Durability durability) {
    if (handle == closedHandle)
        return false;
    HANDLE file = native(handle);
    // Forgotten first, so that release does not close the handle a second time, whatever happens
    // below.
    handle = closedHandle;
    // The flush needs the open handle. If it fails the handle is still closed, but the flush's
    // error is the one kept.
    bool ok = durability != Durability::Synced || FlushFileBuffers(file) != 0 || failed();
    if (!CloseHandle(file) && ok)
        ok = failed();
    return ok;
}

// Needs a handle opened with DELETE access, as createNewNamed does; one from openOwn lacks it.
// Returns false without setting failure, and the file stays open under its old name.
bool File::renameOpen(const std::filesystem::path& target, TargetName known) {
    if (handle == closedHandle)
        return false;
    // By name, MoveFileEx opens the file again, looks for the target and
    // closes it: under Wine each a round trip through its server.
    std::wstring name = known == TargetName::Free ? wineUnixName(target) : std::wstring();
    if (name.empty())
        name = target.native();
    // The structure already holds one character of the name, which leaves room for the terminator.
    // For "a.txt" 10 bytes are added, FileNameLength is 10 and 12 bytes are copied.
    std::size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return SetFileInformationByHandle(native(handle), FileRenameInfo, rename, static_cast<DWORD>(bytes)) != 0;
}

bool renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to, Durability durability,
                     std::string* why) {
    // Windows has no folder to sync: a rename that must last is written through.
    DWORD flags = MOVEFILE_REPLACE_EXISTING | (durability == Durability::Synced ? MOVEFILE_WRITE_THROUGH : 0);
    // MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning
    // into a copy that others could see half done.
    if (MoveFileExW(from.c_str(), to.c_str(), flags))
        return true;
    noteError(why);
    return false;
}

void syncFolder(const std::filesystem::path&) {
    // renameReplacing has already written each Synced rename through.
}

// Flushes file by file and stops at the first failure, leaving the later ones unflushed.
// FlushFileBuffers requires write access, hence GENERIC_WRITE although nothing is written.
bool syncFiles(const std::vector<std::filesystem::path>& files, std::string* why) {
    for (const std::filesystem::path& file : files) {
        HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            noteError(why);
            return false;
        }
        bool ok = FlushFileBuffers(handle) != 0;
        if (!ok)
            noteError(why);
        CloseHandle(handle);
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// Junctions and folder links carry the directory attribute as well as the reparse one, so both are
// tested. A walk that enters only real folders is not led elsewhere by them.
bool isRealFolderAttributes(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

// There are no Unix permission bits to report here.
std::optional<std::uint32_t> modeOpenToOthers(const std::filesystem::path&) {
    return std::nullopt;
}

bool isRealFolder(const std::filesystem::path& path) {
    return isRealFolderAttributes(GetFileAttributesW(path.c_str()));
}

std::vector<FolderEntry> folderEntries(const std::filesystem::path& folder) {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic leaves out the short 8.3 names, which are not used. This call already
    // delivers the first entry, hence the do loop.
    HANDLE listing = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE)
        return entries;
    do {
        std::wstring_view name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back({found.cFileName, isRealFolderAttributes(found.dwFileAttributes)});
    } while (FindNextFileW(listing, &found));
    FindClose(listing);
    return entries;
}

std::vector<StampedEntry> folderStamps(const std::filesystem::path& folder) {
    std::vector<StampedEntry> entries;
    // A folder can be opened as a handle only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE listing =
        CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (listing == INVALID_HANDLE_VALUE)
        return entries;
    // The constant is the number of 100 ns steps from 1601 to 1970. One second after the start of
    // 1970 is 116444736010000000, which gives 10000000 * 100 = 1000000000 ns.
    auto nanoseconds = [](LARGE_INTEGER time) { return (time.QuadPart - 116444736000000000LL) * 100; };
    // One class of the folder's listing gives size, times and file id of
    // every entry: no file is opened.
    alignas(8) static thread_local std::uint8_t buffer[64 * 1024];
    // The first call starts the listing from the beginning; the later ones must use the other
    // class, or they would return the same entries again.
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(listing, kind, buffer, sizeof buffer)) {
        kind = FileIdBothDirectoryInfo;
        // Each call packs as many records as fit into the buffer. They vary in length and are
        // chained by byte offsets, with 0 marking the last.
        for (std::size_t at = 0;;) {
            const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            // The name has no terminator and its length is in bytes: 10 bytes are 5 characters.
            std::wstring_view name(found->FileName, found->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                StampedEntry stamped{std::filesystem::path(name), isRealFolderAttributes(found->FileAttributes),
                                     std::nullopt};
                if ((found->FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
                    stamped.stamp = FileStamp{static_cast<std::uint64_t>(found->EndOfFile.QuadPart),
                                              nanoseconds(found->LastWriteTime), nanoseconds(found->ChangeTime), 0,
                                              static_cast<std::uint64_t>(found->FileId.QuadPart)};
                entries.push_back(std::move(stamped));
            }
            if (found->NextEntryOffset == 0)
                break;
            at += found->NextEntryOffset;
        }
    }
    CloseHandle(listing);
    return entries;
}

// Asking only for attributes lets the open succeed even while another program holds the file
// without sharing it.
std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
    HANDLE opened =
        CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO basic{};
    // Two queries, because the first does not give the change time and the second does not give
    // size or file index.
    bool read = GetFileInformationByHandle(opened, &information) &&
                GetFileInformationByHandleEx(opened, FileBasicInfo, &basic, sizeof basic);
    CloseHandle(opened);
    if (!read || (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return std::nullopt;
    // FILETIME counts 100 ns from 1601.
    auto nanoseconds = [](LARGE_INTEGER time) { return (time.QuadPart - 116444736000000000LL) * 100; };
    // High 1 and low 5 give 4294967301. Widening first keeps the shift from losing the high half.
    auto joined = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
    return FileStamp{joined(information.nFileSizeHigh, information.nFileSizeLow), nanoseconds(basic.LastWriteTime),
                     nanoseconds(basic.ChangeTime), information.dwVolumeSerialNumber,
                     joined(information.nFileIndexHigh, information.nFileIndexLow)};
}

ExclusiveLock::~ExclusiveLock() {
    if (handle != -1)
        CloseHandle(native(handle));  // releases the lock
}

// The file is opened with full sharing, so a second taker gets as far as LockFileEx and can tell a
// held lock from a file that will not open. Locks belong to handles, so another ExclusiveLock in
// this process is refused too.
ExclusiveLock::Outcome ExclusiveLock::take(const std::filesystem::path& lockFile) {
    HANDLE file = CreateFileW(lockFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = systemErrorText(GetLastError());
        return Outcome::Failed;
    }
    // The first byte stands for the whole file; a lock may lie past its end.
    OVERLAPPED first{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
        // Kept before CloseHandle can change it; it decides both the text and the outcome.
        DWORD error = GetLastError();
        CloseHandle(file);
        why = systemErrorText(error);
        return error == ERROR_LOCK_VIOLATION ? Outcome::HeldElsewhere : Outcome::Failed;
    }
    handle = reinterpret_cast<std::intptr_t>(file);
    return Outcome::Taken;
}

std::wstring windowsCaseKey(std::wstring_view name) {
    // LCMapStringEx rejects a length of 0.
    if (name.empty())
        return {};
    // Upper case without linguistic rules: the mapping under which
    // CompareStringOrdinal, like the file system, ignores case.
    int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                               nullptr, 0, nullptr, nullptr, 0);
    std::wstring key(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    // If measuring or mapping fails, the name comes back unchanged rather than cut short.
    if (length <= 0 || LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                                     key.data(), length, nullptr, nullptr, 0) != length)
        return std::wstring(name);
    return key;
}

// File names ignore case here, so "a.txt" and "A.TXT" must yield the same key.
std::wstring pathKey(std::wstring_view name) {
    return windowsCaseKey(name);
}

std::optional<bool> incursSeekPenalty(const std::filesystem::path& folder) {
    wchar_t mountPoint[MAX_PATH + 1] = {}, volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(folder.c_str(), mountPoint, MAX_PATH) ||
        !GetVolumeNameForVolumeMountPointW(mountPoint, volume, MAX_PATH))
        return std::nullopt;
    std::wstring device = volume;  // \\?\Volume{...}\ : without the last backslash, the volume itself
    // With the last backslash the name would mean the volume's root folder, which cannot take the
    // storage query.
    if (!device.empty() && device.back() == L'\\')
        device.pop_back();
    // Access 0 is enough to ask for properties and needs no administrator rights.
    HANDLE handle =
        CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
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
    // An answer shorter than the structure would leave the flag at its initial 0 and pass for "no
    // penalty".
    if (!answered || got < sizeof penalty)
        return std::nullopt;
    return penalty.IncursSeekPenalty != FALSE;
}

}  // namespace platform
