// Test helper: the descriptors this process holds open on a file, and
// whether a program it starts would be handed them (close-on-exec unset).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace descriptor_testing {

// The descriptors open on the file at the path (links and "." in the path
// resolved, as the kernel names the file).
inline std::vector<int> descriptorsOn(const std::string& path) {
    std::vector<int> found;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return found;
    const int own = ::dirfd(folder);
    while (dirent* entry = ::readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || descriptor == own)
            continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, size_t(length)) == resolved)
            found.push_back(descriptor);
    }
    ::closedir(folder);
    return found;
}

// How many descriptors open on the file a started program would inherit.
inline int inheritedOn(const std::string& path) {
    int inherited = 0;
    for (int descriptor : descriptorsOn(path))
        inherited += (::fcntl(descriptor, F_GETFD) & FD_CLOEXEC) == 0;
    return inherited;
}

}  // namespace descriptor_testing
