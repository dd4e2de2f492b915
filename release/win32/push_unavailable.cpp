// The Windows build has no S3 client: Debian's MinGW has no libcurl to build one on.
#include "release/push.h"

namespace release {

int pushStore(const PushRequest&, Console& console) {
    console.err << "push is not available in the Windows build: run mirask-release push on "
                   "Linux, or upload the store with any S3 client, files/ first and manifest.txt "
                   "last\n";
    return exitFailed;
}

}  // namespace release
