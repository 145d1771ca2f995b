#pragma once
// The sources that the server can serve from, by the name given with --source. A new source
// is one row in the table of sources.cpp: its name, a line for the usage text, the options it
// takes and a function that makes it.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/source.h"

namespace server {

// The command-line options of the chosen source, by name without the leading dashes ("sim",
// "altitude"), with the text given after each.
struct SourceSettings {
    std::map<std::string, std::string> options;
    // --hold, for every source.
    std::chrono::milliseconds hold = kDefaultHold;

    // The option's text, or fallback when it was not given.
    std::string Get(const std::string& name, const std::string& fallback = "") const;
    bool Has(const std::string& name) const { return options.count(name) != 0; }
};

// An option of a source: always "--name ARGUMENT".
struct SourceOption {
    std::string name;      // without the dashes
    std::string argument;  // the argument's name in the usage text, "HOST:PORT"
    std::string help;
};

struct SourceEntry {
    std::string name;
    std::string summary;
    std::vector<SourceOption> options;
    // Makes the source from its settings; throws std::runtime_error with a message for the
    // user when a setting cannot be used.
    std::unique_ptr<Source> (*make)(const SourceSettings& settings);
};

// Every source, the default ("demo") first.
const std::vector<SourceEntry>& SourceTable();
// The entry of that name, or nullptr.
const SourceEntry* FindSource(const std::string& name);

}  // namespace server
