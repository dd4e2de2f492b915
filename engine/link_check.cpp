// A program of the core that calls into the engine: it links only with the engine's target.
#include "engine/fast_update.h"

int main() {
    const RunOptions options = fastRunOptions(std::chrono::milliseconds(0), nullptr);
    return options.check ? 1 : 0;
}
