/*
 * Runs the built tool as a child process with its standard output on a pipe. `pid` is positive
 * only until the child is reaped; kill() and signal() check it, so no signal goes to a process
 * number that may have been reused.
 */
#include "release/posix/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace release_test {

Child::Child(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {MIRASK_RELEASE_EXE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int pipeEnds[2];
    // Both ends close at execv; the copy that dup2 puts on descriptor 1 lacks the flag and stays
    // open.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
        dup2(pipeEnds[1], 1);
        execv(argv[0], argv.data());
        // Unlike exit(), this does not flush the test's own buffered output a second time.
        _exit(127);
    }
    // While this end stayed open here, read would never report the end of the output.
    close(pipeEnds[1]);
    out = pipeEnds[0];
}

Child::~Child() {
    kill();
    if (out >= 0) close(out);
}

std::string Child::readLine() {
    for (;;) {
        if (auto end = buffered.find('\n'); end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        char chunk[4096];
        ssize_t n = out < 0 ? 0 : read(out, chunk, sizeof(chunk));
        if (n <= 0) {
            std::string rest;
            rest.swap(buffered);
            return rest;
        }
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

bool Child::exited() {
    if (pid <= 0) return true;
    int status = 0;
    // The exit status is dropped, so a later wait() returns -1.
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    return true;
}

void Child::kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    wait();
}

void Child::signal(int number) {
    if (pid > 0) ::kill(pid, number);
}

int Child::wait() {
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace release_test
