// The publisher's tool's view of its process: its arguments, its environment, its standard
// output and the terminal it may ask on. One definition per platform (posix/console.cpp,
// win32/console.cpp).
#pragma once

#include <string>
#include <vector>

namespace release {

// The arguments after the program's name, as UTF-8.
std::vector<std::string> commandArguments(int argc, char** argv);

// This process's number, to make names no other process uses at the same time.
unsigned long processId();

// True when standard output is a terminal (progress lines are drawn only there).
bool stdoutIsTerminal();

// The environment variable `name` as UTF-8; false when it is not set.
bool environmentValue(const char* name, std::string& value);
// The same, empty when it is not set.
inline std::string environmentText(const char* name) {
    std::string value;
    environmentValue(name, value);
    return value;
}

// True when standard input is a terminal (a console on Windows).
bool stdinIsTerminal();

// Writes `prompt` to standard error and reads one line from the terminal on standard input
// without showing what is typed; the terminal's mode is put back whatever happens, Ctrl-C
// included. False at the end of the input, on a read error or for a line of 1024 bytes or more.
// The caller wipes `line`; no copy of it is left behind here.
bool readHiddenLine(const std::string& prompt, std::string& line);

}  // namespace release
