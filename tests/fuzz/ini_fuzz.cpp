// libFuzzer target for the configuration file: an arbitrary file, then one write of a key that
// the file format can hold. Afterwards the key reads back as written, every other key reads as
// before, the file holds the lines it had with only the written line changed (keeping the key's
// spelling in the file) or added (with the caller's spelling; a new section after one blank
// line only where the file did not end in one), in CRLF throughout, and writing the same value
// again changes no byte. A write may fail only with the
// program's own "Unable to write to <path>", and then the file keeps its bytes.
//
// Input: three lines (section, key, value), then the file's bytes. Characters that no written
// name or value can hold are dropped from the first three (see Writable*).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "shell/config.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "ini_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

// A directory of its own for the file, removed at the end: under $TAVRO_FUZZ_TMPDIR (the
// runner's, on a memory file system where there is one, since every write syncs the file to its
// disk), else /dev/shm or /tmp.
struct FileDirectory {
    std::string dir, path;
    FileDirectory() {
        const char* base = std::getenv("TAVRO_FUZZ_TMPDIR");
        if (base == nullptr) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        dir = std::string(base) + "/tavro-ini-fuzz-XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) Fail("cannot make a directory under", base);
        path = dir + "/VELQOAlti.INI";
    }
    ~FileDirectory() {
        std::remove(path.c_str());
        rmdir(dir.c_str());
    }
};

