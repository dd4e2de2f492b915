// push over libcurl (Linux build). Contents are named by their SHA-256, so a listed files/ or
// indexes/ key is there, and so is a listed patch of the size the store's holds (any patch
// between its two contents makes the same bytes); every other object, patch lists included, is
// judged by its bytes (our SHA-256 in its metadata, or read back), never by its ETag: a
// multipart ETag is no MD5.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "launcher/file_ops.h"
#include "launcher/sha256.h"
#include "release/console.h"
#include "release/parallel.h"
#include "release/push.h"
#include "release/push_store.h"
#include "release/s3/s3_client.h"
#include "release/signing.h"
#include "release/store.h"
#include "update/patch_list.h"

namespace release {
namespace {

namespace fs = std::filesystem;
using s3::Body;
using s3::Call;
using s3::Client;
using s3::Pairs;
using s3::Response;

// One year in seconds (365 × 86,400), sent for ranks whose content stays the same under its name.
// Replacing an object of such a rank under its old key would leave caches serving the old bytes.
const char* const immutable = "public, max-age=31536000, immutable";
// Written by putWhole and startMultipart and read back by isThere, which looks it up among the
// response headers in exactly this lower-case spelling.
const char* const shaMetadata = "x-amz-meta-sha256";
// Objects up to this size are hashed when read back; larger ones are checked by their length.
constexpr std::uint64_t hashedReadBack = 8 << 20;
// From this size on an object goes up in parts of at least this size (S3 takes at most 10,000).
constexpr std::uint64_t defaultPartSize = 64 << 20;
// S3 accepts a part below 5 MiB only as the last one of an upload, so partSizeFor never goes under
// this, whatever the test seam asks for.
constexpr std::uint64_t smallestPart = 5 << 20;
// A listing ends at these, whatever the server says: S3 sends at most 1,000 keys a page, in
// far less than a page's limit, so a real store of a million keys needs 1,000 pages and a few
// hundred MiB.
constexpr std::uint64_t listPageLimit = 100000;
constexpr std::uint64_t listByteLimit = std::uint64_t{1} << 30;
// The most one page may hold. The message in list spells this limit out as 64 MiB, so the two have
// to change together.
constexpr std::uint64_t listPageBytes = 64 << 20;

// What a listing tells about one object. push compares the size and sends the manifest's etag back
// in If-Match; prune takes the age from lastModified, which stays in the server's own text form
// until parseTime reads it.
struct Remote {
    std::uint64_t size = 0;
    std::string etag;
    std::string lastModified;
};
using Listing = std::map<std::string, Remote>;  // by store-relative key

// Objects that never change under their name: caches keep them for good.
bool isImmutable(Rank rank) {
    // Adding a rank here promises that its keys are never rewritten. The remaining ranks are sent
    // with "no-cache", so a cache has to ask again before it serves them.
    return rank == Rank::files || rank == Rank::indexes || rank == Rank::patches ||
           rank == Rank::patchLists;
}

// Objects a listing's size tells apart: named by the digests of what they hold or make.
bool isNamedByDigest(Rank rank) {
    // Patch lists are missing on purpose, although they are immutable: their name comes from the
    // digest of the manifest they belong to, not from their own bytes, so an equal size would
    // prove nothing about what they hold.
    return rank == Rank::files || rank == Rank::indexes || rank == Rank::patches;
}

std::string cacheControl(Rank rank) { return isImmutable(rank) ? immutable : "no-cache"; }

std::string contentType(Rank rank) {
    return rank == Rank::manifest || rank == Rank::releases || rank == Rank::trust
               ? "text/plain; charset=utf-8"
               : "application/octet-stream";
}

// A test seam's number, or `fallback` when it is not set or not a number.
std::uint64_t seamValue(const char* name, std::uint64_t fallback) {
    // The whole text has to be a number: "5242880" is taken, while "5 MB", "-1" and a value too
    // large for 64 bits all give the fallback, because from_chars stops early or reports a
    // problem.
    const std::string text = environmentText(name);
    std::uint64_t value = 0;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    return problem == std::errc() && end == text.data() + text.size() && !text.empty() ? value
                                                                                       : fallback;
}

// The part size: the seam MIRASK_PUSH_PART_SIZE lets the tests reach parts with small files.
std::uint64_t partSizeFor(std::uint64_t size) {
    // The test seam can lower the default of 64 MiB, but the smallest part S3 takes remains the
    // floor.
    const std::uint64_t part =
        std::max(seamValue("MIRASK_PUSH_PART_SIZE", defaultPartSize), smallestPart);
    const std::uint64_t mib = 1 << 20;
    // Large objects get larger parts so that they stay within 10,000. For 1 TiB the rounded-up
    // tenthousandth is 109,951,163 bytes, which the next line rounds up to 105 MiB, giving 9,987
    // parts. The default of 64 MiB is enough up to 625 GiB.
    const std::uint64_t needed = (size + 9999) / 10000;
    return std::max(part, (needed + mib - 1) / mib * mib);
}

// Where interrupted multipart uploads are remembered: outside the store, in the user's cache.
fs::path journalFolder() {
    // An unset and an empty XDG_CACHE_HOME are treated alike: both lead to .cache in the home
    // folder.
    std::string base = environmentText("XDG_CACHE_HOME");
    if (base.empty()) base = environmentText("HOME") + "/.cache";
    return fs::path(base) / "mirask-release" / "push";
}

// The upload id and the finished parts of one multipart upload, kept as lines
// "upload ID" and "part N ETAG" so that a killed push loses at most the parts under way.
struct Journal {
    fs::path path;
    std::string uploadId;
    // Ordered by part number, which finishMultipart relies on: S3 wants the parts of a completed
    // upload listed in ascending order.
    std::map<std::uint64_t, std::string> etags;
    // Guards etags and the appends to the file while several workers finish parts of the same
    // upload. load and start run before the workers do, and finishMultipart after them, so those
    // take no lock.
    std::mutex mutex;

