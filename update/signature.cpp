/*
 * Converts signatures and trust documents between text and structs, and builds the bytes that keys
 * sign. Parsing splits the text into lines, then a Reader walks them once with a cursor while a
 * chain of && fixes the order of the fields; the first step that fails ends the chain, and the
 * result is emptied. Writing joins the fields in that same order through the line helpers. The
 * hexadecimal, count and date helpers keep no state.
 */
#include "update/signature.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "update/text.h"

namespace update {
namespace {

// -1 marks a byte that is not a digit. Upper-case A to F get it too, which keeps one spelling per
// value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The text's non-empty lines, in order.
std::vector<std::string_view> linesOf(const std::string& text) {
    std::vector<std::string_view> lines;
    forEachLine(text, [&](std::string_view line) {
        if (!line.empty()) lines.push_back(line);
        return true;
    });
    return lines;
}

// Reads "KEYWORD VALUE" at `lines[at]`, then moves on.
class Reader {
  public:
    explicit Reader(const std::string& text) : lines(linesOf(text)) {}

    // The cursor moves on even when the line differs, so a failed match cannot be retried with
    // another text.
    bool exact(std::string_view line) { return at < lines.size() && lines[at++] == line; }

    bool value(std::string_view keyword, std::string_view& value) {
        if (at >= lines.size()) return false;
        const std::string_view line = lines[at];
        // The length test comes first so that the byte after the keyword exists. "epoch" alone is
        // refused here, while "epoch " gives an empty value, which parseCount then refuses.
        if (line.size() <= keyword.size() || !line.starts_with(keyword) ||
            line[keyword.size()] != ' ') {
            return false;
        }
        value = line.substr(keyword.size() + 1);
        ++at;
        return true;
    }

    bool name(std::string_view keyword, std::string& out) {
        std::string_view text;
        if (!value(keyword, text) || !isName(text)) return false;
        out = text;
        return true;
    }

    bool number(std::string_view keyword, std::uint64_t& out) {
        std::string_view text;
        return value(keyword, text) && parseCount(text, out);
    }

    // Every line from here on that starts with `keyword`: "KEY" or "KEY SIGNATURE".
    template <typename Add>
    bool repeated(std::string_view keyword, Add add) {
        std::string_view text;
        std::size_t count = 0;
        // Only the prefix is tested here, so a line such as "releases" enters the loop and fails
        // in value() instead of ending the group. A 17th line is refused before add sees it.
        while (at < lines.size() && lines[at].starts_with(keyword)) {
            if (!value(keyword, text) || ++count > maxSigners || !add(text)) return false;
        }
        return count > 0;
    }

    bool atEnd() const { return at == lines.size(); }

  private:
    // Views without bytes of their own: the text given to the constructor must outlive the reader.
    std::vector<std::string_view> lines;
    std::size_t at = 0;
};

bool readSigned(std::string_view text, std::vector<Signed>& signers) {
    // 128 + 1 + 128 = 257; the exact length makes the index and the substr calls valid.
    if (text.size() != 257 || text[128] != ' ') return false;
    Signed one{std::string(text.substr(0, 128)), std::string(text.substr(129))};
    if (!isLowerHex(one.key, 128) || !isLowerHex(one.signature, 128)) return false;
    // A key may appear once, so the size of the list is also the number of different keys.
    for (const auto& other : signers) {
        if (other.key == one.key) return false;
    }
    signers.push_back(std::move(one));
    return true;
}

std::string line(std::string_view keyword, std::string_view value) {
    return std::string(keyword) + " " + std::string(value) + "\n";
}

std::string line(std::string_view keyword, std::uint64_t value) {
    return line(keyword, std::to_string(value));
}

std::string signedLines(std::string_view keyword, const std::vector<Signed>& signers) {
    std::string text;
    for (const auto& one : signers) text += line(keyword, one.key + " " + one.signature);
    return text;
}

}  // namespace

bool parseCount(std::string_view text, std::uint64_t& value) {
    // Eighteen digits stay below 2^64, so the loop cannot overflow. "0" passes, but "00" and "07"
    // do not. A bad byte found later leaves value partly built: "12x" leaves 12.
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

bool isName(std::string_view text) {
    if (text.empty() || text.size() > 40) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

bool isLowerHex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text) {
        if (hexValue(c) < 0) return false;
    }
    return true;
}

std::string bytesFromHex(std::string_view hex) {
    // Empty input gives an empty result too, so a caller cannot tell it from a refusal by the
    // result alone.
    if (hex.size() % 2 != 0 || !isLowerHex(hex, hex.size())) return {};
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]));
    }
    return bytes;
}

