#include "engine/update_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "engine/fast_update.h"
#include "engine/parallel_fetcher.h"
#include "launcher/local_files.h"
#include "tests/support.h"
#include "update/chunks.h"
#include "update/patch_list.h"

namespace {

using testing_support::randomBytes;

namespace fs = std::filesystem;
using testing_support::readWholeFile;
using testing_support::writeFile;
using Files = std::map<std::string, std::string>;

// An insertion, an overwrite and a deletion: about 70 KB of new bytes, the other chunks kept.
std::string edited(std::string data, unsigned seed) {
    const std::size_t third = data.size() / 3;
    data.replace(2 * third, 30000, randomBytes(30000, seed));
    data.erase(third + 5000, 20000);
    data.insert(third, randomBytes(40000, seed + 1));
    return data;
}

// One install folder, made the launcher's folder, and one store, for each case.
struct Trial {
    Trial() { setFolder(dir.path()); }

    // One run through sync's fetcher; the body bytes the server sent for it.
    std::uint64_t run(const std::string& baseUrl, Outcome expected = Outcome::succeeded,
                      std::function<void(std::size_t)> beforeInstall = {}) {
        notices.clear();
        RunOptions options;
        options.makeFetcher = [&](const std::string& url, const std::vector<FetchItem>& items,
                                  const std::vector<std::string>& removed) {
            EngineOptions engine;
            engine.notice = [this](const std::string& line) { notices.push_back(line); };
            engine.rangeLimit = rangeLimit;
            auto fetcher = makeParallelFetcher(url, items, removed, 4, engine);
            if (!beforeInstall) return fetcher;
            return std::unique_ptr<Fetcher>(
                new testing_support::WatchedFetcher(std::move(fetcher), beforeInstall));
        };
        options.recordProgressEvery = recordEvery;
        Frontend frontend{[](const std::wstring&) {}, [](Outcome) {}};
        reports.clear();
        if (askProgress) {
            frontend.progress = [this](std::uint64_t done, std::uint64_t total) {
                if (inside.fetch_add(1) != 0) overlapped = true;
                {
                    std::lock_guard<std::mutex> lock(reportsMutex);
                    reports.push_back({done, total, std::chrono::steady_clock::now()});
                }
                // A second caller would come while this one is still here.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                inside.fetch_sub(1);
            };
        }
        const std::uint64_t before = store.bytesSent();
        const Outcome outcome = updateFolder(baseUrl, options, frontend);
        EXPECT_EQ(outcome, expected);
        return store.bytesSent() - before;
    }
    std::uint64_t run() { return run(store.baseUrl()); }

    // The folder holds exactly `files` and the record.
    void expectHolds(const Files& files) {
        Files found;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file()) continue;
            const std::string path = entry.path().lexically_relative(dir.path()).generic_string();
            if (path != "launcher-manifest.txt") found[path] = readWholeFile(entry.path());
        }
        EXPECT_TRUE(found == files) << "the folder does not hold the release";
    }

    testing_support::TempDir dir;
    testing_support::Store store;
    std::vector<std::string> notices;
    std::chrono::milliseconds recordEvery = std::chrono::milliseconds::max();
    std::size_t rangeLimit = maxRangeRequests;

    // The progress the front end was told of, when it asks for it.
    struct Report {
        std::uint64_t done, total;
        std::chrono::steady_clock::time_point at;
    };
    bool askProgress = false;
    std::vector<Report> reports;
    std::mutex reportsMutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

