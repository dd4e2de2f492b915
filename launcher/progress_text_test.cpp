/*
 * Checks the texts and bar positions as literal values, then feeds ProgressText whole series of
 * reports and compares the line after the last one. Times are made up rather than read from the
 * clock, so seconds of download take no waiting and every speed is exact enough to be written down
 * beforehand.
 */
#include "launcher/progress_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One char per wide unit is enough here, as the expected lines are plain ASCII; it lets a failed
// comparison print readable text.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(ProgressTextTest, SizesAreCutToTheirUnit) {
    // The rows sit on both sides of each step: 99999 and 100000 around the first tenth, 999999999
    // and 1000000000 around the change to GB. The 1.05 GB row needs the zero that pads the second
    // decimal.
    const struct {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0.0 MB"},
        {99999, "0.0 MB"},  // cut, not rounded: nothing reads as more than it is
        {100000, "0.1 MB"},
        {12345678, "12.3 MB"},
        {45699999, "45.6 MB"},
        {999999999, "999.9 MB"},
        {1000000000, "1.00 GB"},
        {1050000000, "1.05 GB"},
        {12345678901, "12.34 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(narrow(downloadSize(c.bytes)), c.text) << c.bytes;
}

TEST(ProgressTextTest, BarPositionStaysInItsRange) {
    // With a range of 1000, 2999 of 3000 comes to 999.67 and is cut to 999. The 0 of 0 row depends
    // on the zero total being tested before "done >= total", which would give a full bar.
    const struct {
        std::uint64_t done, total;
        int position;
    } cases[] = {
        {0, 0, 0},  // nothing known yet
        {0, 3, 0},         {1, 3, 333},
        {2999, 3000, 999},                                   // full only when complete
        {3, 3, 1000},      {20000000000, 40000000000, 500},  // past 32 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(barPosition(c.done, c.total, 1000), c.position) << c.done << " of " << c.total;
    }
}

// Reports in time order and the line after the last one.
TEST(ProgressTextTest, LineFromTheReports) {
    constexpr std::uint64_t total = 45600000;
    struct Report {
        int ms;
        std::uint64_t done, total;
    };
    // Every 100 ms for `seconds` from `fromMs`, at `perSecond` bytes a second from `startDone`.
    auto steady = [](int fromMs, double seconds, std::uint64_t startDone, std::uint64_t perSecond,
                     std::uint64_t of) {
        std::vector<Report> reports;
        // Both ends are included: 4 seconds make 41 reports, the last one exactly 4000 ms after
        // the first.
        for (int k = 0; k <= static_cast<int>(seconds * 10); ++k) {
            // Multiplied before dividing, so a rate that is no multiple of 10 would not lose its
            // remainder at each step.
            reports.push_back({fromMs + 100 * k, startDone + perSecond * k / 10, of});
        }
        return reports;
    };
    // Takes `a` by value to append to a copy; the second series has to start later than the first
    // ends, since reports come in time order.
    auto join = [](std::vector<Report> a, const std::vector<Report>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the three-second row the last report is at 6000 ms with 15.0 MB, and the sample kept at
    // the window's edge is the one at 3000 ms with 3.0 MB: 12 MB in 3 s is 4.0 MB/s, and the 30.6
    // MB left take 7.65 s, shown as 8. The row that starts again drops from 10 MB to 0, which
    // clears the samples; only 100 ms have passed by its last report, so no speed is shown.
    const struct {
        const char* name;
        std::vector<Report> reports;
        const char* line;
    } cases[] = {
        {"before the first bytes", {{0, 0, total}}, "0.0 MB of 45.6 MB"},
        {"less than half a second: no speed yet",
         {{0, 0, total}, {400, 2000000, total}},
         "2.0 MB of 45.6 MB"},
        // 21.6 MB after 4 s; 24.0 MB left at 5.4 MB/s is 4.4 s.
        {"a steady 5.4 MB/s", steady(0, 4, 0, 5400000, total),
         "21.6 MB of 45.6 MB, 5.4 MB/s, 5 s left"},
        // 1 MB/s for 3 s, then 4 MB/s for 3 s: the last three seconds count.
        {"the speed of the last three seconds",
         join(steady(0, 3, 0, 1000000, total), steady(3100, 2.9, 3400000, 4000000, total)),
         "15.0 MB of 45.6 MB, 4.0 MB/s, 8 s left"},
        {"a stall longer than the window",
         join(steady(0, 1, 0, 2000000, total), {{2000, 2000000, total},
                                                {3000, 2000000, total},
                                                {4000, 2000000, total},
                                                {5000, 2000000, total}}),
         "2.0 MB of 45.6 MB, 0 kB/s"},
        // 41.1 MB left at 450 kB/s: 91.3 s.
        {"below 1 MB/s, minutes left", steady(0, 10, 0, 450000, total),
         "4.5 MB of 45.6 MB, 450 kB/s, 2 min left"},
        // 5.994 GB left at 1.2 MB/s: 4995 s, 83.25 min.
        {"hours left", steady(0, 5, 0, 1200000, 6000000000),
         "6.0 MB of 6.00 GB, 1.2 MB/s, 1 h 24 min left"},
        {"complete", join(steady(0, 2, 0, 5000000, 10000000), {{2100, 10000000, 10000000}}),
         "10.0 MB of 10.0 MB"},
        // A delta's index shows how little of the file comes.
        {"the total corrected down",
         join(steady(0, 1, 0, 1000000, total),
              {{1100, 1100000, 3000000}, {1200, 1200000, 3000000}}),
         "1.2 MB of 3.0 MB, 1.0 MB/s, 2 s left"},
        {"a count that starts again is another run",
         join(steady(0, 2, 0, 5000000, total), {{2100, 0, total}, {2200, 500000, total}}),
         "0.5 MB of 45.6 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so no samples carry over from the case before.
        ProgressText text;
        const auto start = ProgressText::Clock::time_point() + std::chrono::hours(1);
        std::wstring line;
        for (const auto& r : c.reports) {
            // Each report has to go through update to fill the window, though only the last line
            // is compared.
            line = text.update(start + std::chrono::milliseconds(r.ms), r.done, r.total);
        }
        EXPECT_EQ(narrow(line), c.line);
    }
}

TEST(ProgressTextTest, ResetForgetsTheSpeed) {
    ProgressText text;
    const auto start = ProgressText::Clock::time_point() + std::chrono::hours(1);
    text.update(start, 0, 10000000);
    EXPECT_EQ(narrow(text.update(start + std::chrono::seconds(1), 5000000, 10000000)),
              "5.0 MB of 10.0 MB, 5.0 MB/s, 1 s left");
    // The next count, 6 MB, is higher than the last, so update would not take it for another run
    // by itself. Without the reset the line would go on with 6 MB in 2 s: "3.0 MB/s, 2 s left".
    text.reset();
    EXPECT_EQ(narrow(text.update(start + std::chrono::seconds(2), 6000000, 10000000)),
              "6.0 MB of 10.0 MB");
}

}  // namespace