    // A missing file leaves uploadId empty, which startMultipart reads as "nothing to resume".
    // Unknown words are skipped, and a part line that ends before its ETag is not recorded, so
    // that part is sent again.
    void load() {
        std::ifstream in(path);
        std::string word;
        while (in >> word) {
            if (word == "upload") {
                in >> uploadId;
            } else if (word == "part") {
                std::uint64_t number = 0;
                std::string etag;
                if (in >> number >> etag) etags[number] = etag;
            }
        }
    }
    // Truncates the file, so part lines of an earlier upload cannot be mixed with the new id. A
    // failure to create the folder is ignored here because the write that follows then fails and
    // is reported.
    bool start(const std::string& id, std::string& error) {
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
        std::ofstream out(path, std::ios::trunc);
        out << "upload " << id << "\n";
        out.flush();
        if (!out) {
            error = "cannot write the push journal " + path.string();
            return false;
        }
        uploadId = id;
        return true;
    }
    // Called only after the server has accepted the part. The file is opened, appended to and
    // closed each time, so a finished part is handed to the system before the worker takes its
    // next task.
    void add(std::uint64_t number, const std::string& etag) {
        std::lock_guard<std::mutex> lock(mutex);
        etags[number] = etag;
        std::ofstream out(path, std::ios::app);
        out << "part " << number << " " << etag << "\n";
    }
    void remove() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

// One large object on its way up. Tasks keep pointers to it and the workers share it, so it must
// stay at one address; its mutex and atomic also make it impossible to copy or move, which is why
// upload holds it through a unique_ptr.
struct Multipart {
    const StoreObject* object = nullptr;
    std::uint64_t partSize = 0;
    std::uint64_t parts = 0;
    Journal journal;
    std::atomic<bool> refused{false};  // the server refused a part: the upload cannot finish
};

// Carries out one push or one prune. Both begin by taking the shared lock on the store and listing
// the server, and their requests go through the same client, whose retry count push reports at the
// end. The request and the console are held by reference, so they must outlive the object.
class Pusher {
  public:
    Pusher(const PushRequest& request, Console& console, s3::Settings settings, std::string bucket,
           std::string prefix)
        : request(request),
          console(console),
          client(std::move(settings), std::move(bucket)),
          prefix(std::move(prefix)) {}

    int push();
    int prune();

  private:
    // The inverse of what list does when it strips the prefix: inside this class keys are
    // store-relative, and the prefix is added only when a request or a message needs the key on
    // the server.
    std::string fullKey(const std::string& key) const {
        return prefix.empty() ? key : prefix + "/" + key;
    }
    // Appends the key directly to publicUrl, so that text has to end with its slash already.
    // Without a public URL the address in the bucket is used.
    std::string readUrl(const std::string& key) const {
        return request.publicUrl.empty() ? client.describe(fullKey(key)) : request.publicUrl + key;
    }
    // A one-line account of a failed request.
    std::string failure(const std::string& what, const Response& response) const;
    bool scan(std::vector<StoreObject>& objects, std::string& manifestText, std::string& error);
    bool list(Listing& listing, bool& denied, std::string& error);
    bool isThere(const StoreObject& object, const Listing& listing, bool listed,
                 std::string& error);
    bool upload(const std::vector<const StoreObject*>& batch, Progress& progress,
                std::string& error);
    bool putWhole(const StoreObject& object, const Pairs& extra, Progress& progress,
                  std::string& error);
    bool startMultipart(Multipart& upload, std::string& error);
    bool putPart(Multipart& upload, std::uint64_t number, Progress& progress, std::string& error);
    bool finishMultipart(Multipart& upload, std::string& error);
    bool readBack(const StoreObject& object, std::string& error);
    // For failures once uploading has begun; earlier ones say "nothing pushed" instead. Returns
    // the exit code, so push can end with it directly.
    int stop(const std::string& error) {
        console.err << "push stopped: " << printable(error)
                    << "; manifest.txt on the server is unchanged\n";
        return exitFailed;
    }

