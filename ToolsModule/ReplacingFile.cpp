#include "ToolsModule/ReplacingFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {

namespace {

// The umask without changing it (umask(2) would, for every thread).
mode_t processUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0)
            return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    return 022;
}

mode_t targetPermissions(char const* target) {
    struct stat existing;
    if (::stat(target, &existing) == 0)
        return existing.st_mode & 0777;
    return 0666 & ~processUmask();
}

}  // namespace

ReplacingFile::ReplacingFile(CXTString<char> const& target, bool silent, uint32_t flags)
    : m_target(target), m_file(silent, flags) {}

ReplacingFile::~ReplacingFile() { Discard(); }

bool ReplacingFile::Open() { return Reserve() && m_file.OpenFile(m_temporary.c_str(), false); }

bool ReplacingFile::Reserve() {
    struct stat existing;
    if (::stat(m_target.GetString(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return false;
    std::string pattern = std::string(m_target.GetString()) + ".XXXXXX.tmp";
    int const descriptor = ::mkstemps(pattern.data(), 4);
    if (descriptor < 0)
        return false;
    m_temporary = pattern;
    bool const ready = ::fchmod(descriptor, targetPermissions(m_target.GetString())) == 0;
    ::close(descriptor);
    return ready;
}

bool ReplacingFile::Commit() {
    bool const closed = !m_file.GetFile() || m_file.CloseFile(false);
    if (!closed || std::rename(m_temporary.c_str(), m_target.GetString()) != 0) {
        Discard();
        return false;
    }
    m_temporary.clear();
    return true;
}

void ReplacingFile::Discard() {
    if (m_file.GetFile())
        m_file.CloseFile(true);
    if (!m_temporary.empty())
        xFileDelete(m_temporary.c_str());
    m_temporary.clear();
}

}  // namespace kelvane
