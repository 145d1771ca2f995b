#pragma once
// The configuration file "VELQOAlti.INI" and the values read from it.
#include <cstdint>
#include <string>

// One INI file, accessed one key at a time like the Windows profile functions: every read parses
// the file as it is on disk now, every write changes one key and puts the whole file back at once
// (plat::ReplaceFileContents: on Linux through a temporary file and a rename, on Windows in place,
// so that other processes may hold the file open), so the file on disk is always the current
// state.
//
// The format, as the profile functions read it:
// - Lines end in LF or CRLF; written files use CRLF throughout.
// - "[name]" starts a section; the name runs to the last ']' on the line, blanks around it are
//   ignored. A line that starts with '[' but has no ']' is an ordinary line.
// - "key=value": blanks around the key and around the value are ignored; one pair of matching
//   quotes (' or ") around the whole value is removed on reading.
// - Lines starting with ';' are comments. Other lines without '=' are kept but hold no key.
// - Section and key names compare without regard to ASCII case.
// - When a section or a key appears twice, the first one counts, for reading and writing.
// - A write keeps every other line as it is: a new key goes after the last non-empty line of its
//   section, a new section to the end of the file; the first write creates the file.
class IniFile {
public:
    static constexpr size_t kMaxValueLength = 2047;

    explicit IniFile(std::string path);
    // The key's text, at most 2,047 characters; the default only when the file, the section or
    // the key is missing.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // Creates the file on first write; raises "Unable to write to <path>" on failure.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The name of the configuration file in the current directory at start-up.
inline constexpr const char* kConfigFileName = "VELQOAlti.INI";
// The defaults of the window's place, [WINDOW] X and Y, and size, [WINSIZE] WIDTH and HEIGHT,
// wherever they are read.
inline constexpr const char* kDefaultWindowPosition = "0";
inline constexpr const char* kDefaultWindowSize = "400";

extern bool NetworkMode;
extern std::string ServerAddress;
extern std::string ServerPort;
extern int32_t WindowX;
extern int32_t WindowY;
extern int32_t WindowWidth;
extern int32_t WindowHeight;
extern bool BorderActive;
// [DISPLAY] FPS: the most frames per second, 0 for a loop that draws without pause.
extern int32_t FramesPerSecond;
// [DISPLAY] VSYNC: each new rendering context asks for a swap interval of 1.
extern bool VerticalSync;
// [DISPLAY] NODATAFLAG: "N" keeps the no-data flag off; without the key (or any other text) it
// is on.
extern bool NoDataFlag;
extern IniFile* ConfigFile;

// Makes ConfigFile for the file in the current directory and reads every value above from it.
void LoadConfiguration();
// X, Y, WIDTH and HEIGHT into WindowX, WindowY, WindowWidth and WindowHeight, in that order; a
// malformed number stops the sequence with the conversion error.
void ReadWindowGeometry();
// FPS, VSYNC and NODATAFLAG of [DISPLAY] into FramesPerSecond, VerticalSync and NoDataFlag. A missing or empty FPS is
// 0; text that is not a whole number of 0 or more raises the conversion error.
// Then the lighting (render/lighting.h): LIGHTS ("N" turns it off; without the key, or any
// other text, it is on), NIGHT (ReadNightLevel), NIGHTTINT ("RED", else the warm white) and
// LIGHTMODE, the mode the run starts in ("NIGHT" or "DAY" forced, else following the
// simulator).
void ReadDisplaySettings();
// [DISPLAY] NIGHT, the night level in per cent: kDefaultNightLevel when missing or empty; text
// that is not a whole number from kLowestNightLevel to kHighestNightLevel raises the
// conversion error.
int32_t ReadNightLevel();
// Reads a key of ConfigFile, trims it and converts it to an integer.
int32_t ReadConfigInteger(const char* section, const char* key, const char* defaultValue);
// Writes an integer as plain decimal text to a key of ConfigFile.
void WriteConfigInteger(const char* section, const char* key, int32_t value);