    const PushRequest& request;
    Console& console;
    Client client;
    std::string prefix;
};

std::string Pusher::failure(const std::string& what, const Response& response) const {
    const std::string code = response.errorCode();
    // A missing bucket and bad credentials get a message of their own because they would fail each
    // request alike, whichever object was being handled.
    if (response.status == 404 && code == "NoSuchBucket") {
        return "the bucket " + request.destination.substr(5, request.destination.find('/', 5) - 5) +
               " does not exist at " + client.describe("");
    }
    if (response.status == 403 &&
        (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" ||
         code == "InvalidToken" || code == "ExpiredToken")) {
        return "the server refused the credentials (" + response.describe() + ")";
    }
    return what + ": " + response.describe();
}

// The store's objects; refused when manifest.txt is not whole or a content it lists is missing.
bool Pusher::scan(std::vector<StoreObject>& objects, std::string& manifestText,
                  std::string& error) {
    std::vector<std::string> leftovers;
    if (!storeObjects(request.store, objects, leftovers, error)) return false;
    for (const auto& leftover : leftovers) {
        console.out << "left out " << printable(leftover)
                    << ": a temporary file of an interrupted publish\n";
    }
    // The checks run from cheap to dear: the manifest is there, is whole, agrees with its release
    // record, and names contents that exist with the right size. Only then are files hashed, and
    // all of this happens before the first request to the server.
    const fs::path manifestPath = request.store / manifestName;
    if (fileStatus(manifestPath).kind == Kind::missing) {
        error = request.storeText + " has no manifest.txt: publish a release first";
        return false;
    }
    update::Manifest manifest;
    if (!readText(manifestPath, update::manifestLimit, manifestText, error)) return false;
    // A manifest cut in the middle of its last line might still parse, so the line end is required
    // as well.
    if (!update::parse(manifestText, manifest) || !endsWithLineEnd(manifestText)) {
        error = utf8(manifestPath) + " is not a whole manifest (see mirask-release verify)";
        return false;
    }
    // publish leaves the same text under releases/, so a manifest that was cut at a line boundary,
    // or edited, shows up as a difference between the two.
    const std::string record = update::store::releaseName(manifest.version);
    std::string recorded;
    if (!readText(request.store / pathFromUtf8(record), update::manifestLimit, recorded, error) ||
        recorded != manifestText) {
        error = utf8(manifestPath) + " differs from " + record +
                " (or that is missing): one of them was cut or changed (see mirask-release verify)";
        return false;
    }
    // Sizes by key, so each manifest entry is looked up without touching the disk again. Only
    // presence and size are compared here; the bytes of a content that goes up in parts are hashed
    // in upload.
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& object : objects) sizes[object.key] = object.size;
    for (const auto& [path, file] : manifest.files) {
        auto it = sizes.find(update::store::contentName(file.sha256));
        if (it == sizes.end() || it->second != file.size) {
            error = update::store::contentName(file.sha256) + " (for " + path + ") is " +
                    (it == sizes.end() ? "missing" : "of the wrong size") + " in " +
                    request.storeText + " (see mirask-release verify)";
            return false;
        }
    }
    // Texts are small: hashed here, and compared with the server's by that hash.
    for (auto& object : objects) {
        // Contents under files/ already have their hash from their name and are skipped, which
        // keeps a push from reading the whole store when little has changed.
        if (!object.sha256.empty()) continue;
        std::uint64_t size = 0;
        if (!hashFile(object.path, object.sha256, size, error)) return false;
        object.size = size;
    }
    return true;
}

// Fills the listing with store-relative keys, page by page. When listing is denied it still
// returns true, with denied set, and the listing must then not be taken as complete: isThere asks
// for each key instead, and prune refuses to go on.
bool Pusher::list(Listing& listing, bool& denied, std::string& error) {
    listing.clear();
    denied = false;
    // The slash at the end matters: with the prefix "game" a listing of "game" alone would also
    // return the keys of a neighbour such as "game2/manifest.txt".
    const std::string listed = prefix.empty() ? "" : prefix + "/";
    // The seams MIRASK_PUSH_LIST_PAGES and MIRASK_PUSH_LIST_BYTES let the tests reach the
    // limits; they only lower them.
    const std::uint64_t pageLimit =
        std::min(seamValue("MIRASK_PUSH_LIST_PAGES", listPageLimit), listPageLimit);
    const std::uint64_t byteLimit =
        std::min(seamValue("MIRASK_PUSH_LIST_BYTES", listByteLimit), listByteLimit);
    // Storing a digest of each token keeps the memory per page constant however long the tokens
    // are.
    std::set<std::string> tokens;  // by their SHA-256: a server may send long ones
    std::uint64_t pages = 0, bytes = 0;
    std::string token;
    auto refuse = [&](const std::string& why) {
        error = "cannot list " + client.describe(listed) + ": " + why;
        return false;
    };
    for (;;) {
        Call call;
        call.query = {{"list-type", "2"}, {"prefix", listed}};
        if (!token.empty()) call.query.emplace_back("continuation-token", token);
        // Caps a single page while it is being received; the checks below turn an overlong page or
        // an overlong total into an error before the body is parsed.
        call.bodyLimit = listPageBytes;
        call.refuseLonger = true;
        const Response response = client.sendRetried(call);
        ++pages;
        bytes += response.bodyBytes;
        if (response.bodyBytes > listPageBytes) return refuse("a page of more than 64 MiB");
        if (bytes > byteLimit) return refuse("a listing of more than " + shortBytes(byteLimit));
        if (response.status == 403 && response.errorCode() == "AccessDenied") {
            denied = true;  // listing not allowed: each key is asked for on its own
            return true;
        }
        if (response.status != 200) {
            error = failure("cannot list " + client.describe(listed), response);
            return false;
        }
        std::size_t at = 0;
        for (;;) {
            // The position moves on past each entry found, so the loop walks through the page; an
            // empty result means there are no more entries.
            const std::string entry = s3::xmlValue(response.body, "Contents", &at);
            if (entry.empty()) break;
            const std::string key = s3::xmlValue(entry, "Key");
            // Keys outside the prefix are dropped, since cutting the prefix off them would give a
            // wrong store key. With the prefix "game", "game/files/ab" becomes "files/ab".
            if (!key.starts_with(listed)) continue;
            Remote remote;
            remote.size = std::strtoull(s3::xmlValue(entry, "Size").c_str(), nullptr, 10);
            remote.etag = s3::xmlValue(entry, "ETag");
            remote.lastModified = s3::xmlValue(entry, "LastModified");
            listing[key.substr(listed.size())] = remote;
        }
        // A page that says it is truncated but gives no token ends the loop just like the last
        // page does.
        token = s3::xmlValue(response.body, "IsTruncated") == "true"
                    ? s3::xmlValue(response.body, "NextContinuationToken")
                    : "";
        if (token.empty()) break;
        // A token seen before would list the same pages again, for ever.
        if (!tokens.insert(sha256Of(token)).second) {
            return refuse("the server repeated a continuation token after " +
                          std::to_string(pages) + " pages");
        }
        // Checked only when another page is due, so with a limit of 3 a listing that ends on its
        // third page passes and one that would need a fourth is refused.
        if (pages == pageLimit) {
            return refuse("a listing of more than " + std::to_string(pageLimit) + " pages");
        }
    }
    return true;
}

// Decides with as few requests as it can: none for a key the listing settles, one HEAD for most
// others, and a full download only when the object carries no hash of ours. False with an empty
// error means "upload it"; false with an error means the question could not be answered, and push
// stops.
bool Pusher::isThere(const StoreObject& object, const Listing& listing, bool listed,
                     std::string& error) {
    const auto it = listing.find(object.key);
    if (listed && it == listing.end()) return false;
    if (listed && isNamedByDigest(object.rank)) return it->second.size == object.size;
    Call head;
    head.method = "HEAD";
    head.key = fullKey(object.key);
    Response response = client.sendRetried(head);
    // Without the right to list, a missing key may read as AccessDenied.
    if (response.status == 404 || (!listed && response.status == 403)) return false;
    if (response.status != 200) {
        error = failure("cannot look at " + client.describe(head.key), response);
        return false;
    }
    // Our own hash settles it, whatever the size. The response is not const because operator[] is
    // used on its headers.
    if (response.headers.contains(shaMetadata))
        return response.headers[shaMetadata] == object.sha256;
    // Reached when listing was denied and the object has no hash in its metadata: its length then
    // does what the listing's size does above.
    if (isNamedByDigest(object.rank)) {
        return std::strtoull(response.headers["content-length"].c_str(), nullptr, 10) ==
               object.size;
    }
    Call get;
    get.key = head.key;
    get.hashBody = true;
    response = client.sendRetried(get);
    // A download that fails counts as "not there" and sets no error, so the object is simply
    // uploaded again.
    return response.status == 200 && response.bodySha256 == object.sha256;
}

// Sends an object in one request. `extra` holds conditional headers, which only the manifest has;
// the other objects pass none.
bool Pusher::putWhole(const StoreObject& object, const Pairs& extra, Progress& progress,
                      std::string& error) {
    Call call;
    call.method = "PUT";
    call.key = fullKey(object.key);
    call.headers = {{"Cache-Control", cacheControl(object.rank)},
                    {"Content-Type", contentType(object.rank)},
                    {shaMetadata, object.sha256}};
    call.headers.insert(call.headers.end(), extra.begin(), extra.end());
    call.body.file = object.path;
    call.body.length = object.size;
    call.body.sha256 = object.sha256;
    call.body.sent = &progress.bytes;
    Response response = client.sendRetried(call);
    // A server without conditional writes: the plain write is all it offers.
    if (response.status == 501 && !extra.empty()) {
        // Keeps the three headers set above and drops the conditional ones after them. A fourth
        // header added to that list must be counted here too.
        call.headers.resize(3);
        response = client.sendRetried(call);
    }
    if (response.status == 200) return true;
    // The server's manifest no longer has the ETag that was listed at the start, so it was
    // replaced in the meantime and is left as it is.
    if (response.status == 412) {
        error =
            "manifest.txt on the server changed while this push ran (another push?); "
            "push again";
        return false;
    }
    error = failure("cannot upload " + client.describe(call.key), response);
    return false;
}

bool Pusher::startMultipart(Multipart& upload, std::string& error) {
    const StoreObject& object = *upload.object;
    upload.partSize = partSizeFor(object.size);
    // Rounded up: 150 MiB in parts of 64 MiB makes 3, the last of them 22 MiB.
    upload.parts = (object.size + upload.partSize - 1) / upload.partSize;
    // The journal's name covers the destination, the content and the part size. If one of them
    // changes, another journal is used, so finished parts are never combined with parts cut at
    // other offsets or from other bytes.
    const std::string id = client.describe(fullKey(object.key)) + "\n" + object.sha256 + "\n" +
                           std::to_string(upload.partSize);
    upload.journal.path = journalFolder() / (sha256Of(id) + ".txt");
    upload.journal.load();
    if (!upload.journal.uploadId.empty()) return true;  // resumed
    // Cache headers and our hash belong to the whole object and are given when the upload is
    // created; putPart does not send them.
    Call call;
    call.method = "POST";
    call.key = fullKey(object.key);
    call.query = {{"uploads", ""}};
    call.headers = {{"Cache-Control", cacheControl(object.rank)},
                    {"Content-Type", contentType(object.rank)},
                    {shaMetadata, object.sha256}};
    const Response response = client.sendRetried(call);
    const std::string uploadId = s3::xmlValue(response.body, "UploadId");
    if (response.status != 200 || uploadId.empty()) {
        error = failure("cannot start the upload of " + client.describe(call.key), response);
        return false;
    }
    return upload.journal.start(uploadId, error);
}

// Sends one part, counted from 1, and notes its ETag in the journal. It runs on several workers at
// once for the same upload, so apart from the journal and the atomic flag it only reads the shared
// upload.
bool Pusher::putPart(Multipart& upload, std::uint64_t number, Progress& progress,
                     std::string& error) {
    const StoreObject& object = *upload.object;
    Call call;
    call.method = "PUT";
    call.key = fullKey(object.key);
    call.query = {{"partNumber", std::to_string(number)}, {"uploadId", upload.journal.uploadId}};
    call.body.file = object.path;
    // For 150 MiB in parts of 64 MiB, part 3 starts at 128 MiB and its length is the smaller of 64
    // and 22 MiB.
    call.body.offset = (number - 1) * upload.partSize;
    call.body.length = std::min(upload.partSize, object.size - call.body.offset);
    // Each part carries its own hash, so the server checks every byte it takes.
    std::uint64_t size = 0;
    {
        std::ifstream in(object.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(call.body.offset));
        Sha256 hash;
        std::vector<char> block(blockSize);
        // Stops at the end of the part or when the file gives no more. A file that became shorter
        // since it was scanned leaves size below the length and is reported below, before anything
        // is sent.
        while (size < call.body.length && in) {
            in.read(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(
                                      block.size(), call.body.length - size)));
            hash.add(block.data(), static_cast<std::uint64_t>(in.gcount()));
            size += static_cast<std::uint64_t>(in.gcount());
        }
        call.body.sha256 = hash.hex();
    }
    if (size != call.body.length) {
        error = "cannot read " + utf8(object.path);
        return false;
    }
    call.body.sent = &progress.bytes;
    const Response response = client.sendRetried(call);
    // A part without an ETag is useless even when accepted, since completing the upload has to
    // name the ETag of each part.
    const auto etag = response.headers.find("etag");
    if (response.status == 200 && etag != response.headers.end()) {
        upload.journal.add(number, etag->second);
        return true;
    }
    if (response.status == 404 && response.errorCode() == "NoSuchUpload") {
        // Without this the next push would load the same dead upload id and fail in the same way
        // again.
        upload.journal.remove();
        error = "the unfinished upload of " + client.describe(call.key) +
                " is gone from the server; push again starts it anew";
        return false;
    }
    // Only a real answer that is not worth retrying marks the upload as refused. No answer, or a
    // busy server, leaves it open, so that upload keeps its journal and the next push goes on from
    // there.
    if (!s3::retryable(response) && response.status > 0) upload.refused = true;
    error =
        failure("cannot upload part " + std::to_string(number) + " of " + client.describe(call.key),
                response);
    return false;
}

// Joins the parts into the object, which appears under its key only now. It must run after all
// parts are done, as the list it sends is taken from the journal, including parts sent by earlier
// pushes.
bool Pusher::finishMultipart(Multipart& upload, std::string& error) {
    Call call;
    call.method = "POST";
    call.key = fullKey(upload.object->key);
    call.query = {{"uploadId", upload.journal.uploadId}};
    call.headers = {{"Content-Type", "application/xml"}};
    call.body.text = "<CompleteMultipartUpload>";
    for (const auto& [number, etag] : upload.journal.etags) {
        call.body.text += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>" +
                          etag + "</ETag></Part>";
    }
    call.body.text += "</CompleteMultipartUpload>";
    const Response response = client.sendRetried(call);
    // S3 may answer 200 and still report an error in the body.
    if (response.status == 200 && response.body.find("<Error>") == std::string::npos) {
        upload.journal.remove();
        return true;
    }
    // The upload no longer exists, so its journal could not be resumed. On other errors the
    // journal stays, and the next push finds the parts recorded and has only this step left.
    if (response.errorCode() == "NoSuchUpload") upload.journal.remove();
    error = failure("cannot finish the upload of " + client.describe(call.key), response);
    return false;
}

// Uploads `batch` with up to --jobs transfers at once: small objects whole, large ones in parts.
bool Pusher::upload(const std::vector<const StoreObject*>& batch, Progress& progress,
                    std::string& error) {
    std::vector<std::unique_ptr<Multipart>> multiparts;
    // One transfer for a worker: a whole object when upload is null, else the part with that
    // number, counted from 1. size is what this transfer sends, not the size of the object.
    struct Task {
        const StoreObject* object;
        Multipart* upload;
        std::uint64_t part;
        std::uint64_t size;
    };
    std::vector<Task> tasks;
    for (const StoreObject* object : batch) {
        // With the default part size, 30 MiB goes up whole and 64 MiB already takes the other way,
        // as a single part. The second test matters when the seam lowers the part size to 5 MiB:
        // an object of exactly that size is still sent whole.
        if (object->size < partSizeFor(object->size) || object->size <= smallestPart) {
            tasks.push_back({object, nullptr, 0, object->size});
            continue;
        }
        // Parts carry their own hashes, so no server can check the whole against its name.
        std::string sha256;
        std::uint64_t size = 0;
        if (!hashFile(object->path, sha256, size, error)) return false;
        if (sha256 != object->sha256 || size != object->size) {
            error = object->key + " in " + request.storeText +
                    " holds other bytes than its name says (see mirask-release verify)";
            return false;
        }
        auto upload = std::make_unique<Multipart>();
        upload->object = object;
        if (!startMultipart(*upload, error)) return false;
        for (std::uint64_t number = 1; number <= upload->parts; ++number) {
            const std::uint64_t size =
                std::min(upload->partSize, object->size - (number - 1) * upload->partSize);
            if (upload->journal.etags.contains(number)) {
                // Counted as sent so that the progress line, whose total covers the whole batch,
                // still reaches its end on a resumed push.
                progress.bytes += size;  // sent by an earlier push
            } else {
                tasks.push_back({object, upload.get(), number, size});
            }
        }
        multiparts.push_back(std::move(upload));
    }
    // The largest transfers start first, so a long one is less likely to be left running alone at
    // the end. Equal sizes keep the order of the batch.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.size > b.size; });
    std::mutex mutex;
    std::atomic<bool> failed{false};
    ProgressLine line(console, "pushing", batch.size(), [&] {
        std::uint64_t total = 0;
        for (const auto* object : batch) total += object->size;
        return total;
    }());
    parallelFor(
        tasks.size(), request.jobs,
        [&](std::size_t i) {
            // After the first failure, tasks not yet begun do nothing, while those already running
            // finish and may still add their parts to the journal.
            if (failed) return;
            std::string taskError;
            const Task& task = tasks[i];
            const bool ok = task.upload ? putPart(*task.upload, task.part, progress, taskError)
                                        : putWhole(*task.object, {}, progress, taskError);
            if (ok && !task.upload) ++progress.files;
            if (!ok) {
                std::lock_guard<std::mutex> lock(mutex);
                // exchange lets only the first failing task store its message; later ones are
                // often consequences of the same trouble.
                if (!failed.exchange(true)) error = taskError;
            }
        },
        [&] { line.show(progress); });
    line.finish();
    if (failed) {
        // An upload the server refused is aborted, so it holds no storage; one cut short by the
        // network stays in the journal for the next push to resume.
        for (auto& upload : multiparts) {
            if (!upload->refused) continue;
            Call abort;
            abort.method = "DELETE";
            abort.key = fullKey(upload->object->key);
            abort.query = {{"uploadId", upload->journal.uploadId}};
            // The answer is not looked at: the push has failed already, and the error that caused
            // it is the one to report. The journal goes either way, so the next push begins a new
            // upload.
            client.sendRetried(abort);
            upload->journal.remove();
        }
        return false;
    }
    // Reached only when all parts are up, by this push or an earlier one. A large object counts as
    // a finished file here rather than in the tasks, which handle only its parts.
    for (auto& upload : multiparts) {
        if (!finishMultipart(*upload, error)) return false;
        ++progress.files;
    }
    return true;
}

// Through the URL players use: the status, the length and, for small objects, the bytes.
bool Pusher::readBack(const StoreObject& object, std::string& error) {
    // Decides both the request and the check: up to 8 MiB the body is fetched and hashed, above
    // that a HEAD gives the length and nothing is downloaded.
    const bool whole = object.size <= hashedReadBack;
    Response response;
    if (request.publicUrl.empty()) {
        Call call;
        call.method = whole ? "GET" : "HEAD";
        call.key = fullKey(object.key);
        call.hashBody = whole;
        response = client.sendRetried(call);
    } else {
        response = client.fetch(whole ? "GET" : "HEAD", readUrl(object.key), {}, whole, 0);
    }
    const std::string where = object.key + " at " + readUrl(object.key);
    if (response.status != 200) {
        error = "cannot read back " + where + ": " + response.describe();
        return false;
    }
    const std::uint64_t length =
        whole ? response.bodyBytes
              : std::strtoull(response.headers["content-length"].c_str(), nullptr, 10);
    // A HEAD answer without a content-length reads as 0 and so counts as a mismatch, as these
    // objects are larger than 8 MiB.
    if (length != object.size || (whole && response.bodySha256 != object.sha256)) {
        error = "reading back " + where + " gives other bytes than were uploaded (" +
                std::to_string(length) + " bytes, " + std::to_string(object.size) + " expected)";
        return false;
    }
    return true;
}

// Compares the store with the server, uploads what is missing rank by rank, reads it back and
// replaces the manifest last. Until that last step players still get the old manifest, so a push
// may stop at any earlier point and be run again; what has arrived is then found as already there.
int Pusher::push() {
    std::vector<StoreObject> objects;
    std::string manifestText, error;
    // Lives until push returns, since the store's files are read during the comparison and again
    // during the uploads.
    StoreLock lock;
    if (!lock.acquireShared(request.store, error) || !scan(objects, manifestText, error)) {
        console.err << printable(error) << "; nothing pushed\n";
        return exitFailed;
    }
    Listing listing;
    bool denied = false;
    if (!list(listing, denied, error)) {
        console.err << printable(error) << "; nothing pushed\n";
        return exitFailed;
    }

    // What is missing: looked at in parallel, since texts may need a request each.
    std::vector<char> there(objects.size(), 0);
    std::vector<std::string> errors(objects.size());
    parallelFor(
        objects.size(), request.jobs,
        [&](std::size_t i) { there[i] = isThere(objects[i], listing, !denied, errors[i]); }, [] {});
    // An object whose state is unknown stops the push before the first upload, rather than being
    // taken as missing.
    for (const auto& found : errors) {
        if (!found.empty()) {
            console.err << printable(found) << "; nothing pushed\n";
            return exitFailed;
        }
    }
    // Points into `objects`, as do the batches and tasks made from it, so that vector must not
    // grow or be sorted from here on.
    std::vector<const StoreObject*> missing;
    std::uint64_t missingBytes = 0, alreadyThere = 0;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (there[i]) {
            ++alreadyThere;
        } else {
            missing.push_back(&objects[i]);
            missingBytes += objects[i].size;
        }
    }
    // A dry run has sent only listing and reading requests up to here, and it returns before the
    // first write.
    if (request.dryRun) {
        for (const auto* object : missing) {
            console.out << "would push " << object->key << " (" << bytesText(object->size) << ")\n";
        }
        console.out << "would push " << countText(missing.size(), "object") << " ("
                    << shortBytes(missingBytes) << "); " << alreadyThere << " already there\n";
        return exitOk;
    }

