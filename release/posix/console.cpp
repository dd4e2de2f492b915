#include "release/console.h"

#include <unistd.h>

namespace release {

std::vector<std::string> commandArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace release
