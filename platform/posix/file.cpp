#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace plat {

char PathSeparator() { return '/'; }

std::string CurrentDirectory() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        buffer.resize(buffer.size() * 2);
    }
    std::string directory = buffer.data();
    // The root comes as "/"; the caller adds the separator itself.
    if (directory == "/") directory.clear();
    return directory;
}

namespace {

bool WriteAll(int fd, const std::string& contents) {
    size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The directory part of a path ("." for a bare name) and the name after it.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a chain of symbolic links at `path` ends at (it may not exist yet: a dangling link
// names the file to create); `path` itself when it is no link. Empty for a loop.
std::string FollowLinks(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link {};
        if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
        std::vector<char> target(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 1);
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) return {};
        std::string next(target.data(), static_cast<size_t>(n));
        path = (!next.empty() && next.front() == '/') ? next : DirectoryOf(path) + "/" + next;
    }
    return {};
}

// The temporary name of one write: "<name>.tmp<pid>-<count>" beside the target.
std::string TemporaryPrefix(const std::string& name) { return name + ".tmp"; }

// Removes the temporary files of this naming in `directory` whose writer is no longer running.
// A live writer's file is left alone: another gauge in the same directory may be writing.
void RemoveStaleTemporaries(const std::string& directory, const std::string& name) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    const std::string prefix = TemporaryPrefix(name);
    while (const dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.compare(0, prefix.size(), prefix) != 0) continue;
        // The rest must be exactly "<pid>-<count>", both decimal.
        const char* rest = entryName.c_str() + prefix.size();
        if (*rest < '0' || *rest > '9') continue;
        char* end = nullptr;
        errno = 0;
        const long pid = std::strtol(rest, &end, 10);
        if (end == rest || *end != '-' || errno != 0 || pid <= 0) continue;
        const char* count = end + 1;
        std::strtoul(count, &end, 10);
        if (end == count || *end != '\0' || *count < '0' || *count > '9') continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

}  // namespace

ReadOutcome ReadFileContents(const std::string& path, std::string& contents) {
    contents.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return (errno == ENOENT || errno == ENOTDIR) ? ReadOutcome::kMissing
                                                      : ReadOutcome::kUnreadable;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // A directory opens but does not read (EISDIR); so does a failing disk.
            close(fd);
            contents.clear();
            return ReadOutcome::kUnreadable;
        }
        contents.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ReadOutcome::kRead;
}

bool ReplaceFileContents(const std::string& path, const std::string& contents) {
    // A link stays a link: the file it names is the one replaced.
    const std::string target = FollowLinks(path);
    if (target.empty()) return false;

    struct stat existing {};
    const bool exists = stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (!S_ISREG(existing.st_mode)) return false;
        // rename() only asks for a writable directory; the file's own permission decides here.
        if (access(target.c_str(), W_OK) != 0) return false;
    }

    const std::string directory = DirectoryOf(target);
    const std::string name = NameOf(target);
    RemoveStaleTemporaries(directory, name);

    // A name of our own beside the target: same directory, so the rename stays on one file system.
    static unsigned counter = 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = directory + "/" + TemporaryPrefix(name) + std::to_string(getpid()) + "-" +
               std::to_string(++counter);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;

    bool ok = WriteAll(fd, contents);
    // The new file keeps the permissions of the one it replaces.
    if (ok && exists) ok = fchmod(fd, existing.st_mode & 07777) == 0;
    if (ok) ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    // The rename itself lasts once the directory is on disk.
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

}  // namespace plat
