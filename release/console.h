// The publisher's tool's view of its process: its arguments and its standard output. One
// definition per platform (posix/console.cpp, win32/console.cpp).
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

}  // namespace release
