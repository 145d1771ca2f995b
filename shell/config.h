#pragma once
// The configuration file "VELQOAlti.INI" and the values read from it.
#include <cstdint>
#include <string>

// One INI file, accessed one key at a time like the Windows profile functions.
class IniFile {
public:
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

extern bool NetworkMode;
extern std::string ServerAddress;
extern std::string ServerPort;
extern int32_t WindowX;
extern int32_t WindowY;
extern int32_t WindowWidth;
extern int32_t WindowHeight;
extern bool BorderActive;
extern IniFile* ConfigFile;

void LoadConfiguration();
void ReadWindowGeometry();
// Reads a key of ConfigFile, trims it and converts it to an integer.
int32_t ReadConfigInteger(const char* section, const char* key, const char* defaultValue);
void WriteConfigInteger(const char* section, const char* key, int32_t value);
