// Files in a browser: the configuration file lives in the page's local storage, one entry per
// path, so a tablet keeps its gauge's settings from one visit to the next. Storage is per
// origin: every gauge page of one server shares the file, as gauges in one folder do. A file
// not yet in storage is taken from the page's data (its first configuration) and kept from then
// on, so that what the storage holds is the file the gauge reads.
#include "platform/file.h"

#include <emscripten.h>

#include <cstdio>
#include <cstdlib>

namespace plat {
namespace {

// The stored text as UTF-8 in a new buffer, or null when there is none; *length gets its bytes.
// The file's bytes are kept as the code points 0 to 255 of a JavaScript string, so any byte
// survives the trip.
EM_JS(char*, tavro_storage_read, (const char* key, int* length), {
    var text = null;
    try { text = window.localStorage.getItem("tavro:" + UTF8ToString(key)); } catch (e) { return -1; }
    if (text === null) return 0;
    var buffer = _malloc(text.length + 1);
    for (var i = 0; i < text.length; ++i) HEAPU8[buffer + i] = text.charCodeAt(i) & 255;
    HEAP32[length >> 2] = text.length;
    return buffer;
});

EM_JS(int, tavro_storage_write, (const char* key, const char* data, int length), {
    var text = "";
    for (var i = 0; i < length; i += 4096)
        text += String.fromCharCode.apply(null, HEAPU8.subarray(data + i, data + Math.min(length, i + 4096)));
    try { window.localStorage.setItem("tavro:" + UTF8ToString(key), text); } catch (e) { return 0; }
    return 1;
});

}  // namespace

char PathSeparator() { return '/'; }

std::string CurrentDirectory() { return ""; }

ReadOutcome ReadFileContents(const std::string& path, std::string& contents) {
    contents.clear();
    int length = 0;
    char* data = tavro_storage_read(path.c_str(), &length);
    // Storage that the browser refuses (a private window, a policy) reads as an unreadable file.
    if (data == reinterpret_cast<char*>(-1)) return ReadOutcome::kUnreadable;
    if (!data) {
        FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return ReadOutcome::kMissing;
        char block[4096];
        size_t count = 0;
        while ((count = std::fread(block, 1, sizeof block, file)) > 0) contents.append(block, count);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) {
            contents.clear();
            return ReadOutcome::kUnreadable;
        }
        ReplaceFileContents(path, contents);
        return ReadOutcome::kRead;
    }
    contents.assign(data, static_cast<size_t>(length));
    std::free(data);
    return ReadOutcome::kRead;
}

bool ReplaceFileContents(const std::string& path, const std::string& contents) {
    return tavro_storage_write(path.c_str(), contents.data(), static_cast<int>(contents.size())) == 1;
}

}  // namespace plat
