#include <windows.h>

#include "release/no_core_dump.h"

namespace release {

void disableCoreDumps() {
    // Without SEM_NOGPFAULTERRORBOX an unhandled fault goes to Windows Error Reporting, which
    // writes a dump where an administrator set up LocalDumps. Another process may still dump
    // this one (a debugger, procdump), as anywhere.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace release
