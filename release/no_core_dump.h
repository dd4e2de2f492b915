// Keeps the secrets a command holds (S3 credentials, a private key, a passphrase) out of crash
// dumps. One definition per platform (posix/no_core_dump.cpp, win32/no_core_dump.cpp); main()
// calls it before such a command runs.
#pragma once

namespace release {

// Linux: from here on the process writes no core file (RLIMIT_CORE 0, soft and hard) and is
// not dumpable, which also holds when core_pattern hands cores to a program, and keeps other
// processes of the same user from attaching to it or reading its memory. Windows: faults are no
// longer handed to Windows Error Reporting (SetErrorMode), so it writes no dump of a crash.
// Nothing is reported: a call that fails leaves the process as it was.
void disableCoreDumps();

}  // namespace release
