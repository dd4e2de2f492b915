#include "launcher/install.h"

#include "launcher/file_ops.h"
#include "launcher/http.h"
#include "launcher/local_files.h"
#include "launcher/sha256.h"

bool install(const std::string& baseUrl, const std::string& path, const update::File& file,
             std::string& error) {
    const std::wstring target = localPath(path);
    const std::wstring temporary = target + L".part";

    // Outermost first; the folder itself is never made, and failures show up at the next step.
    for (auto at = target.find(pathSeparator, folder.size()); at != std::wstring::npos;
         at = target.find(pathSeparator, at + 1)) {
        createDirectory(target.substr(0, at));
    }

    ExclusiveFile out(temporary);
    if (!out.isOpen()) {
        error = "cannot write " + path;
        return false;
    }

    Sha256 sha256;
    std::uint64_t received = 0;
    bool downloaded = httpGet(
        baseUrl + "files/" + file.sha256,
        [&](const char* bytes, std::uint64_t count) {
            received += count;
            sha256.add(bytes, count);
            if (received > file.size) return false;  // longer than the entry: never written
            return out.write(bytes, static_cast<std::uint32_t>(count));
        },
        error);
    out.close();

    auto fail = [&](const std::string& text) {
        if (!text.empty()) error = text;
        deleteFile(temporary);
        return false;
    };
    if (!downloaded) return fail({});
    if (received != file.size || sha256.hex() != file.sha256)
        return fail(path + " arrived damaged");
    switch (replaceFile(temporary, target)) {
        case Replaced::yes:
            return true;
        case Replaced::inUse:
            return fail("close mirask first (" + path + " is in use)");
        case Replaced::failed:
            break;
    }
    return fail("cannot replace " + path);
}
