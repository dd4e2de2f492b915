/*
 * Turns patch list text into offers and back. The reader takes one LF-terminated line at a time
 * off a view of the text and checks its fixed columns before converting anything; on a refusal,
 * the offers accepted before the bad line stay in the output. The writer checks nothing.
 */
#include "update/patch_list.h"

#include <string_view>

#include "update/text.h"

namespace update {
namespace {

constexpr std::string_view firstLine = "patches 1\n";

bool digest(std::string_view text) { return text.size() == 64 && lowerHex(text); }

}  // namespace

bool parsePatchList(const std::string& text, std::vector<PatchOffer>& offers) {
    offers.clear();
    if (text.size() >= patchListLimit || !text.starts_with(firstLine)) return false;
    std::string_view rest = std::string_view(text).substr(firstLine.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return false;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        // OLD NEW SIZE: 64 + 1 + 64 + 1 + 1 to 15 digits.
        if (line.size() < 131 || line.size() > 145 || line[64] != ' ' || line[129] != ' ') {
            return false;
        }
        const std::string_view oldSha = line.substr(0, 64);
        const std::string_view newSha = line.substr(65, 64);
        const std::string_view size = line.substr(130);
        if (!digest(oldSha) || !digest(newSha) || oldSha == newSha || !allDigits(size) ||
            size[0] == '0') {
            return false;
        }
        PatchOffer offer{std::string(oldSha), std::string(newSha), 0};
        // At most 15 digits reach this loop, so the 64-bit sum cannot overflow.
        for (char c : size) offer.size = offer.size * 10 + static_cast<std::uint64_t>(c - '0');
        // Comparing with the last offer alone keeps the whole list strictly increasing. The order
        // ignores the size, so a repeated pair of digests is refused even with another size.
        if (!offers.empty() && !(offers.back() < offer)) return false;
        offers.push_back(std::move(offer));
    }
    return true;
}

std::string writePatchList(const std::vector<PatchOffer>& offers) {
    std::string text(firstLine);
    for (const PatchOffer& offer : offers) {
        text += offer.oldSha256 + " " + offer.newSha256 + " " + std::to_string(offer.size) + "\n";
    }
    return text;
}

}  // namespace update
