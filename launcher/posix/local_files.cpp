/*
 * Reaches a folder's files through POSIX calls: setFolder stores the prefix that localPath puts
 * before a name, and present looks up the joined path, so the folder has to be set first.
 */
#include "launcher/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/posix/native.h"

const wchar_t pathSeparator = L'/';

std::wstring localPath(const std::string& path) { return folder + widen(path); }

std::string readFile(const std::wstring& path) {
    std::string content;
    int fd = open(narrow(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return content;
    char buffer[65536];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof(buffer))) > 0) {
        content.append(buffer, static_cast<std::size_t>(count));
    }
    close(fd);
    return content;
}

bool present(const std::string& path, std::uint64_t size) {
    struct stat info;
    if (stat(narrow(localPath(path)).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    // Size alone decides; the content is not read.
    return static_cast<std::uint64_t>(info.st_size) == size;
}

void setFolder(const std::filesystem::path& dir) {
    folder = widen(dir.string());
    // localPath adds no separator, so "/opt/app" is kept as "/opt/app/"; an empty folder stays
    // empty.
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
}