const std::string& FilePath() {
    static const FileDirectory directory;
    return directory.path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("cannot write the starting file");
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string StripBlanks(std::string text) {
    while (!text.empty() && IsBlank(text.back())) text.pop_back();
    size_t start = 0;
    while (start < text.size() && IsBlank(text[start])) ++start;
    return text.substr(start);
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Without(std::string text, const std::string& characters) {
    text.erase(std::remove_if(text.begin(), text.end(),
                              [&](char c) { return characters.find(c) != std::string::npos; }),
               text.end());
    return text;
}

// A section name as "[name]" holds it: one line, no blanks at the ends.
std::string WritableSection(const std::string& raw) { return StripBlanks(Without(raw, "\r\n")); }

// A key as "key=value" holds it: one line without '=', no blanks at the ends, not starting like
// a comment or a section header.
std::string WritableKey(const std::string& raw) {
    std::string key = StripBlanks(Without(raw, "\r\n="));
    while (!key.empty() && (key[0] == ';' || key[0] == '[')) key = StripBlanks(key.substr(1));
    return key;
}

// A value that reads back as written: one line, no blanks at the ends, not wholly in a pair of
// quotes (the reader takes those off).
std::string WritableValue(const std::string& raw) {
    std::string value = StripBlanks(Without(raw, "\r\n"));
    while (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = StripBlanks(value.substr(0, value.size() - 1));
    return value;
}

// The file's lines as the reader splits them: at LF, one CR before it dropped.
constexpr char kBom[] = "\xEF\xBB\xBF";

bool StartsWithBom(const std::string& bytes) { return bytes.rfind(kBom, 0) == 0; }

// The file's lines without their line ends; a leading byte-order mark is no part of the first.
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = StartsWithBom(bytes) ? 3 : 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        size_t stop = end;
        if (stop > start && bytes[stop - 1] == '\r') --stop;
        lines.push_back(bytes.substr(start, stop - start));
        start = end + 1;
    }
    return lines;
}

// Every section and key name that a line might hold, loosely: reading a pair that is not there
// gives the default before and after alike, so extra candidates cost only time.
void Candidates(const std::vector<std::string>& lines, std::vector<std::string>& sections,
                std::vector<std::string>& keys) {
    constexpr size_t kMax = 10;
    for (std::string line : lines) {
        if (line.rfind("\xEF\xBB\xBF", 0) == 0) line = line.substr(3);
        line = StripBlanks(line);
        const size_t close = line.rfind(']');
        if (!line.empty() && line[0] == '[' && close != std::string::npos) {
            if (sections.size() < kMax) sections.push_back(StripBlanks(line.substr(1, close - 1)));
        } else if (line.find('=') != std::string::npos) {
            if (keys.size() < kMax) keys.push_back(StripBlanks(line.substr(0, line.find('='))));
        }
    }
}

// The name of the key on a "key=value" line, as the file spells it.
std::string KeyNameOf(const std::string& line) {
    return StripBlanks(line.substr(0, line.find('=')));
}

// After a write, the lines are the old ones with one of the key's lines changed into
// "<name as the file spells it>=<value>", or with "<key as given>=<value>" inserted, or with
// "[section]" and that line appended, after an empty line exactly when the file was not empty
// and did not end in a blank line.
bool KeepsOtherLines(const std::vector<std::string>& before, const std::vector<std::string>& after,
                     const std::string& section, const std::string& key, const std::string& value) {
    if (after.size() == before.size()) {
        size_t differing = 0;
        for (size_t i = 0; i < before.size(); ++i) {
            if (before[i] == after[i]) continue;
            const std::string name = KeyNameOf(before[i]);
            if (before[i].find('=') == std::string::npos || Lower(name) != Lower(key) ||
                after[i] != name + "=" + value)
                return false;
            ++differing;
        }
        return differing <= 1;  // none when the key held this text already
    }
    const std::string newLine = key + "=" + value;
    if (after.size() == before.size() + 1) {
        for (size_t i = 0; i < after.size(); ++i) {
            if (i < before.size() && before[i] == after[i]) continue;
            // The first difference must be the inserted line, and the rest must follow it.
            return after[i] == newLine &&
                   std::equal(before.begin() + static_cast<std::ptrdiff_t>(i), before.end(),
                              after.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        return false;
    }
    if (after.size() < before.size() || !std::equal(before.begin(), before.end(), after.begin()))
        return false;
    std::vector<std::string> tail(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
    std::vector<std::string> expected{"[" + section + "]", newLine};
    if (!before.empty() && !StripBlanks(before.back()).empty()) expected.insert(expected.begin(), "");
    return tail == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string fields[3];
    size_t at = 0;
    for (std::string& field : fields) {
        const size_t end = std::min(input.find('\n', at), input.size());
        field = input.substr(at, end - at);
        at = std::min(end + 1, input.size());
    }
    const std::string section = WritableSection(fields[0]);
    const std::string key = WritableKey(fields[1]);
    const std::string value = WritableValue(fields[2]);
    const std::string original = input.substr(at);

    const std::string& path = FilePath();
    WriteFile(path, original);
    IniFile ini(path);

    // A default that no value can equal: values never hold a line end.
    const std::string missing = "\n";
    std::vector<std::string> sections{section}, keys{key};
    Candidates(Lines(original), sections, keys);
    std::map<std::pair<std::string, std::string>, std::string> before;
    for (const std::string& s : sections)
        for (const std::string& k : keys) before[{s, k}] = ini.ReadString(s, k, missing);

    try {
        ini.WriteString(section, key, value);
    } catch (const AppError& error) {
        if (error.Kind() != "EIniFileException" || error.Message() != "Unable to write to " + path)
            Fail("a write raised", error.Kind() + ": " + error.Message());
        if (ReadFile(path) != original) Fail("a refused write changed the file");
        return 0;
    }

    const std::string written = ReadFile(path);
    const std::string readBack = ini.ReadString(section, key, missing);
    if (readBack != value.substr(0, IniFile::kMaxValueLength)) Fail("the key reads back as", readBack);
    for (const auto& [pair, old] : before) {
        const bool same = Lower(pair.first) == Lower(section) && Lower(pair.second) == Lower(key);
        if (!same && ini.ReadString(pair.first, pair.second, missing) != old)
            Fail("another key changed:", pair.first + "/" + pair.second);
    }
    if (written.size() < 2 || written.compare(written.size() - 2, 2, "\r\n") != 0)
        Fail("the written file does not end in CRLF");
    for (size_t i = written.find('\n'); i != std::string::npos; i = written.find('\n', i + 1))
        if (i == 0 || written[i - 1] != '\r') Fail("a written line does not end in CRLF");

    // The key keeps the spelling it has in the file; its value is the one written.
    if (!KeepsOtherLines(Lines(original), Lines(written), section, key, value))
        Fail("other lines changed");
    if (StartsWithBom(written) != StartsWithBom(original))
        Fail("the byte-order mark was not kept as it was");

    ini.WriteString(section, key, value);
    if (ReadFile(path) != written) Fail("writing the same value again changed the file");
    return 0;
}
