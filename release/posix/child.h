// Tests only: the built mirask-release running beside the test, its standard output read line
// by line through a pipe; killed and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace release_test {

class Child {
  public:
    explicit Child(const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid > 0; }
    // The next line of standard output without its LF; empty at the end of the output.
    std::string readLine();
    // True once the process has ended (it is then reaped).
    bool exited();
    // SIGKILL, then reaps the process.
    void kill();
    // Sends `number` (SIGINT, SIGTERM) and leaves the process to end by itself.
    void signal(int number);
    // Waits for the exit; the exit code, or 128 + the signal.
    int wait();

  private:
    pid_t pid = -1;
    int out = -1;
    std::string buffered;
};

}  // namespace release_test
