// The commands of mirask-release. Each takes the arguments after its own name and writes to the
// console it is given, so the program and the tests run the same code; each returns the exit
// code. Failures are reported as lines on `err`, never thrown. Commands use the process-wide
// install folder of the launcher core (sync) and are run one at a time.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace release {

struct Console {
    std::ostream& out;
    std::ostream& err;
    bool progress = false;  // a terminal: show progress lines on `out`
};

using Arguments = std::vector<std::string>;

inline constexpr int exitOk = 0;
inline constexpr int exitFailed = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitCheckFailed = 3;  // sync: the update check failed

// The whole program: `arguments` are those after the program's name.
int runTool(const Arguments& arguments, Console& console);

int publishCommand(const Arguments& arguments, Console& console);
int verifyCommand(const Arguments& arguments, Console& console);
int diffCommand(const Arguments& arguments, Console& console);
int pruneCommand(const Arguments& arguments, Console& console);
int serveCommand(const Arguments& arguments, Console& console);
int pushCommand(const Arguments& arguments, Console& console);
int syncCommand(const Arguments& arguments, Console& console);
int lintCommand(const Arguments& arguments, Console& console);
int keygenCommand(const Arguments& arguments, Console& console);
int signCommand(const Arguments& arguments, Console& console);
int trustCommand(const Arguments& arguments, Console& console);

}  // namespace release