std::string hexFromBytes(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and give a negative index.
        // 0xA5 splits into 10 and 5, hence "a5".
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

bool parseSignature(const std::string& text, Signature& signature) {
    signature = Signature{};
    Reader reader(text);
    const bool valid =
        reader.exact("mirask-signature 2") && reader.name("product", signature.product) &&
        reader.name("channel", signature.channel) && reader.number("epoch", signature.epoch) &&
        reader.number("expires", signature.expires) &&
        reader.repeated("signed-by",
                        [&](std::string_view one) { return readSigned(one, signature.signers); }) &&
        reader.atEnd();
    if (!valid) signature = Signature{};
    return valid;
}

bool parseTrust(const std::string& text, Trust& trust) {
    trust = Trust{};
    Reader reader(text);
    // The threshold can be compared with the number of keys only after the release lines are read,
    // so that test stands between the two groups. With two keys, thresholds 1 and 2 pass while 0
    // and 3 fail.
    const bool valid =
        reader.exact("mirask-trust 1") && reader.name("product", trust.product) &&
        reader.name("channel", trust.channel) && reader.number("epoch", trust.epoch) &&
        reader.number("floor", trust.floor) && reader.number("threshold", trust.threshold) &&
        reader.number("expires", trust.expires) && trust.expires != 0 &&
        reader.repeated("release",
                        [&](std::string_view key) {
                            if (!isLowerHex(key, 128)) return false;
                            if (std::find(trust.releaseKeys.begin(), trust.releaseKeys.end(),
                                          key) != trust.releaseKeys.end()) {
                                return false;
                            }
                            trust.releaseKeys.emplace_back(key);
                            return true;
                        }) &&
        trust.threshold >= 1 && trust.threshold <= trust.releaseKeys.size() &&
        reader.repeated("root-signed-by",
                        [&](std::string_view one) { return readSigned(one, trust.rootSigners); }) &&
        reader.atEnd();
    if (!valid) trust = Trust{};
    return valid;
}

// The manifest digest comes from the caller, since the stored signature does not carry it; its
// line sits between epoch and expires. Changing the order or spelling of a line here changes the
// signed bytes, so signatures made before would no longer match.
std::string signedText(const Signature& signature, const std::string& manifestSha256) {
    return "mirask-signature 2\n" + line("product", signature.product) +
           line("channel", signature.channel) + line("epoch", signature.epoch) +
           line("manifest", manifestSha256) + line("expires", signature.expires);
}

std::string writeSignature(const Signature& signature) {
    return "mirask-signature 2\n" + line("product", signature.product) +
           line("channel", signature.channel) + line("epoch", signature.epoch) +
           line("expires", signature.expires) + signedLines("signed-by", signature.signers);
}

std::string signedText(const Trust& trust) {
    std::string text = "mirask-trust 1\n" + line("product", trust.product) +
                       line("channel", trust.channel) + line("epoch", trust.epoch) +
                       line("floor", trust.floor) + line("threshold", trust.threshold) +
                       line("expires", trust.expires);
    // Keys are written in list order, so reordering them changes the signed bytes as well.
    for (const auto& key : trust.releaseKeys) text += line("release", key);
    return text;
}

// The signed text is an exact prefix of the document, so both come from one function and cannot
// drift apart.
std::string writeTrust(const Trust& trust) {
    return signedText(trust) + signedLines("root-signed-by", trust.rootSigners);
}

std::string utcText(std::uint64_t seconds) {
    // Beyond the year 9999 the calendar below would overflow; the number says it all.
    if (seconds > 253402300799ULL) return std::to_string(seconds) + " seconds after 1970 UTC";
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds{static_cast<std::int64_t>(seconds)}};
    // Splits the time into whole days and the rest of the day: 90061 seconds are day 1 and 3661
    // seconds, shown as 1970-01-02 01:01:01 UTC.
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> clock{time - day};
    // A result such as 9999-12-31 23:59:59 UTC takes 23 bytes and a terminating zero.
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02u-%02u %02d:%02d:%02d UTC",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace update
