// The file calls of the update engine and the tool beyond the launcher's own.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "launcher/file_ops.h"
#include "launcher/posix/native.h"

// Needs an existing file, as there is no O_CREAT. It is cut to `keep` bytes and writing goes on
// from there: with 150 bytes and keep 100, the last 50 go.
bool ExclusiveFile::openToResume(const std::wstring& name, std::uint64_t keep,
                                 std::string* reason) {
    path = name;
    int fd = ::open(narrow(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return failed(reason, "cannot write", narrow(path), errno);
    const auto offset = static_cast<off_t>(keep);
    if (ftruncate(fd, offset) != 0 || lseek(fd, offset, SEEK_SET) != offset) {
        const int error = errno;
        ::close(fd);
        return failed(reason, "cannot write", narrow(path), error);
    }
    handle = fd;
    return true;
}

std::filesystem::path pathOfLocal(const std::wstring& local) {
    return std::filesystem::path(narrow(local));
}

// Length 0 means up to the end of the file. This only starts the writing and does not wait, so it
// is no substitute for a flush.
void ExclusiveFile::startWriteback() {
    if (handle != invalid) sync_file_range(static_cast<int>(handle), 0, 0, SYNC_FILE_RANGE_WRITE);
}
