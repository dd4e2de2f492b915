// mirask-release: the publisher's command-line tool. Everything happens in the library; this
// only connects it to the process's arguments and standard streams.
#include <iostream>

#include "release/console.h"
#include "release/tool.h"

int main(int argc, char** argv) {
    release::Console console{std::cout, std::cerr, release::stdoutIsTerminal()};
    const int code = release::runTool(release::commandArguments(argc, argv), console);
    std::cout.flush();
    return code;
}
