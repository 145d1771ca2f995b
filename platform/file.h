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

// Replaces the file at `path` with `contents` in one step: the bytes go to a new file in the same
// directory, which is then renamed over `path`, so a reader sees either the old file or the new
// one and an interrupted write never leaves half a file. An existing file that the user may not
// write is refused and left as it is (a rename would replace it behind the user's back), as is a
// directory standing at `path`. Returns false on any failure; no temporary file is left behind.
bool ReplaceFileContents(const std::string& path, const std::string& contents);

}  // namespace plat