    Progress progress;
    const StoreObject* manifest = nullptr;
    // Each upload call returns only when its batch is complete, which is what keeps the order
    // between ranks; within a rank the order is free. The manifest is left out of this list
    // because it must wait for the read-back.
    for (Rank rank : {Rank::files, Rank::indexes, Rank::patches, Rank::patchLists, Rank::signatures,
                      Rank::trust, Rank::releases}) {
        std::vector<const StoreObject*> batch;
        for (const auto* object : missing) {
            if (object->rank == rank) batch.push_back(object);
        }
        if (!batch.empty() && !upload(batch, progress, error)) return stop(error);
    }
    for (const auto* object : missing) {
        // Stays null when the server already has this manifest; the objects that were missing are
        // then still uploaded and read back, and the last step is skipped.
        if (object->rank == Rank::manifest) manifest = object;
    }
    // Every new object read back where players read it before the pointer names them.
    std::vector<const StoreObject*> uploaded;
    for (const auto* object : missing) {
        if (object != manifest) uploaded.push_back(object);
    }
    std::vector<std::string> readErrors(uploaded.size());
    parallelFor(
        uploaded.size(), request.jobs,
        [&](std::size_t i) { readBack(*uploaded[i], readErrors[i]); }, [] {});
    // The workers' return values are dropped: a non-empty text is what marks a failed read-back,
    // and the first one found keeps the new manifest from going up.
    for (const auto& found : readErrors) {
        if (!found.empty()) return stop(found);
    }

