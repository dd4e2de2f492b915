#include <sys/prctl.h>
#include <sys/resource.h>

#include "release/no_core_dump.h"

namespace release {

void disableCoreDumps() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // A core_pattern that pipes to a program ignores the limit; a process that is not dumpable
    // is left out.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace release
