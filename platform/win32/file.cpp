#include "platform/file.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace plat {

char PathSeparator() { return '\\'; }

std::string CurrentDirectory() {
    const DWORD needed = GetCurrentDirectoryA(0, nullptr);
    if (needed == 0) return ".";
    std::vector<char> buffer(needed + 1);
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0 || length >= buffer.size()) return ".";
    std::string directory(buffer.data(), length);
    // The root of a drive comes with its separator ("C:\"); the caller adds one itself.
    if (!directory.empty() && (directory.back() == '\\' || directory.back() == '/')) {
        directory.pop_back();
    }
    return directory;
}

namespace {

bool Seek(HANDLE file, uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
}

bool WriteAt(HANDLE file, uint64_t offset, const char* data, size_t size) {
    if (!Seek(file, offset)) return false;
    size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(size - done > 0x10000000 ? 0x10000000 : size - done);
        DWORD written = 0;
        if (!WriteFile(file, data + done, chunk, &written, nullptr) || written == 0) return false;
        done += written;
    }
    return true;
}

bool CutAt(HANDLE file, uint64_t length) { return Seek(file, length) && SetEndOfFile(file); }

// Every byte of an open file, read from its start.
bool ReadAll(HANDLE file, std::string& contents) {
    contents.clear();
    if (!Seek(file, 0)) return false;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return false;
        if (got == 0) return true;
        contents.append(buffer, got);
    }
}

// Other processes may read and write the file meanwhile, as the profile functions let them.
constexpr DWORD kSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace

ReadOutcome ReadFileContents(const std::string& path, std::string& contents) {
    contents.clear();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, kSharing | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                   ? ReadOutcome::kMissing
                   : ReadOutcome::kUnreadable;  // a directory is refused with access denied
    }
    const bool ok = ReadAll(file, contents);
    CloseHandle(file);
    if (!ok) {
        contents.clear();
        return ReadOutcome::kUnreadable;
    }
    return ReadOutcome::kRead;
}

bool ReplaceFileContents(const std::string& path, const std::string& contents) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        return false;
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kSharing, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;

    // The old bytes, to put back should the overwrite itself fail.
    std::string old;
    bool ok = ReadAll(file, old);
    const uint64_t oldSize = old.size();
    const uint64_t newSize = contents.size();

    // 1. Room for the new contents: the file grows by blank lines. On a full disk this fails
    //    and the file is cut back to its old length, every old byte untouched.
    if (ok && newSize > oldSize) {
        const std::string room(static_cast<size_t>(newSize - oldSize), '\n');
        if (!WriteAt(file, oldSize, room.data(), room.size()) || !FlushFileBuffers(file)) {
            CutAt(file, oldSize);
            ok = false;
        }
    }
    // 2. The new contents over the old ones in one write, blank lines after them up to the old
    //    length, then 3. the cut to the new length.
    if (ok) {
        std::string image = contents;
        if (oldSize > newSize) image.append(static_cast<size_t>(oldSize - newSize), '\n');
        ok = WriteAt(file, 0, image.data(), image.size()) && CutAt(file, newSize) &&
             FlushFileBuffers(file);
        if (!ok) {
            WriteAt(file, 0, old.data(), old.size());
            CutAt(file, oldSize);
            FlushFileBuffers(file);
        }
    }
    if (!CloseHandle(file)) ok = false;
    // A file this write made goes again when the write failed.
    if (!ok && created) DeleteFileA(path.c_str());
    return ok;
}

}  // namespace plat