    if (manifest) {
        Pairs conditional;
        // If-Match makes the server take our manifest only while it still holds the one listed at
        // the start, so a change made by another push in between is answered with 412 instead of
        // being overwritten.
        if (auto it = listing.find(manifestName); it != listing.end() && !it->second.etag.empty()) {
            conditional.emplace_back("If-Match", it->second.etag);
        }
        if (!putWhole(*manifest, conditional, progress, error)) return stop(error);
        ++progress.files;
        // The CDN may still hold the old pointer: read it until it is the new one.
        const int tries = request.publicUrl.empty() ? 3 : 10;
        bool current = false;
        for (int i = 0; i < tries && !current; ++i) {
            // No wait before the first try, so 10 tries take 27 s of waiting and 3 tries take 6 s.
            // The warning works out the same number.
            if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
            current = readBack(*manifest, error);
        }
        // Only a warning, and push still succeeds: the upload itself was accepted, and what
        // remains is a matter of the cache in front of it.
        if (!current) {
            console.out << "warning: manifest.txt is uploaded, but " << readUrl(manifestName)
                        << " still serves another one after " << (tries - 1) * 3
                        << " s: purge it on the CDN and set its minimum TTL to 0\n";
        }
    }
    if (client.retries > 0) {
        console.out << "retried " << countText(client.retries, "request")
                    << " (the server was busy or a connection was cut)\n";
    }
    console.out << "pushed " << countText(missing.size(), "object") << " ("
                << shortBytes(missingBytes) << "); " << alreadyThere << " already there\n";
    return exitOk;
}

