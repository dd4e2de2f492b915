/*
 * Answers questions about the process and its terminals, and reads a line without echo.
 * readHiddenLine saves the terminal mode, installs signal handlers and turns echo off, then undoes
 * this in reverse. The saved mode and the handlers belong to the whole process, so two calls must
 * not overlap.
 */
#include "release/console.h"

#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace release {

std::vector<std::string> commandArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

unsigned long processId() { return static_cast<unsigned long>(getpid()); }

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool environmentValue(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (!text) return false;
    value = text;
    return true;
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) == 1; }

namespace {

// The terminal's mode before the prompt, for the signal handler too.
termios before;

// Also called from the signal handler, so it keeps to write(), which is allowed there, unlike
// streams.
void writeAll(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t done = write(STDERR_FILENO, text, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        text += done;
        size -= static_cast<std::size_t>(done);
    }
}

// A signal that ends the process while echo is off would leave the shell blind: the mode is put
// back first, then the signal does what it would have done.
void restoreAndRaise(int number) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    writeAll("\n", 1);
    // The signal is blocked while its handler runs, so the raised one takes effect on return.
    signal(number, SIG_DFL);
    raise(number);
}

const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

bool readHiddenLine(const std::string& prompt, std::string& line) {
    line.clear();
    if (tcgetattr(STDIN_FILENO, &before) != 0) return false;
    struct sigaction handler = {}, previous[std::size(endingSignals)];
    handler.sa_handler = restoreAndRaise;
    sigemptyset(&handler.sa_mask);
    // Installed after the mode is saved, which the handler needs, and before echo goes off.
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        sigaction(endingSignals[i], &handler, &previous[i]);
    }
    termios quiet = before;
    // ECHONL would show the line end even without ECHO; ICANON leaves backspace to the terminal.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    bool reading = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    writeAll(prompt.data(), prompt.size());
    char buffer[1024];
    std::size_t size = 0;
    bool ended = false;
    while (reading && !ended) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            reading = false;
        } else if (c == '\n') {
            ended = true;
        } else if (size + 1 < sizeof(buffer)) {
            buffer[size++] = c;
        } else {
            reading = false;  // too long: the rest of the line stays unread
        }
    }
    // TCSAFLUSH also discards the unread rest of an overlong line, so no later read takes it as
    // input.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
        sigaction(endingSignals[i], &previous[i], nullptr);
    }
    writeAll("\n", 1);
    if (ended) line.assign(buffer, size);
    // A plain memset of an array not read again could be optimised away.
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return ended;
}

}  // namespace release
