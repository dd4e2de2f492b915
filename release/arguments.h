// Splitting a command's arguments into operands, options with a value ("--keep 3" or
// "--keep=3") and flags, and the usage-error texts every command shares.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "release/tool.h"

namespace release {

struct CommandInfo {
    const char* name;
    const char* usage;    // after "mirask-release NAME "
    const char* summary;  // one line
    const char* details;  // the rest of --help, lines ending in LF
    std::set<std::string> flags;
    std::set<std::string> valued;
    std::size_t minOperands = 0;
    std::size_t maxOperands = 0;
};

struct CommandLine {
    std::vector<std::string> operands;
    std::map<std::string, std::string> values;            // the last value of each option
    std::map<std::string, std::vector<std::string>> all;  // every value, in order
    std::set<std::string> flags;

    bool has(const std::string& flag) const { return flags.contains(flag); }
};

// False with a one-line `error` for an unknown option, a missing value or a wrong number of
// operands. "--" ends the options.
bool parseArguments(const Arguments& arguments, const CommandInfo& info, CommandLine& line,
                    std::string& error);

// Parses `arguments` for `info` and handles --help. Returns -1 when the command should run,
// else the exit code to return (0 after help, exitUsage after a usage error, both printed).
int prepare(const Arguments& arguments, const CommandInfo& info, CommandLine& line,
            Console& console);

// Prints "mirask-release NAME: TEXT" and the usage line on `err`; returns exitUsage.
int usageError(const CommandInfo& info, const std::string& text, Console& console);

// A whole number of at most 9 digits (0 to 999999999), as manifests allow for versions.
bool parseNumber(const std::string& text, std::uint32_t& value);

}  // namespace release
