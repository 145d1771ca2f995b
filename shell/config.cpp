#include "shell/config.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_error.h"
#include "common/text.h"
#include "platform/file.h"
#include "render/lighting.h"

bool NetworkMode = false;
std::string ServerAddress;
std::string ServerPort;
int32_t WindowX = 0;
int32_t WindowY = 0;
int32_t WindowWidth = 400;
int32_t WindowHeight = 400;
bool BorderActive = true;
int32_t FramesPerSecond = 0;
bool VerticalSync = false;
bool NoDataFlag = true;
IniFile* ConfigFile = nullptr;

namespace {

// A UTF-8 byte-order mark, which many Windows editors put at the start of a file they save.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The file as it is on disk: its lines without their line ends.
struct IniContents {
    bool unreadable = false;  // something stands at the path that cannot be read
    bool bom = false;         // the file starts with a UTF-8 byte-order mark (not in `lines`)
    std::vector<std::string> lines;
};

IniContents ReadLines(const std::string& path) {
    IniContents ini;
    std::string contents;
    const plat::ReadOutcome outcome = plat::ReadFileContents(path, contents);
    if (outcome != plat::ReadOutcome::kRead) {
        ini.unreadable = outcome == plat::ReadOutcome::kUnreadable;
        return ini;
    }
    size_t start = 0;
    if (std::string_view(contents).substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        ini.bom = true;
        start = kUtf8Bom.size();
    }
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        size_t stop = end;
        if (stop > start && contents[stop - 1] == '\r') --stop;
        ini.lines.emplace_back(contents, start, stop - start);
        start = end + 1;
    }
    return ini;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The section name of a "[name]" line; none for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
    line = TrimBlanks(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    // The name runs to the last ']'; a line without one is no section header.
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    return TrimBlanks(line.substr(1, close - 1));
}

// Key and raw value of a "key=value" line; none for comments and lines without '='.
std::optional<std::pair<std::string_view, std::string_view>> EntryOf(std::string_view line) {
    if (SectionOf(line)) return std::nullopt;
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') return std::nullopt;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return std::make_pair(TrimBlanks(line.substr(0, equals)), TrimBlanks(line.substr(equals + 1)));
}

// Where a key lives in the lines: the first section of that name and the first entry of that
// key inside it.
struct Location {
    std::optional<size_t> sectionLine;  // the "[name]" line
    size_t sectionEnd = 0;              // one past the last line of the section
    std::optional<size_t> keyLine;
};

Location Find(const std::vector<std::string>& lines, const std::string& section,
              const std::string& key) {
    Location where;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto name = SectionOf(lines[i]);
        if (!where.sectionLine) {
            if (name && SameName(*name, section)) where.sectionLine = i;
            continue;
        }
        if (name) {
            where.sectionEnd = i;
            return where;
        }
        if (!where.keyLine) {
            const auto entry = EntryOf(lines[i]);
            if (entry && SameName(entry->first, key)) where.keyLine = i;
        }
    }
    where.sectionEnd = lines.size();
    return where;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    // A file that cannot be read has no keys: every read gives its default.
    const std::vector<std::string> lines = ReadLines(path_).lines;
    const Location where = Find(lines, section, key);
    std::string value = defaultValue;
    if (where.keyLine) {
        std::string_view text = EntryOf(lines[*where.keyLine])->second;
        if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
            text.back() == text.front()) {
            text = text.substr(1, text.size() - 2);
        }
        value = std::string(text);
    }
    if (value.size() > kMaxValueLength) value.resize(kMaxValueLength);
    return value;
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
    IniContents ini = ReadLines(path_);
    // A file that exists but cannot be read is never replaced: its keys are unknown, and a
    // write would keep none of them.
    if (ini.unreadable) throw AppError("EIniFileException", "Unable to write to " + path_);
    std::vector<std::string>& lines = ini.lines;
    const Location where = Find(lines, section, key);
    if (where.keyLine) {
        // The key keeps the spelling it has in the file.
        const std::string name(EntryOf(lines[*where.keyLine])->first);
        lines[*where.keyLine] = name + "=" + value;
    } else if (where.sectionLine) {
        size_t insertAt = where.sectionEnd;
        while (insertAt > *where.sectionLine + 1 && TrimBlanks(lines[insertAt - 1]).empty()) {
            --insertAt;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), key + "=" + value);
    } else {
        if (!lines.empty() && !TrimBlanks(lines.back()).empty()) lines.emplace_back();
        lines.push_back("[" + section + "]");
        lines.push_back(key + "=" + value);
    }
    std::string contents(ini.bom ? kUtf8Bom : std::string_view());
    for (const std::string& line : lines) {
        contents += line;
        contents += "\r\n";
    }
    if (!plat::ReplaceFileContents(path_, contents)) {
        throw AppError("EIniFileException", "Unable to write to " + path_);
    }
}

