/*
 * Runs the release executable as a child process with empty standard input, waits for it to end,
 * and returns its exit code with the text it wrote to standard output and error.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "release/test_support.h"
#include "tests/support.h"

namespace release_test {

// Output goes to files rather than pipes: nothing to drain while waiting.
Result program(const std::vector<std::string>& arguments) {
    testing_support::TempDir dir;
    const std::string outPath = (dir / "out").string();
    const std::string errPath = (dir / "err").string();
    std::vector<std::string> all = {MIRASK_RELEASE_EXE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers borrow the strings' own buffers, so the vector must stay unchanged until
    // execv.
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);

    Result run;
    pid_t child = fork();
    if (child == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        // _exit skips the exit handlers and stdio buffers copied from the parent; 126 means the
        // redirection failed, 127 that execv did.
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return run;
    // A child killed by signal 11 gives 139, as in a shell.
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = testing_support::readWholeFile(outPath);
    run.err = testing_support::readWholeFile(errPath);
    return run;
}

}  // namespace release_test