// The pieces of a delta, planned from real installed files cut into fixed 1 KiB chunks: a.pak
// at the new file's own path and old.pak that the plan removes. The new content names its chunks
// "a3" (chunk 3 of a.pak), "b7" (of old.pak) or "x" (in neither).
TEST(UpdateEngineTest, DeltaPiecesJoinWhatFollowsInOneSourceOrWhatIsMissing) {
    const update::ChunkParameters fixed{1024, 1024, 1024};
    const std::uint64_t chunk = fixed.maximum, block = 3 * chunk;
    const std::string a = randomBytes(8 * chunk, 50);
    const std::string b = randomBytes(update::indexedSize, 51);  // a removed file this large serves
    struct Want {
        char from;               // 'a', 'b', or 'x': fetched
        std::size_t at, chunks;  // the chunk of `from` it starts at, and how many it holds
    };
    const struct {
        const char* name;
        const char* content;
        std::size_t kept;  // chunks the part already holds
        int damaged;       // a chunk of a.pak with a byte changed, or -1
        std::vector<Want> pieces;
    } cases[] = {
        {"one source in order, a read block at most",
         "a0 a1 a2 a3 a4",
         0,
         -1,
         {{'a', 0, 3}, {'a', 3, 2}}},
        {"the kept prefix left out", "a0 a1 a2 a3 a4", 2, -1, {{'a', 2, 3}}},
        {"the whole content kept", "a0 a1", 2, -1, {}},
        {"missing chunks joined past the block",
         "x x x x x a0 x",
         0,
         -1,
         {{'x', 0, 5}, {'a', 0, 1}, {'x', 0, 1}}},
        {"a jump in a source or to another starts a piece",
         "a0 a1 a5 b7 b8 a1",
         0,
         -1,
         {{'a', 0, 2}, {'a', 5, 1}, {'b', 7, 2}, {'a', 1, 1}}},
        {"a damaged chunk of the installed file is fetched",
         "a0 a1 a2 a3",
         0,
         1,
         {{'a', 0, 1}, {'x', 0, 1}, {'a', 2, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir dir;
        setFolder(dir.path());
        std::string installed = a;
        if (c.damaged >= 0) installed[c.damaged * chunk + 10] ^= 1;
        writeFile(dir / "a.pak", installed);
        writeFile(dir / "old.pak", b);

        std::string content;
        std::istringstream names(c.content);
        for (std::string name; names >> name;) {
            const std::string& from = name[0] == 'a' ? a : b;
            content += name[0] == 'x'
                           ? randomBytes(chunk, 100 + static_cast<unsigned>(content.size()))
                           : from.substr(std::stoul(name.substr(1)) * chunk, chunk);
        }
        const update::ChunkIndex index = update::chunkIndexOf(content, fixed);
        ASSERT_EQ(index.chunks.size() * chunk, content.size()) << "not cut into 1 KiB chunks";

        ChunkSources sources({"old.pak"}, {FetchItem{"a.pak", {}}});
        const auto among = sources.sourcesOf("a.pak", fixed);
        ASSERT_EQ(among.size(), 2u);
        const std::vector<DeltaPiece> pieces = planPieces(index, among, c.kept, block);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        std::size_t next = c.kept;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            SCOPED_TRACE("piece " + std::to_string(k));
            const Want& want = c.pieces[k];
            const DeltaPiece& got = pieces[k];
            EXPECT_EQ(got.first, next);
            EXPECT_EQ(got.end, next + want.chunks);
            EXPECT_EQ(got.offset, next * chunk);
            EXPECT_EQ(got.length, want.chunks * chunk);
            EXPECT_EQ(got.local, want.from != 'x');
            if (got.local && want.from != 'x') {
                EXPECT_EQ(got.from.source, among[want.from == 'a' ? 0 : 1]);
                EXPECT_EQ(got.from.offset, want.at * chunk);
            }
            next += want.chunks;
        }
    }
}

// Release 1 installed, release 2 fetched: by delta where the store and server allow, else
// whole, and said so. The bytes the server sent tell which way each file came.
TEST(UpdateEngineTest, LargeFilesComeByDeltaOrWholeWithAReason) {
    const std::string archive = randomBytes(3 << 20, 1);
    const std::string patched = edited(archive, 2);
    const std::string patchedSha = testing_support::sha256Of(patched);
    const std::uint64_t deltaMost = 70000 + 8 * update::defaultChunking.maximum;
    enum class Damage { none, sourceChunk, index, noIndex };
    const struct {
        const char* name;
        Files first, second;
        const char* serverKind;  // a faulty store's kind, or "" for a good one
        Damage damage;
        bool delta;
        const char* notice;  // a part of the line that says why the file came whole
    } cases[] = {
        {"changed in place",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         "",
         Damage::none,
         true,
         ""},
        {"renamed and changed",
         {{"old/a.pak", archive}},
         {{"new/b.pak", patched}},
         "",
         Damage::none,
         true,
         ""},
        {"a file that becomes a folder",
         {{"data", archive}},
         {{"data/a.pak", patched}},
         "",
         Damage::none,
         true,
         ""},
        {"a damaged chunk in the installed file",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         "",
         Damage::sourceChunk,
         true,
         ""},
        {"a server that ignores Range",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         "ignore-range",
         Damage::none,
         false,
         "ignored a Range request"},
        {"a 206 with another range",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         "wrong-range",
         Damage::none,
         false,
         "answered a range that was not asked for"},
        {"a damaged index",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         "",
         Damage::index,
         false,
         "chunk index is damaged"},
        {"a store without indexes",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         "",
         Damage::noIndex,
         false,
         "answered 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial;
        trial.store.publish(1, c.first);
        trial.run();
        trial.store.publish(2, c.second);
        const fs::path index = trial.store.dir() / "indexes" / patchedSha;
        switch (c.damage) {
            case Damage::sourceChunk: {
                std::string installed = readWholeFile(trial.dir / "a.pak");
                installed[100000] ^= 1;
                writeFile(trial.dir / "a.pak", installed);
                break;
            }
            case Damage::index: {
                std::string text = readWholeFile(index);
                text[20] ^= 1;
                writeFile(index, text);
                break;
            }
            case Damage::noIndex:
                fs::remove(index);
                break;
            case Damage::none:
                break;
        }
        const std::uint64_t sent = trial.run(
            *c.serverKind ? trial.store.faultyBaseUrl(c.serverKind, 0) : trial.store.baseUrl());
        trial.expectHolds(c.second);
        if (c.delta) {
            EXPECT_LT(sent, deltaMost);
            EXPECT_TRUE(trial.notices.empty()) << trial.notices.front();
        } else {
            EXPECT_GE(sent, patched.size());
            ASSERT_EQ(trial.notices.size(), 1u);
            EXPECT_NE(trial.notices[0].find(c.notice), std::string::npos) << trial.notices[0];
            EXPECT_TRUE(trial.notices[0].ends_with("; downloading the whole file"))
                << trial.notices[0];
        }
    }
}

// What a kill or a cut left of a large download is kept as far as it holds the new content and
// only the rest is fetched; without an index the prefix is trusted until the digest says no.
// A store's index may cut the content into the smallest chunks, each other one missing here:
// one Range request per missing run of chunks (the last run is one large range). Past the
// bound the file comes whole, with the request for its index and one for the file.
TEST(UpdateEngineTest, ADeltaOfTooManyRangeRequestsComesWhole) {
    const update::ChunkParameters smallest{1024, 1024, 1024};
    const std::size_t limit = 16;
    for (const std::size_t missing : {limit, limit + 1}) {
        SCOPED_TRACE(missing);
        const std::string installed = randomBytes(4 << 20, 3);
        std::string changed = installed;
        for (std::size_t run = 0; run + 1 < missing; ++run) {
            changed.replace((2 * run + 1) * 1024, 1024, randomBytes(1024, 10 + run));
        }
        changed.replace(2 << 20, 3 << 19, randomBytes(3 << 19, 9));
        Trial trial;
        trial.rangeLimit = limit;
        trial.store.publish(1, {{"a.pak", installed}});
        trial.run();
        trial.store.publish(2, {{"a.pak", changed}});
        writeFile(trial.store.dir() / "indexes" / testing_support::sha256Of(changed),
                  update::writeIndex(update::chunkIndexOf(changed, smallest)));
        const std::string sha256 = testing_support::sha256Of(changed);
        const int before = trial.store.requestsFor(sha256);
        const std::uint64_t sent = trial.run();
        trial.expectHolds({{"a.pak", changed}});
        const int requests = trial.store.requestsFor(sha256) - before;
        if (missing == limit) {
            EXPECT_EQ(requests, static_cast<int>(limit));
            EXPECT_LT(sent, changed.size());
            EXPECT_TRUE(trial.notices.empty()) << trial.notices.front();
        } else {
            EXPECT_EQ(requests, 1);
            EXPECT_GE(sent, changed.size());
            ASSERT_EQ(trial.notices.size(), 1u);
            EXPECT_EQ(trial.notices[0],
                      "a.pak: its delta needs more than 16 Range requests; "
                      "downloading the whole file");
        }
    }
}

TEST(UpdateEngineTest, LargeDownloadsResumeFromWhatTheyKept) {
    const std::string content = randomBytes(9 << 20, 3);
    const std::string older = content.substr(0, 3 << 20) + randomBytes(6 << 20, 4);
    const std::uint64_t chunk = update::defaultChunking.maximum;
    const std::uint64_t manifest = 1000, index = 20000;
    const std::uint64_t half = 4500000, rest = content.size() - half, shared = 3 << 20;
    const struct {
        const char* name;
        std::string part;  // what PATH.part holds before the run
        bool index;
        std::uint64_t least, most;  // bytes the server sends for the run
    } cases[] = {
        {"half of it, with an index", content.substr(0, half), true, rest,
         rest + 2 * chunk + index + manifest},
        {"half of it, without one", content.substr(0, half), false, rest, rest + manifest},
        {"an older content that shares 3 MiB, with an index", older, true, content.size() - shared,
         content.size() - shared + 2 * chunk + index + manifest},
        {"an older content, without an index: started over once", older, false, content.size(),
         content.size() + manifest},
        {"all of it", content, true, 0, index + manifest},
        {"all of it and more, with an index", content + "x", true, 0, index + manifest},
        {"all of it and more, without one", content + "x", false, content.size(),
         content.size() + manifest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial;
        trial.store.publish(1, {{"big.pak", content}});
        if (!c.index) fs::remove_all(trial.store.dir() / "indexes");
        writeFile(trial.dir / "big.pak.part", c.part);
        const std::uint64_t sent = trial.run();
        trial.expectHolds({{"big.pak", content}});
        EXPECT_GE(sent, c.least);
        EXPECT_LE(sent, c.most);
    }
}

// A connection cut in the middle of a large download: the next run fetches only the rest.
TEST(UpdateEngineTest, CutDownloadResumesInTheNextRun) {
    const std::string content = randomBytes(9 << 20, 5);
    Trial trial;
    trial.store.publish(1, {{"big.pak", content}});
    trial.run(trial.store.faultyBaseUrl("reset", 5 << 20), Outcome::updateFailed);
    const std::uint64_t kept = fs::file_size(trial.dir / "big.pak.part");
    EXPECT_GT(kept, 0u);
    const std::uint64_t sent = trial.run();
    trial.expectHolds({{"big.pak", content}});
    EXPECT_LE(sent, content.size() - kept + 2 * update::defaultChunking.maximum + 20000);
}

// The record names the files in place as the run goes: what a kill leaves is fetched again,
// the rest is not.
TEST(UpdateEngineTest, KilledRunLosesOnlyWhatWasNotInPlace) {
    Files files;
    for (int i = 0; i < 40; ++i) files["f" + std::to_string(100 + i)] = randomBytes(50000, 10 + i);
    Trial trial;
    trial.recordEvery = std::chrono::milliseconds(0);
    trial.store.publish(1, files);
    testing_support::TempDir atKill;
    trial.run(trial.store.baseUrl(), Outcome::succeeded, [&](std::size_t i) {
        if (i == 20) testing_support::copyTree(trial.dir.path(), atKill.path());
    });
    fs::remove_all(trial.dir.path());
    testing_support::copyTree(atKill.path(), trial.dir.path());
    const std::uint64_t sent = trial.run();
    trial.expectHolds(files);
    EXPECT_LE(sent, 20u * 50000u + 5000u);  // and the manifest
}

// A run killed before it records any progress leaves the record it marked before its first
// download. The next run fetches only what is neither in place nor downloaded whole beside its
// path, ends as if it had installed the rest (the file the release drops removed, the record the
// release's) and counts in its progress only what it fetches.
TEST(UpdateEngineTest, RunAfterAKillFetchesOnlyWhatIsNotInPlace) {
    enum class Left { release, oldOfItsSize, nothing };
    const struct {
        const char* path;
        Left file;         // at the path
        const char* part;  // PATH.part: "whole", "flipped" (a byte changed), "cut", or ""
        bool fetched;
    } rows[] = {
        {"in-place", Left::release, "", false},
        {"in-place-beside-another-download", Left::release, "flipped", false},
        {"downloaded-whole", Left::nothing, "whole", false},
        {"downloaded-with-a-byte-changed", Left::nothing, "flipped", true},
        {"downloaded-in-part", Left::nothing, "cut", true},
        {"old-content-of-the-new-size", Left::oldOfItsSize, "", true},
        {"not-there", Left::nothing, "", true},
    };
    Files first{{"gone.txt", "the second release drops it"}}, second;
    for (unsigned k = 0; k < std::size(rows); ++k) {
        second[rows[k].path] = randomBytes(30000 + k, 60 + k);
        first[rows[k].path] = randomBytes(30000 + k, 70 + k);  // of the same size
    }
    // Renamed by letter case alone: found in place where the file system ignores case.
    first["Respelled.txt"] = second["respelled.txt"] = randomBytes(20000, 80);
    Trial trial;
    trial.store.publish(1, first);
    trial.run();
    trial.store.publish(2, second);
    std::string marked;
    trial.run(trial.store.baseUrl(), Outcome::succeeded, [&](std::size_t i) {
        if (i == 0) marked = readWholeFile(trial.dir / "launcher-manifest.txt");
    });

    // The folder as a kill before the first move leaves it, then what the rows say it had done.
    fs::remove_all(trial.dir.path());
    for (const auto& [path, content] : first) writeFile(trial.dir / path, content);
    writeFile(trial.dir / "launcher-manifest.txt", marked);
    const bool ignoresCase = fs::exists(trial.dir / "RESPELLED.TXT");
    std::uint64_t fetchedBytes = ignoresCase ? 0 : second["respelled.txt"].size();
    for (const auto& row : rows) {
        const std::string& content = second[row.path];
        fs::remove(trial.dir / row.path);
        if (row.file != Left::nothing) {
            writeFile(trial.dir / row.path, row.file == Left::release ? content : first[row.path]);
        }
        std::string part = std::string(row.part) == "cut" ? content.substr(0, 10000) : content;
        if (std::string(row.part) == "flipped") part[20000] ^= 1;
        if (*row.part) writeFile(trial.dir / (std::string(row.path) + ".part"), part);
        if (row.fetched) fetchedBytes += content.size();
    }

    std::map<std::string, int> before;
    for (const auto& [path, content] : second)
        before[path] = trial.store.requestsFor(sha256Of(content));
    trial.askProgress = true;
    trial.run();
    trial.expectHolds(second);
    EXPECT_EQ(readWholeFile(trial.dir / "launcher-manifest.txt"),
              readWholeFile(trial.store.dir() / "manifest.txt"));
    for (const auto& row : rows) {
        EXPECT_EQ(trial.store.requestsFor(sha256Of(second[row.path])) - before[row.path],
                  row.fetched ? 1 : 0)
            << row.path;
    }
    EXPECT_EQ(trial.store.requestsFor(sha256Of(second["respelled.txt"])) - before["respelled.txt"],
              ignoresCase ? 0 : 1);
    ASSERT_FALSE(trial.reports.empty());
    EXPECT_EQ(trial.reports.back().total, fetchedBytes);
    EXPECT_EQ(trial.reports.back().done, fetchedBytes);
}

// The progress a front end is told of counts what comes over the network: the last report is
// every byte the server sent but the manifest, however the files came, and the reports come at
// most ten a second from one caller at a time.
TEST(UpdateEngineTest, ProgressCountsTheBytesTheServerSent) {
    const std::string archive = randomBytes(3 << 20, 21);
    const std::string patched = edited(archive, 22);
    const std::string big = randomBytes(9 << 20, 23);
    Files small;
    for (int i = 0; i < 12; ++i) small["data/f" + std::to_string(i)] = randomBytes(200000, 30 + i);
    enum class Before { nothing, firstRelease, halfPart, damagedSource };
    const struct {
        const char* name;
        Files first, second;
        Before before;
        const char* serverKind;  // a faulty store's kind, "drip" for a slow one, or ""
        std::size_t leastReports;
        // Every byte sent reached the run: a whole file sent for a Range request is dropped
        // unread once its status is seen, so the run has not downloaded all of it.
        bool allSentArrived;
    } cases[] = {
        {"a first install from a slow server", {}, small, Before::nothing, "drip", 6, true},
        {"a patch by delta",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         Before::firstRelease,
         "",
         1,
         true},
        {"a delta the server refuses: the whole file",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         Before::firstRelease,
         "ignore-range",
         1,
         false},
        {"a damaged chunk of the installed file, fetched too",
         {{"a.pak", archive}},
         {{"a.pak", patched}},
         Before::damagedSource,
         "",
         1,
         true},
        {"a resumed download", {}, {{"big.pak", big}}, Before::halfPart, "", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial;
        if (c.before == Before::firstRelease || c.before == Before::damagedSource) {
            trial.store.publish(1, c.first);
            trial.run();
        }
        if (c.before == Before::damagedSource) {
            std::string installed = readWholeFile(trial.dir / "a.pak");
            installed[100000] ^= 1;
            writeFile(trial.dir / "a.pak", installed);
        }
        if (c.before == Before::halfPart) {
            writeFile(trial.dir / "big.pak.part", big.substr(0, 5 << 20));
        }
        trial.store.publish(2, c.second);
        std::string url = trial.store.baseUrl();
        if (std::string(c.serverKind) == "drip") {
            // 500 kB a second for each file's answer: each takes 0.4 s.
            url.replace(url.find("/www/"), 5, "/www-drip/500000/files%2F/");
        } else if (*c.serverKind) {
            url = trial.store.faultyBaseUrl(c.serverKind, 0);
        }
        trial.askProgress = true;
        const std::uint64_t sent = trial.run(url);
        trial.expectHolds(c.second);
        const std::uint64_t manifest = fs::file_size(trial.store.dir() / "manifest.txt");

        const auto& reports = trial.reports;
        ASSERT_GE(reports.size(), c.leastReports);
        EXPECT_FALSE(trial.overlapped) << "two threads reported at once";
        for (std::size_t k = 0; k < reports.size(); ++k) {
            SCOPED_TRACE("report " + std::to_string(k));
            EXPECT_LE(reports[k].done, reports[k].total);
            if (k == 0) continue;
            EXPECT_GE(reports[k].done, reports[k - 1].done);
            // The last one comes when the downloads end, whenever that is.
            if (k + 1 < reports.size()) {
                EXPECT_GE(reports[k].at - reports[k - 1].at, std::chrono::milliseconds(100));
            }
        }
        if (c.allSentArrived) {
            EXPECT_EQ(reports.back().done, sent - manifest);
        } else {
            EXPECT_LE(reports.back().done, sent - manifest);
            EXPECT_GE(reports.back().done, patched.size());
        }
        EXPECT_EQ(reports.back().total, reports.back().done);
        if (c.before == Before::firstRelease && !*c.serverKind) {
            EXPECT_LT(reports.back().total, patched.size() / 4)
                << "the delta's download, not the file";
        }
    }
}

// Asked for progress, the fetcher of the engine reports; the launcher's own never does.
TEST(UpdateEngineTest, OnlyTheEnginesFetcherReportsProgress) {
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel ? "parallel" : "one after another");
        Trial trial;
        trial.store.publish(1, {{"a", randomBytes(300000, 40)}, {"b", randomBytes(300000, 41)}});
        RunOptions options;
        if (parallel) {
            options.makeFetcher = [](const std::string& url, const std::vector<FetchItem>& items,
                                     const std::vector<std::string>& removed) {
                return makeParallelFetcher(url, items, removed, 2);
            };
        } else {
            options.makeFetcher = oneAfterAnother;
        }
        std::vector<std::uint64_t> dones;
        Frontend frontend{[](const std::wstring&) {}, [](Outcome) {}};
        frontend.progress = [&](std::uint64_t done, std::uint64_t) { dones.push_back(done); };
        EXPECT_EQ(updateFolder(trial.store.baseUrl(), options, frontend), Outcome::succeeded);
        if (parallel) {
            ASSERT_FALSE(dones.empty());
            EXPECT_EQ(dones.back(), 600000u);
        } else {
            EXPECT_TRUE(dones.empty());
        }
    }
}

}  // namespace

namespace patches {

std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

std::string deflated(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9);
    out.resize(size);
    return out;
}

std::string digestBytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// A patch from `old` to `made` that diffs them byte by byte where both have bytes and carries the
// rest whole: what the tool's encoder makes for a file whose bytes changed in place, built here
// because the encoder is not built for Windows.
std::string patchOf(const std::string& old, const std::string& made) {
    std::string patch = std::string("MXPATCH\0", 8) + le(1, 4) + le(old.size(), 8) +
                        le(made.size(), 8) + digestBytes(sha256Of(old)) +
                        digestBytes(sha256Of(made));
    for (std::size_t at = 0; at < made.size();) {
        const std::size_t output = std::min<std::size_t>(made.size() - at, 4u << 20);
        const std::size_t add = at < old.size() ? std::min(output, old.size() - at) : 0;
        std::string diff(add, '\0');
        for (std::size_t i = 0; i < add; ++i)
            diff[i] = static_cast<char>(made[at + i] - old[at + i]);
        const std::string control = le(0, 8) + le(add, 4) + le(output - add, 4);
        const std::string streams[] = {
            deflated(control), add ? deflated(diff) : "",
            output > add ? deflated(made.substr(at + add, output - add)) : ""};
        patch += le(output, 4) + le(control.size(), 4) + le(streams[0].size(), 4) +
                 le(streams[1].size(), 4) + le(streams[2].size(), 4);
        for (const auto& stream : streams) patch += stream;
        at += output;
    }
    return patch;
}

}  // namespace patches

// A changed file whose installed content the record vouches for comes by the patch the release
// offers; a patch that is damaged, missing, or meets another installed content than the record
// says, falls back to the chunks or the whole file, saying why, and the file is right either way.
TEST(UpdateEngineTest, ChangedFilesComeByPatchOrFallBackSayingWhy) {
    const std::string oldBig = randomBytes(3 << 20, 61);
    std::string newBig = oldBig;
    newBig.replace(1 << 20, 20000, randomBytes(20000, 63));
    const std::string oldSmall = randomBytes(100000, 62);
    std::string newSmall = oldSmall + "appended";
    newSmall[10] ^= 1;

    struct Case {
        const char* name;
        std::function<std::string(const std::string& old, const std::string& made)> served;
        bool alterInstalled;  // the installed file differs from what the record says
        const char* notice;   // "" when each file comes by its patch
    };
    const std::vector<Case> cases = {
        {"patch", patches::patchOf, false, ""},
        {"damaged patch",
         [](const std::string& old, const std::string& made) {
             std::string patch = patches::patchOf(old, made);
             patch[patch.size() / 2] ^= 0x55;
             return patch;
         },
         false, ": its patch is refused: "},
        {"missing patch", nullptr, false, ": its patch did not come ("},
        {"other installed content", patches::patchOf, true,
         ": its patch made a file that does not match its digest; trying its chunks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Trial trial;
        trial.store.publish(1, {{"big.pak", oldBig}, {"small.dat", oldSmall}});
        trial.run();
        const update::Manifest second =
            trial.store.publish(2, {{"big.pak", newBig}, {"small.dat", newSmall}});
        std::vector<update::PatchOffer> offers;
        for (const auto& [old, made] : {std::pair{&oldBig, &newBig}, {&oldSmall, &newSmall}}) {
            const std::string patch = patches::patchOf(*old, *made);
            offers.push_back({sha256Of(*old), sha256Of(*made), patch.size()});
            if (c.served) {
                writeFile(trial.store.dir() / "patches" /
                              (offers.back().oldSha256 + "-" + offers.back().newSha256),
                          c.served(*old, *made));
            }
        }
        std::sort(offers.begin(), offers.end());
        writeFile(trial.store.dir() / "patchlists" / sha256Of(update::write(second)),
                  update::writePatchList(offers));
        if (c.alterInstalled) {
            std::string altered = oldSmall;
            altered[500] ^= 1;
            writeFile(trial.dir.path() / "small.dat", altered);
        }

        std::vector<std::string> notices;
        EngineRunSettings settings;
        settings.engine.notice = [&](const std::string& line) { notices.push_back(line); };
        const RunOptions options = engineRunOptions(settings);
        const std::uint64_t before = trial.store.bytesSent();
        ASSERT_EQ(updateFolder(trial.store.baseUrl(), options,
                               {[](const std::wstring&) {}, [](Outcome) {}}),
                  Outcome::succeeded);
        const std::uint64_t sent = trial.store.bytesSent() - before;
        trial.expectHolds({{"big.pak", newBig}, {"small.dat", newSmall}});

        const std::string all = testing::PrintToString(notices);
        if (*c.notice == '\0') {
            EXPECT_TRUE(notices.empty()) << all;
            EXPECT_EQ(trial.store.requestsFor(sha256Of(newBig)), 0);
            EXPECT_EQ(trial.store.requestsFor(sha256Of(newSmall)), 0);
            EXPECT_LT(sent, (offers[0].size + offers[1].size) * 2) << "about the two patches";
        } else if (c.alterInstalled) {
            // The big file still comes by its patch; the small one whole after its patch.
            ASSERT_EQ(notices.size(), 1u) << all;
            EXPECT_EQ(notices[0], "small.dat" + std::string(c.notice));
            EXPECT_EQ(trial.store.requestsFor(sha256Of(newBig)), 0);
            EXPECT_EQ(trial.store.requestsFor(sha256Of(newSmall)), 1);
        } else {
            ASSERT_EQ(notices.size(), 2u) << all;
            for (const auto& notice : notices) {
                EXPECT_NE(notice.find(c.notice), std::string::npos) << notice;
            }
            // The big file by its chunks (one Range request at most), the small one whole.
            EXPECT_LE(trial.store.requestsFor(sha256Of(newBig)), 1);
            EXPECT_EQ(trial.store.requestsFor(sha256Of(newSmall)), 1);
            EXPECT_LT(sent, newBig.size());
        }
    }
}
