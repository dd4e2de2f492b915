/*
 * Turns byte counts into the progress line and the bar's position. ProgressText::update keeps a
 * short queue of samples, takes the speed from the oldest kept one to the newest, and leaves units
 * and rounding to the helpers: sizes and speeds are cut, the time left is rounded up.
 */
#include "launcher/progress_text.h"

namespace {

constexpr auto speedWindow = std::chrono::seconds(3);
constexpr auto leastSpan = std::chrono::milliseconds(500);

// `value` hundredths as "W.F" (places 1) or "W.FF" (places 2), cut.
std::wstring decimal(std::uint64_t hundredths, int places) {
    if (places == 1) hundredths /= 10;
    const std::uint64_t scale = places == 1 ? 10 : 100;
    std::wstring fraction = std::to_wstring(hundredths % scale);
    // The remainder loses its leading zero: 105 hundredths leave 5, which must read "1.05", not
    // "1.5".
    if (places == 2 && fraction.size() < 2) fraction.insert(0, 1, L'0');
    return std::to_wstring(hundredths / scale) + L"." + fraction;
}

std::wstring speedText(double bytesPerSecond) {
    if (bytesPerSecond >= 1e6) {
        return decimal(static_cast<std::uint64_t>(bytesPerSecond / 1e4), 1) + L" MB/s";
    }
    return std::to_wstring(static_cast<std::uint64_t>(bytesPerSecond / 1e3)) + L" kB/s";
}

std::wstring timeLeft(double seconds) {
    const auto whole = static_cast<std::uint64_t>(seconds);
    // The cast cuts, so a lost fraction adds one: 4.4 s gives 5, 4.0 s stays 4.
    const std::uint64_t up = whole + (static_cast<double>(whole) < seconds ? 1 : 0);
    if (up < 60) return std::to_wstring(up) + L" s left";
    // Rounded up again, before hours are split off: 3541 s is 60 minutes and reads "1 h 0 min
    // left".
    const std::uint64_t minutes = (up + 59) / 60;
    if (minutes < 60) return std::to_wstring(minutes) + L" min left";
    return std::to_wstring(minutes / 60) + L" h " + std::to_wstring(minutes % 60) + L" min left";
}

}  // namespace

std::wstring downloadSize(std::uint64_t bytes) {
    if (bytes < 1000000000) return decimal(bytes / 10000, 1) + L" MB";
    return decimal(bytes / 10000000, 2) + L" GB";
}

int barPosition(std::uint64_t done, std::uint64_t total, int range) {
    if (total == 0) return 0;
    if (done >= total) return range;
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * range);
}

std::wstring ProgressText::update(Clock::time_point now, std::uint64_t done, std::uint64_t total) {
    // A count that went back belongs to another run.
    if (!samples.empty() && done < samples.back().done) samples.clear();
    // Pushed before the trimming, so front() below always exists. The loop drops the front only
    // while the next sample is also three seconds old or older, which leaves one sample at or
    // before the window's edge to measure from.
    samples.push_back({now, done});
    while (samples.size() >= 2 && samples[1].at <= now - speedWindow) samples.pop_front();

    std::wstring line = downloadSize(done) + L" of " + downloadSize(total);
    if (done >= total) return line;
    const Sample& first = samples.front();
    // Also keeps the division below from a zero span, as on the first report.
    if (now - first.at < leastSpan) return line;
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    const double speed = static_cast<double>(done - first.done) / seconds;
    line += L", " + speedText(speed);
    // During a stall the speed is 0 and there is no time to divide out.
    if (speed > 0) line += L", " + timeLeft(static_cast<double>(total - done) / speed);
    return line;
}
