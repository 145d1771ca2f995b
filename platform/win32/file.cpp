#include "platform/file.h"

#include <windows.h>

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

bool ReplaceFileContents(const std::string& path, const std::string& contents) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
        return false;
    }

    std::string directory = ".";
    const size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos) directory = path.substr(0, slash == 0 ? 1 : slash);
    char temp[MAX_PATH + 1] = {};
    // Makes an empty file with a unique name in the target's directory.
    if (GetTempFileNameA(directory.c_str(), "vqa", 0, temp) == 0) return false;

    bool ok = false;
    HANDLE file = CreateFileA(temp, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        ok = true;
        size_t done = 0;
        while (ok && done < contents.size()) {
            const DWORD chunk = static_cast<DWORD>(
                contents.size() - done > 0x10000000 ? 0x10000000 : contents.size() - done);
            DWORD written = 0;
            ok = WriteFile(file, contents.data() + done, chunk, &written, nullptr) && written > 0;
            done += written;
        }
        if (ok) ok = FlushFileBuffers(file) != 0;
        if (!CloseHandle(file)) ok = false;
    }
    if (ok) {
        ok = MoveFileExA(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok) DeleteFileA(temp);
    return ok;
}

}  // namespace plat
