#include "launcher/install.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/local_files.h"
#include "launcher/sha256.h"
#include "update/store_names.h"
#include "update/text.h"

namespace {

// Hashes and writes the chunks handed to it on two threads of its own, in order, while the
// caller receives the next ones. A fixed ring of chunk buffers bounds the memory.
class Pipeline {
  public:
    Pipeline(Sha256& sha256, ExclusiveFile& out) : sha256(sha256), out(out) {
        hasher = std::thread([this] {
            consume(hashed, [this](const Slot& slot) {
                this->sha256.add(slot.bytes.get(), slot.count);
                return true;
            });
        });
        writer = std::thread([this] {
            consume(written, [this](const Slot& slot) {
                return this->out.write(slot.bytes.get(), slot.count);
            });
        });
    }
    ~Pipeline() { close(); }

    // False once a write failed.
    bool add(const char* bytes, std::uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return queued - std::min(hashed, written) < ring.size(); });
        if (writeFailed) return false;
        Slot& slot = ring[queued % ring.size()];
        lock.unlock();
        std::copy(bytes, bytes + count, slot.bytes.get());
        slot.count = count;
        lock.lock();
        ++queued;
        changed.notify_all();
        return true;
    }

    // Waits for both threads; true when every chunk was written.
    bool close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed) return !writeFailed;
            closed = true;
        }
        changed.notify_all();
        hasher.join();
        writer.join();
        return !writeFailed;
    }

  private:
    struct Slot {
        std::unique_ptr<char[]> bytes = std::make_unique<char[]>(65536);
        std::uint64_t count = 0;
    };

    template <typename Use>
    void consume(std::uint64_t& done, Use use) {
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return done < queued || closed; });
            if (done == queued) return;
            const Slot& slot = ring[done % ring.size()];
            const bool skip = writeFailed;  // the download fails anyway
            lock.unlock();
            const bool ok = skip || use(slot);
            lock.lock();
            if (!ok) writeFailed = true;
            ++done;
            changed.notify_all();
        }
    }

    Sha256& sha256;
    ExclusiveFile& out;
    std::vector<Slot> ring = std::vector<Slot>(32);
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t queued = 0;  // chunks handed in; the rest guarded by `mutex` too
    std::uint64_t hashed = 0;
    std::uint64_t written = 0;
    bool writeFailed = false;
    bool closed = false;
    std::thread hasher;
    std::thread writer;
};

}  // namespace

Failure install(const std::string& baseUrl, const std::string& path, const update::File& file,
                std::string& error) {
    const Failure failure = download(baseUrl, path, file, error);
    return failure == Failure::none ? putInPlace(path, Durability::eachFile, error) : failure;
}

Failure download(const std::string& baseUrl, const std::string& path, const update::File& file,
                 std::string& error, const Transfer& transfer) {
    const std::atomic<bool>* cancel = transfer.cancel;
    const std::wstring target = localPath(path);
    const std::wstring temporary = target + L".part";

    // Outermost first; the folder itself is never made, and failures show up at the next step.
    update::forEachFolder(
        target, pathSeparator, [](const std::wstring& at) { createDirectory(at); }, folder.size());

    // A leftover the open could not empty (a read-only one) would fail every later run.
    deleteFile(temporary);
    ExclusiveFile out(temporary);
    if (!out.isOpen()) {
        error = "cannot write " + path;
        return Failure::cannotWrite;
    }

    Sha256 sha256;
    std::uint64_t received = 0;
    std::uint64_t announced = 0;  // bytes received when `transfer.received` was last called
    std::unique_ptr<Pipeline> pipeline;
    if (transfer.overlap == Overlap::hashAndWrite)
        pipeline = std::make_unique<Pipeline>(sha256, out);
    const std::string url = baseUrl + update::store::contentName(file.sha256);
    bool downloaded = httpGet(
        url,
        [&](const char* bytes, std::uint64_t count) {
            received += count;
            if (transfer.pace) transfer.pace(count);
            if (transfer.received && received - announced >= (8u << 20)) {
                announced = received;
                transfer.received(out);
            }
            if (pipeline) {
                // Past the entry's size nothing is handed on, as below.
                return received <= file.size && !(cancel && *cancel) && pipeline->add(bytes, count);
            }
            sha256.add(bytes, count);
            if (received > file.size) return false;  // longer than the entry: never written
            if (cancel && *cancel) return false;
            return out.write(bytes, count);
        },
        error);
    // A write that failed after the last chunk was received stops the download all the same.
    if (pipeline && !pipeline->close() && downloaded) {
        downloaded = false;
        error = "download of " + url + " stopped";
    }
    out.close();

    if (downloaded && received == file.size && sha256.hex() == file.sha256) return Failure::none;
    if (downloaded) error = path + " arrived damaged";
    if (!(transfer.keepCut && error == "download of " + url + " cut")) deleteFile(temporary);
    return downloaded ? Failure::damaged : Failure::downloadFailed;
}

Failure putInPlace(const std::string& path, Durability durability, std::string& error) {
    const std::wstring target = localPath(path);
    const std::wstring temporary = target + L".part";
    const Replaced replaced = durability == Durability::eachFile ? replaceFile(temporary, target)
                                                                 : moveFile(temporary, target);
    if (replaced == Replaced::yes) return Failure::none;
    const bool inUse = replaced == Replaced::inUse;
    error = inUse ? "close mirask first (" + path + " is in use)" : "cannot replace " + path;
    deleteFile(temporary);
    return inUse ? Failure::inUse : Failure::cannotReplace;
}
