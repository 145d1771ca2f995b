#pragma once
// The sources that the server can serve from, by the name given with --source. A new source
// is one row in the table of sources.cpp: its name, a line for the usage text, the options it
// takes and a function that makes it.
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/source.h"

namespace server {

// A command-line option whose value cannot be used, or an option that is not one: the message
// names it and says what it wants. The parser and the sources' makers throw it, so that every
// mistake on the command line reaches the user the same way.
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // Makes the source from its settings; throws OptionError when a setting cannot be used.
    std::unique_ptr<Source> (*make)(const SourceSettings& settings);
};

// Every source, the default ("demo") first.
const std::vector<SourceEntry>& SourceTable();
// The entry of that name, or nullptr.
const SourceEntry* FindSource(const std::string& name);

}  // namespace server
