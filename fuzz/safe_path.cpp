// update::safePath on any byte string, against a rule written out here a second way: a scan that
// keeps the state of the current component instead of splitting the path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/check.h"
#include "update/manifest.h"

namespace {

bool allowed(unsigned char c) {
    static const std::string extra = " -._";
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           extra.find(static_cast<char>(c)) != std::string::npos;
}

// A component must end in a byte other than '.' and ' ', which also rules out "", "." and "..".
bool expectedSafe(const std::string& path) {
    if (path.size() < 1 || path.size() > 200) return false;
    bool componentOk = false;  // the current component so far ends in an acceptable byte
    for (unsigned char c : path) {
        if (c == '/') {
            if (!componentOk) return false;
            componentOk = false;
        } else if (!allowed(c)) {
            return false;
        } else {
            componentOk = c != '.' && c != ' ';
        }
    }
    return componentOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const bool safe = update::safePath(path);
    const bool expected = expectedSafe(path);
    if (safe && !expected)
        fuzz::fail("safePath accepts a path the rule refuses: " + fuzz::show(path));
    if (!safe && expected)
        fuzz::fail("safePath refuses a path the rule accepts: " + fuzz::show(path));
    if (safe) {
        // Whatever the rule says, an accepted path must stay below any folder it is put under.
        const std::filesystem::path base = "/base";
        const auto normal = (base / path).lexically_normal();
        const auto relative = normal.lexically_relative(base);
        fuzz::check(!relative.empty() && *relative.begin() != "..",
                    [&] { return "an accepted path leaves its folder: " + fuzz::show(path); });
        fuzz::check(normal == base / path,
                    [&] { return "an accepted path is not in normal form: " + fuzz::show(path); });
    }
    return 0;
}
