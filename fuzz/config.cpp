// The url= rule of launcher.cfg on any text and fallback, against the rule written out here a
// second way: lines taken from the end, so the first url= line met is the one that wins.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "launcher/config.h"

namespace {

std::string withSlash(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

std::string expectedBaseUrl(const std::string& text, const std::string& fallback) {
    std::size_t end = text.size();
    for (;;) {
        const std::size_t lf = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
        const std::size_t begin = lf == std::string::npos ? 0 : lf + 1;
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 4, "url=") == 0) return withSlash(line.substr(4));
        if (lf == std::string::npos) return withSlash(fallback);
        end = lf;
    }
}

}  // namespace

// The input is the fallback, one NUL byte and the text; without a NUL the whole input is the text
// and the fallback is the built-in default.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string fallback = nul == std::string::npos ? defaultBaseUrl : input.substr(0, nul);
    const std::string text = nul == std::string::npos ? input : input.substr(nul + 1);

    const std::string url = baseUrlFromConfig(text, fallback);
    fuzz::check(!url.empty(), [&] { return "an empty base URL"; });
    fuzz::check(url.back() == '/',
                [&] { return "a base URL not ending in /: " + fuzz::show(url); });
    const std::string expected = expectedBaseUrl(text, fallback);
    fuzz::check(url == expected, [&] {
        return "base URL " + fuzz::show(url) + ", expected " + fuzz::show(expected);
    });
    return 0;
}