// Seconds since 1970 of S3's "2024-05-01T12:00:00.000Z"; 0 when it does not read as one.
std::int64_t parseTime(const std::string& text) {
    // sscanf stops after the seconds, so the fraction and the "Z" are ignored. timegm reads the
    // fields as UTC, whatever the local time zone; the example above gives 1,714,564,800.
    std::tm parts{};
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
        return 0;
    }
    // tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and 4.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<std::int64_t>(timegm(&parts));
}

// Deletes store objects on the server that neither its own manifest nor the local store needs and
// that are older than the grace period. Whenever one of these inputs cannot be read it refuses
// before the first deletion, because a gap in what is needed would turn into deleted objects.
int Pusher::prune() {
    auto refuse = [&](const std::string& error) {
        console.err << printable(error) << "; nothing deleted\n";
        return exitFailed;
    };
    std::vector<StoreObject> objects;
    std::vector<std::string> leftovers;
    std::string error;
    StoreLock lock;
    if (!lock.acquireShared(request.store, error) ||
        !storeObjects(request.store, objects, leftovers, error)) {
        return refuse(error);
    }
    if (fileStatus(request.store / manifestName).kind == Kind::missing) {
        return refuse(request.storeText + " has no manifest.txt: it is not a store");
    }
    Listing listing;
    bool denied = false;
    if (!list(listing, denied, error)) return refuse(error);
    if (denied)
        return refuse("the server does not let these credentials list " + client.describe(prefix));

    // What the server's own manifest.txt needs stays, whatever the local store holds.
    Call get;
    get.key = fullKey(manifestName);
    const Response response = client.sendRetried(get);
    update::Manifest serving;
    if (response.status != 200 || !update::parse(response.body, serving)) {
        return refuse("cannot read a manifest.txt at " + client.describe(get.key) + " (" +
                      response.describe() + "): push the store first");
    }
    // The signature is named by the digest of the manifest's exact bytes, so the body is hashed as
    // received and not rebuilt from the parsed form.
    std::set<std::string> needed{manifestName, trustName,
                                 update::store::releaseName(serving.version),
                                 std::string(signaturesFolder) + "/" + sha256Of(response.body)};
    for (const auto& entry : serving.files) {
        needed.insert(update::store::contentName(entry.second.sha256));
        needed.insert(update::store::indexName(entry.second.sha256));
    }
    // And its patch list with the patches it offers: players holding an old content use them.
    const std::string listName = update::store::patchListName(sha256Of(response.body));
    needed.insert(listName);
    Call getList;
    getList.key = fullKey(listName);
    getList.bodyLimit = update::patchListLimit;
    getList.refuseLonger = true;
    const Response list = client.sendRetried(getList);
    std::vector<update::PatchOffer> offers;
    // A 404 means this release offers no patches, which is fine. A list that arrives but does not
    // parse falls through to the refusal below, as its status is not 404.
    if (list.status == 200 && update::parsePatchList(list.body, offers)) {
        for (const auto& offer : offers) {
            needed.insert(update::store::patchName(offer.oldSha256, offer.newSha256));
        }
    } else if (list.status != 404) {
        return refuse("cannot read " + client.describe(getList.key) + " (" + list.describe() +
                      "), so the patches it offers are unknown");
    }
    // The local store may be newer than the server, for example before a push or after one that
    // stopped; its objects are kept so that they need not be uploaded again.
    for (const auto& object : objects) needed.insert(object.key);

    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // A push uploads its objects before the manifest that names them, so to a prune running
    // meanwhile they look unneeded. The grace period covers that gap: with 7 days it is 604,800 s,
    // and an object exactly that old is no longer protected.
    const std::int64_t grace = static_cast<std::int64_t>(request.graceDays) * 86400;
    std::vector<std::pair<std::string, Remote>> doomed;
    std::uint64_t young = 0;
    for (const auto& [key, remote] : listing) {
        // Keys that do not follow the store's naming are left alone, so other things kept under
        // the same prefix survive.
        if (!isStoreKey(key) || needed.contains(key)) continue;
        const std::int64_t modified = parseTime(remote.lastModified);
        // A time that could not be read comes back as 0 and keeps the object; taken as a date, it
        // would make the object look decades old.
        if (modified == 0 || now - modified < grace) {
            ++young;
            continue;
        }
        doomed.emplace_back(key, remote);
    }
    std::uint64_t bytes = 0, deleted = 0;
    std::vector<std::string> errors(doomed.size());
    std::vector<char> done(doomed.size(), 0);
    if (!request.dryRun) {
        parallelFor(
            doomed.size(), request.jobs,
            [&](std::size_t i) {
                Call call;
                call.method = "DELETE";
                call.key = fullKey(doomed[i].first);
                const Response answer = client.sendRetried(call);
                // S3 answers a deletion with 204; 200 is taken as well for servers that reply that
                // way.
                done[i] = answer.status == 204 || answer.status == 200;
                if (!done[i])
                    errors[i] = failure("cannot delete " + client.describe(call.key), answer);
            },
            [] {});
    }
    bool failed = false;
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        const auto& [key, remote] = doomed[i];
        const std::int64_t days = (now - parseTime(remote.lastModified)) / 86400;
        // A failed deletion is reported and changes the exit code, but the others still count, and
        // a later prune finds the remaining object again. In a dry run nothing was attempted, so
        // `done` is not consulted.
        if (!request.dryRun && !done[i]) {
            console.err << printable(errors[i]) << "\n";
            failed = true;
            continue;
        }
        console.out << (request.dryRun ? "would delete " : "deleted ") << printable(key) << " ("
                    << bytesText(remote.size) << ", " << countText(days, "day") << " old)\n";
        ++deleted;
        bytes += remote.size;
    }
    console.out << (request.dryRun ? "would delete " : "deleted ") << countText(deleted, "object")
                << " (" << shortBytes(bytes) << "); kept " << countText(young, "object")
                << " the store no longer holds but younger than "
                << countText(request.graceDays, "day") << "\n";
    return failed ? exitFailed : exitOk;
}

}  // namespace

// Settles the destination, the endpoint and the credentials before a client exists, so a mistake
// in them ends here without a request being sent. The result is the exit code of the program's
// push or prune.
int pushStore(const PushRequest& request, Console& console) {
    std::string bucket, prefix, error;
    s3::Settings settings;
    if (!s3::parseBucketUrl(request.destination, bucket, prefix, error) ||
        !s3::loadSettings(environmentText, request.endpoint, settings, error)) {
        console.err << printable(error) << "; nothing " << (request.prune ? "deleted" : "pushed")
                    << "\n";
        return exitFailed;
    }
    Pusher pusher(request, console, std::move(settings), bucket, prefix);
    return request.prune ? pusher.prune() : pusher.push();
}

}  // namespace release
