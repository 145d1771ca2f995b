#pragma once
// The few file-system services the configuration file needs, per target.
#include <string>

namespace plat {

// The separator between a directory and a name: '\' on Windows, '/' elsewhere.
char PathSeparator();

// The process's current directory, without a trailing separator (so the root is "" on Linux and
// "C:" on Windows); "." when it cannot be told
// (a directory that was removed), so that names built on it still mean the current directory.
std::string CurrentDirectory();

enum class ReadOutcome {
    kRead,        // `contents` holds every byte of the file
    kMissing,     // there is no file at `path` (nor a directory on the way to it)
    kUnreadable,  // something stands at `path` that could not be read: a file the user may not
                  // read, a directory, an I/O error
};

// Reads the whole file at `path`. Other processes may hold it open, for reading or writing,
// meanwhile; `contents` is empty unless the outcome is kRead.
ReadOutcome ReadFileContents(const std::string& path, std::string& contents);

// Makes the file at `path` hold exactly `contents`, creating it when it is missing; returns
// false on any failure. An existing file that the user may not write is refused and left as it
// is, as is a directory standing at `path`. A refused or failed write leaves the file's bytes
// as they were.
//
// Linux: the bytes go to a new file beside the target, which is then renamed over it, so a
// reader sees either the old file or the new one and a crash at any point leaves one of the
// two. A symbolic link at `path` is followed: the file it names is replaced and the link stays.
// Temporary files of this naming left by a process that died (killed by the file-size limit,
// say) are removed when the next write in that directory starts.
//
// Windows: the file is written in place, so that a write succeeds while other processes hold it
// open with read and write sharing (editors, backup tools, a second gauge reading it), as the
// platform's own profile functions allow. The room for the new contents is taken first (the
// file grows by blank lines), so a full disk refuses the write before any old byte is
// overwritten; then the new contents, followed by blank lines up to the old length, go over the
// old ones in one write, and the file is cut to its new length. A process that dies in between
// leaves the old or the new contents followed by blank lines, which read the same.
bool ReplaceFileContents(const std::string& path, const std::string& contents);

}  // namespace plat
