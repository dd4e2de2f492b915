// The S3 answers' XML reader (release::s3::xmlValue) on any bytes: a server's answer must never
// end the tool. Checked three ways: walking a document with `from` always moves on and stays in
// it; a value whose raw text is UTF-8 of characters XML allows decodes to such UTF-8 again, so a
// reference never yields NUL, a surrogate or a truncated byte; and every character written as a
// reference, in any of its spellings, reads back as itself, with UTF-8 made here by iconv.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "release/s3/s3_client.h"

namespace {

// XML 1.0's Char production.
bool xmlCharacter(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Converts `in` between two encodings; false when it is not valid in `from`.
bool convert(const char* to, const char* from, const std::string& in, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) fuzz::fail("iconv cannot convert");
    std::string input = in;
    out.assign(input.size() * 4 + 4, '\0');
    char* inPointer = input.data();
    char* outPointer = out.data();
    std::size_t inLeft = input.size(), outLeft = out.size();
    const bool ok =
        iconv(cd, &inPointer, &inLeft, &outPointer, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return ok;
}

// True when `text` is UTF-8 of characters XML allows.
bool xmlText(const std::string& text) {
    std::string wide;
    if (!convert("UTF-32LE", "UTF-8", text, wide)) return false;
    for (std::size_t i = 0; i + 4 <= wide.size(); i += 4) {
        const std::uint32_t c =
            static_cast<unsigned char>(wide[i]) | static_cast<unsigned char>(wide[i + 1]) << 8 |
            static_cast<unsigned char>(wide[i + 2]) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(wide[i + 3])) << 24;
        if (!xmlCharacter(c)) return false;
    }
    return true;
}

std::string utf8Of(const std::vector<std::uint32_t>& characters) {
    std::string wide, text;
    for (std::uint32_t c : characters) {
        for (int shift = 0; shift < 32; shift += 8) wide += static_cast<char>(c >> shift);
    }
    if (!convert("UTF-8", "UTF-32LE", wide, text)) fuzz::fail("iconv refused a character");
    return text;
}

// `c` written as a reference in the spelling `style` picks, or as itself where XML allows.
std::string spelled(std::uint32_t c, unsigned style) {
    static const char lower[] = "0123456789abcdef", upper[] = "0123456789ABCDEF";
    const char* digits = style & 1 ? upper : lower;
    std::string hex, decimal;
    for (std::uint32_t v = c; v > 0 || hex.empty(); v /= 16) {
        hex.insert(hex.begin(), digits[v % 16]);
    }
    for (std::uint32_t v = c; v > 0 || decimal.empty(); v /= 10) {
        decimal.insert(decimal.begin(), static_cast<char>('0' + v % 10));
    }
    const std::string zeros((style >> 2) & 3, '0');
    switch ((style >> 4) % 3) {
        case 0:
            return "&#x" + zeros + hex + ";";
        case 1:
            return "&#" + zeros + decimal + ";";
        default:
            if (c == '&') return "&amp;";
            if (c == '<') return "&lt;";
            return utf8Of({c});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string document(reinterpret_cast<const char*>(data), size);

    for (const char* name : {"Contents", "Key", "Code"}) {
        const std::string tag = name;
        std::size_t at = 0;
        for (;;) {
            const std::size_t before = at;
            const std::string value = release::s3::xmlValue(document, tag, &at);
            if (at == before) break;
            fuzz::check(at > before && at <= document.size(), [&] {
                return "`from` went from " + std::to_string(before) + " to " + std::to_string(at) +
                       " in " + fuzz::show(document);
            });
            // The raw text, found here the plain way.
            const std::size_t open = document.find("<" + tag + ">", before);
            const std::size_t begin = open + tag.size() + 2;
            const std::string raw =
                document.substr(begin, document.find("</" + tag + ">", begin) - begin);
            fuzz::check(!xmlText(raw) || xmlText(value), [&] {
                return "the XML text " + fuzz::show(raw) + " reads as " + fuzz::show(value);
            });
        }
    }

    // Characters from three bytes each, with a fourth choosing the spelling.
    std::vector<std::uint32_t> characters;
    std::string written;
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        const std::uint32_t c =
            (static_cast<std::uint32_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2]) % 0x110000;
        if (!xmlCharacter(c)) continue;
        characters.push_back(c);
        written += spelled(c, data[i + 3]);
    }
    const std::string value =
        release::s3::xmlValue("<Message>" + written + "</Message>", "Message");
    const std::string expected = utf8Of(characters);
    fuzz::check(value == expected, [&] {
        return fuzz::show(written) + " reads as " + fuzz::show(value) + ", not " +
               fuzz::show(expected);
    });
    return 0;
}