namespace {

// What a whole number of a key must be beyond a 32-bit integer, for the line on stderr.
struct IntegerRange {
    int32_t lowest;
    int32_t highest;
    const char* meaning;  // " of frames a second (0 or more)", or empty
};

IntegerRange RangeOf(const char* key) {
    if (std::strcmp(key, "FPS") == 0) return {0, INT32_MAX, " of frames a second (0 or more)"};
    if (std::strcmp(key, "NIGHT") == 0)
        return {kLowestNightLevel, kHighestNightLevel, " of per cent (5 to 100)"};
    return {INT32_MIN, INT32_MAX, ""};
}

// The conversion of a whole number of the file. A text that is none raises the conversion error
// (its box names only the text); a line on stderr beside it names the file, section and key.
int32_t ConfigInteger(const char* section, const char* key, const std::string& text) {
    const IntegerRange range = RangeOf(key);
    try {
        const int32_t value = StrToInt(text);
        if (value >= range.lowest && value <= range.highest) return value;
        // A negative rate or a level beyond its range means nothing: it is reported like any
        // other number that will not do.
        RaiseConvertError("'" + text + "' is not a valid integer value");
    } catch (const AppError&) {
        std::fprintf(stderr, "TavroAltimeter: %s, section [%s], key %s: '%s' is not a whole number%s\n",
                     ConfigFile->Path().c_str(), section, key, text.c_str(), range.meaning);
        std::fflush(stderr);
        throw;
    }
}

}  // namespace

int32_t ReadConfigInteger(const char* section, const char* key, const char* defaultValue) {
    return ConfigInteger(section, key, Trim(ConfigFile->ReadString(section, key, defaultValue)));
}

void WriteConfigInteger(const char* section, const char* key, int32_t value) {
    ConfigFile->WriteString(section, key, IntToStr(value));
}

void ReadWindowGeometry() {
    WindowX = ReadConfigInteger("WINDOW", "X", kDefaultWindowPosition);
    WindowY = ReadConfigInteger("WINDOW", "Y", kDefaultWindowPosition);
    WindowWidth = ReadConfigInteger("WINSIZE", "WIDTH", kDefaultWindowSize);
    WindowHeight = ReadConfigInteger("WINSIZE", "HEIGHT", kDefaultWindowSize);
}

void ReadDisplaySettings() {
    // Both are optional: a file without them keeps the loop that draws without pause.
    const std::string fps = Trim(ConfigFile->ReadString("DISPLAY", "FPS", ""));
    FramesPerSecond = fps.empty() ? 0 : ConfigInteger("DISPLAY", "FPS", fps);
    VerticalSync = Trim(ConfigFile->ReadString("DISPLAY", "VSYNC", "")) == "Y";
    NoDataFlag = Trim(ConfigFile->ReadString("DISPLAY", "NODATAFLAG", "")) != "N";
    LightingEnabled = Trim(ConfigFile->ReadString("DISPLAY", "LIGHTS", "")) != "N";
    NightLevelPercent = ReadNightLevel();
    NightTintColour = Trim(ConfigFile->ReadString("DISPLAY", "NIGHTTINT", "")) == "RED"
                          ? NightTint::Red
                          : NightTint::White;
    const std::string mode = Trim(ConfigFile->ReadString("DISPLAY", "LIGHTMODE", ""));
    CurrentLightingMode = mode == "NIGHT" ? LightingMode::ForcedNight
                          : mode == "DAY" ? LightingMode::ForcedDay
                                          : LightingMode::FollowSimulator;
}

int32_t ReadNightLevel() {
    const std::string night = Trim(ConfigFile->ReadString("DISPLAY", "NIGHT", ""));
    return night.empty() ? kDefaultNightLevel : ConfigInteger("DISPLAY", "NIGHT", night);
}

void LoadConfiguration() {
    ServerAddress.clear();
    ServerPort.clear();
    NetworkMode = false;

    // One object for the whole run; the path is fixed here, nothing is opened yet.
    static std::unique_ptr<IniFile> file;
    file = std::make_unique<IniFile>(plat::CurrentDirectory() + plat::PathSeparator() +
                                     kConfigFileName);
    ConfigFile = file.get();

    if (Trim(ConfigFile->ReadString("LAN", "USELAN", "")) == "Y") NetworkMode = true;
    const std::string server = Trim(ConfigFile->ReadString("LAN", "VELQOSERVER", ""));
    if (server.empty()) {
        NetworkMode = false;
    } else {
        ServerAddress = server;
    }
    const std::string port = Trim(ConfigFile->ReadString("LAN", "VELQOPORT", ""));
    if (port.empty()) {
        NetworkMode = false;
    } else {
        ServerPort = port;
    }
    ReadWindowGeometry();
    BorderActive = Trim(ConfigFile->ReadString("WINBORDER", "ACTIVE", "Y")) == "Y";
    ReadDisplaySettings();
}
