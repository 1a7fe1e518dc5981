// brivenna, the command-line host: reads any scene format the I/O manager
// offers, prints its counts, converts it, or reduces it with the scene
// optimizer. Output goes through a temporary folder beside OUT and is renamed
// into place only on success, so a failure leaves no half file and IN is
// never touched. Errors are one line on stderr and a non-zero exit.
//
//   brivenna info FILE
//   brivenna convert IN OUT
//   brivenna reduce IN OUT --ratio R | --points N | --hausdorff D
//   brivenna serve [--port P]   the stand-in sync host on loopback (4768 by
//                               default), logging JSON lines on stdout until
//                               SIGINT or SIGTERM
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "Brivenna/HostLog.h"
#include "Brivenna/StandInHost.h"
#include "ToolsModule/FileIo.h"
#include "ToolsModule/KelvaneApplication.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XStringTools.h"
#include "ToolsModule/posix/XThread.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XObject.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

using namespace kelvane;

namespace {

// Exit codes.
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;
// A run stopped by a signal exits with 128 and the signal's number (130 for Ctrl-C).
constexpr int kExitSignalBase = 128;

// Optimize flags: the value is a ratio of faces to keep, or with 0x20 of points.
constexpr unsigned int kReduceFacesByRatio = 0x1;
constexpr unsigned int kReducePointsByRatio = 0x21;

// The I/O result codes with the message each gives (the library's own texts are empty here).
struct IoMessage {
    int code;
    char const* text;
};
constexpr IoMessage kIoMessages[] = {
    {kIoCannotOpen, "cannot open the file"},
    {kIoNotSupported, "no reader or writer for this file type"},
    {kIoBadData, "the file is damaged or not in the format its name says"},
    {kIoOutOfMemory, "out of memory"},
    {kIoException, "the reader or writer failed"},
    {kIoInvalidExportFile, "the output file cannot be written"},
    {kIoNothingToExport, "nothing to write"},
    {kIoNoGeometry, "the file holds no mesh, curve or patch"},
    {kIoCancelled, "cancelled"},
};

// The signal that asked the run to stop, 0 before any. Other threads read it
// (the reduction's workers, the read's watcher); a lock-free atomic is safe
// to set in the handler.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets it");

void onInterrupt(int signal) { interrupted = signal; }

void catchSignal(int signal) {
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Control characters with an escape of their own; the others are written \xHH.
struct ShortEscape {
    char control;
    char const* escape;
};
constexpr ShortEscape kShortEscapes[] = {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};

// The text with each control character written as an escape: the paths and
// values an error names come from the command line or from a file, and a
// line end in one split the error's single line, an escape sequence acted
// on the terminal.
std::string escapeControls(std::string const& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char const c : text) {
        unsigned char const byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
            continue;
        }
        char const* escape = nullptr;
        for (ShortEscape const& row : kShortEscapes)
            if (row.control == c)
                escape = row.escape;
        char code[8];
        if (!escape) {
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            escape = code;
        }
        escaped += escape;
    }
    return escaped;
}

[[noreturn]] void fail(std::string const& message, int code = kExitFailed) {
    std::fprintf(stderr, "brivenna: %s\n", escapeControls(message).c_str());
    std::exit(code);
}

[[noreturn]] void failCancelled() {
    fail("cancelled, nothing written", kExitSignalBase + (interrupted ? int(interrupted) : SIGINT));
}

std::string ioMessage(CFileIo const& io, bool reading) {
    CXTString<char> const own = io.GetIoErrorTxt();
    if (io.GetIoError() == kIoErrorText && !own.IsEmpty())
        return own.GetString();
    // The reader or writer gave up without saying why.
    if (io.GetIoError() == kIoFailed)
        return reading ? "no reader here takes this form of the format" : "the writer failed";
    for (IoMessage const& row : kIoMessages)
        if (row.code == io.GetIoError())
            return row.text;
    return "failed (code " + std::to_string(io.GetIoError()) + ")";
}

struct SceneHolder {
    C3DScene* scene = nullptr;
    ~SceneHolder() {
        if (scene)
            DeleteMe(static_cast<CInstanciatedObject*>(scene));
    }
};

// While it stands, an interrupt marks the thread that made it cancelled, so
// that a reader stops where it polls the mark instead of reading a big file
// to its end first. A signal handler cannot set the mark (it takes a lock),
// so a watching thread does.
class CancelOnInterrupt {
public:
    CancelOnInterrupt() : m_reader(CXThread::GetCurrentThreadID()), m_watcher([this] { Watch(); }) {}
    ~CancelOnInterrupt() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_done = true;
        }
        m_wake.notify_one();
        m_watcher.join();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_done && !interrupted)
            m_wake.wait_for(lock, std::chrono::milliseconds(20));
        if (interrupted)
            SetCancelThread(true, m_reader);
    }

    uint64_t const m_reader;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_watcher;
};

// Says on stderr what a reader or a writer logged as a warning or an error
// on the way to a scene or a file it still made: a mesh too large for the
// format left out, a face naming a point the file lacks, UVs that do not fit
// their mesh. The run must not pass for a whole copy, yet it still ends
// well. One line per text, in the order first met; a text logged again (a
// damaged file can log one per face) is counted on its line instead of
// flooding the terminal. Names in the text come from the input, so control
// characters are made harmless.
void reportLog(CIoOptions const& options, char const* undescribed) {
    std::vector<std::pair<std::string, int>> lines;
    std::unordered_map<std::string, size_t> seen;
    for (int i = 0; i < options.GetLogInfoCount(); ++i) {
        IoLogInfo const entry = options.GetLogInfo(i);
        if (entry.level < IoLogInfo::warning)
            continue;
        std::string const text = entry.text.IsEmpty() ? undescribed : OneLineText(entry.text.GetString()).GetString();
        auto const found = seen.emplace(text, lines.size());
        if (found.second)
            lines.emplace_back(text, 1);
        else
            ++lines[found.first->second].second;
    }
    for (auto const& line : lines) {
        if (line.second == 1)
            std::fprintf(stderr, "brivenna: warning: %s\n", line.first.c_str());
        else
            std::fprintf(stderr, "brivenna: warning: %s (%d times)\n", line.first.c_str(), line.second);
    }
}

C3DScene* readScene(std::string const& path) {
    if (access(path.c_str(), R_OK) != 0)
        fail("cannot read " + path + ": " + std::strerror(errno));
    // Only a regular file is read: a folder passes the check above and the
    // readers would open it as a file; a device (/dev/zero) never ends; a
    // named pipe is opened twice (a look, then the read), so the second open
    // waits for a writer that has gone.
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        fail("cannot read " + path + ": " + (S_ISDIR(status.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    // The defaults the read takes without options; given here for the
    // warnings the reader logs into them.
    CSceneImportOptions options(0);
    C3DScene* scene = nullptr;
    try {
        CancelOnInterrupt const cancel;
        scene = io.Read(&options);
    } catch (...) {
        // A reader that throws (the native file cut short, say) has set the
        // error code the message gives.
        XDeleteThreadException();
    }
    // Ctrl-C during the read cancels the run, whatever the read made of it:
    // info would print the counts and end well, as if it never came.
    if (interrupted) {
        if (scene)
            DeleteMe(static_cast<CInstanciatedObject*>(scene));
        failCancelled();
    }
    if (!scene)
        fail("cannot read " + path + ": " + ioMessage(io, true));
    reportLog(options, "the reader reported a problem it did not describe");
    return scene;
}

// ---- writing through a temporary folder ----------------------------------------------------------

std::string nameOf(std::string const& path) {
    std::string::size_type const slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name OUT is written under in the temporary folder: the name of the file
// it leads to (companions such as a material library are named after it)
// with OUT's own extension, which chooses the format, as it does for a file
// that is no link ("x.stl" leading to "y.obj" is written as STL).
std::string writtenName(std::string const& given, std::string const& target) {
    std::string::size_type const givenDot = given.rfind('.');
    std::string::size_type const targetDot = target.rfind('.');
    std::string const stem = targetDot == std::string::npos || targetDot == 0 ? target : target.substr(0, targetDot);
    return givenDot == std::string::npos || givenDot == 0 ? stem : stem + given.substr(givenDot);
}

std::vector<std::string> filesIn(std::string const& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

void removeFolder(std::string const& folder) {
    for (std::string const& name : filesIn(folder))
        unlink((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}

// Why a written file may not be moved to the path; empty when it may:
// nothing is there, or a regular file this process may write to. A
// read-only file is kept, as the writers keep it (the temporary file beside
// it takes its mode and cannot be opened to write); a rename alone would
// replace it. So is anything that is no regular file: a rename would put a
// plain file in place of a device or a named pipe (/dev/null, for root).
std::string whyNotReplaced(std::string const& path) {
    struct stat existing;
    if (stat(path.c_str(), &existing) != 0)
        return std::string();
    if (S_ISDIR(existing.st_mode))
        return std::strerror(EISDIR);
    if (!S_ISREG(existing.st_mode))
        return "not a regular file";
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return std::strerror(errno);
    return std::string();
}

// Renames a written file over the one of its name, durably. A file that was
// there keeps its permissions (the new one was made in the temporary folder
// under the umask, and a private file must not become readable by others)
// and, as far as this process may give them, its owner and group.
// A link there stays one: the file it leads to is replaced.
bool moveIntoPlace(std::string const& from, std::string const& to) {
    std::string const target = FollowLinks(to);
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        chmod(from.c_str(), existing.st_mode & 0777) != 0)
        return false;
    return ReplaceByRename(from.c_str(), target.c_str());
}

// Fails the run, before anything is read, for an OUT that cannot be written
// as named: the I/O layer takes a backslash for a folder separator, so that
// "a\b.3ds" was written as a/b.3ds, moved beside OUT as a companion folder,
// and the run then failed for want of OUT.
void checkOutputName(std::string const& out) {
    if (nameOf(out).find('\\') != std::string::npos)
        fail("cannot write " + out + ": a backslash in a file name is read as a folder separator");
}

// Writes the scene under OUT's name inside a new folder beside it, then moves
// every written file into place, OUT itself last (a format may write
// companions, such as a material library, that OUT names).
void saveScene(C3DScene& scene, std::string const& out) {
    // From here on SIGTERM (kill, timeout) and SIGHUP (the terminal or the
    // ssh session closed) are caught as Ctrl-C is: the write then ends and
    // its temporary folder goes, where the default action left the folder
    // with a part of the file in it. Before, they end the run at once with
    // nothing begun.
    catchSignal(SIGTERM);
    catchSignal(SIGHUP);
    // A write past the file-size limit (ulimit -f) then fails with EFBIG and
    // is reported as a full disk is, where SIGXFSZ's default action ended the
    // run without a word and left the temporary folder with a part of the file.
    signal(SIGXFSZ, SIG_IGN);
    if (interrupted)
        failCancelled();
    // OUT as a link to a file elsewhere stays a link: that file is written,
    // under its own name, with its companions beside it, as the writers do.
    std::string const target = FollowLinks(out);
    std::string const folder = FolderOf(target);
    std::string const name = writtenName(nameOf(out), nameOf(target));
    if (name.empty())
        fail("no output file name in " + out);
    // A folder, a device or a pipe at OUT fails the run before anything is
    // written (its companions would be moved into place before OUT failed to be).
    struct stat existing;
    if (stat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        fail("cannot write " + out + ": " + whyNotReplaced(target));
    std::string pattern = folder + "/.brivenna-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        fail("cannot write in " + folder + ": " + std::strerror(errno));
    std::string const temporary(buffer.data());
    std::string const written = temporary + "/" + name;

    C3DIo io(CFileNameSpec(written.c_str()), kFileParserSilent);
    // Paths inside the file (texture maps) are made relative to the folder
    // OUT ends in, not to the temporary one.
    CSceneExportOptions options(0);
    // The folder is resolved, so that relative paths never go through "..".
    if (char* const resolved = realpath(folder.c_str(), nullptr)) {
        options.finalFileName = (std::string(resolved) + "/" + name).c_str();
        std::free(resolved);
    }
    bool saved = false;
    try {
        saved = io.Save(&scene, &options);
    } catch (...) {
        saved = false;
    }
    if (!saved) {
        std::string const message = ioMessage(io, false);
        removeFolder(temporary);
        fail("cannot write " + out + ": " + message);
    }
    if (interrupted) {
        removeFolder(temporary);
        failCancelled();
    }
    std::vector<std::string> names = filesIn(temporary);
    // A read-only file, or no regular file, at OUT or at a companion's place
    // is kept: the run fails before any file is moved.
    for (std::string const& file : names) {
        std::string const refused = whyNotReplaced(file == name ? target : FollowLinks(folder + "/" + file));
        if (!refused.empty()) {
            removeFolder(temporary);
            fail("cannot write " + (file == name ? out : folder + "/" + file) + ": " + refused);
        }
    }
    for (std::string const& file : names) {
        if (file == name)
            continue;
        if (!moveIntoPlace(temporary + "/" + file, folder + "/" + file)) {
            removeFolder(temporary);
            fail("cannot write " + folder + "/" + file + ": " + std::strerror(errno));
        }
    }
    if (!moveIntoPlace(written, target)) {
        int const error = errno;
        removeFolder(temporary);
        fail("cannot write " + out + ": " + std::strerror(error));
    }
    removeFolder(temporary);
    reportLog(options, "the writer reported a problem it did not describe");
}

// ---- info ------------------------------------------------------------------------------------------

int runInfo(std::string const& path) {
    SceneHolder holder;
    holder.scene = readScene(path);
    C3DScene& scene = *holder.scene;
    int nodes = 0;
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    while (scene.GetNextNode(cursor))
        ++nodes;
    int objects = 0;
    cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkSharedOnce, nullptr, nullptr);
    while (scene.GetNextNode(cursor))
        ++objects;
    // Materials the geometry uses: writers leave unused ones out, so a
    // converted file gives the same count.
    CMaterialUseMap uses;
    int const materials = scene.GetMaterials(nullptr, uses, true);
    std::printf("nodes %d\nobjects %d\npoints %d\nfaces %d\nmaterials %d\n", nodes, objects, scene.GetPointNbr(),
                scene.GetFaceNbr(), materials);
    // The counts are the command's whole result: a full disk or a closed
    // stdout must not pass for success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail("cannot write the counts of " + path + ": " + std::strerror(errno));
    return 0;
}

int runConvert(std::string const& in, std::string const& out) {
    SceneHolder holder;
    holder.scene = readScene(in);
    saveScene(*holder.scene, out);
    return 0;
}

// ---- reduce ---------------------------------------------------------------------------------------

// Draws a bar on stderr from the run's events; answers cancel queries. The
// runs of one command share its line, each redrawing it from the start;
// Finish ends it, so that nothing printed after lands on it.
struct ProgressBar {
    bool draw = false;
    int shown = -1;
    bool open = false;  // the bar's line is on screen, not ended yet

    void Finish() {
        if (!open)
            return;
        std::fputs("\n", stderr);
        std::fflush(stderr);
        open = false;
    }

    static bool Callback(unsigned int event, QuennerProgressInfo const& info, void* user) {
        auto* bar = static_cast<ProgressBar*>(user);
        if (event == kEventCancelQuery)
            return interrupted != 0;
        if (!bar->draw)
            return false;
        double done = 0.0;
        if (info.m_severalMeshes)
            done = info.m_meshRange ? double(info.m_meshPos) / info.m_meshRange : 1.0;
        else if (info.m_range)
            done = double(info.m_pos.load()) / info.m_range;
        if (event == kEventRunEnd)
            done = 1.0;
        int const percent = static_cast<int>(std::min(1.0, done) * 100.0);
        if (percent != bar->shown) {
            bar->shown = percent;
            char line[64] = {};
            int const filled = percent * 30 / 100;
            std::snprintf(line, sizeof line, "\rreducing [%-30.*s] %3d%%", filled, "##############################",
                          percent);
            std::fputs(line, stderr);
            std::fflush(stderr);
            bar->open = true;
        }
        // The next run starts its own bar.
        if (event == kEventRunEnd)
            bar->shown = -1;
        return false;
    }
};

double parseNumber(char const* text, char const* option) {
    char* end = nullptr;
    errno = 0;
    double const value = std::strtod(text, &end);
    // strtod takes "nan" too, which no option's range test can word right.
    if (errno != 0 || end == text || *end != '\0' || std::isnan(value))
        fail(std::string("bad value for ") + option + ": " + text, kExitUsage);
    return value;
}

// Whether the writers see the node: the export preparation leaves out a
// hidden node (node flag 1) holding a mesh, curve or patch, together with
// everything below it; a hidden node without geometry stays. The answer is
// kept for every node passed on the way up, so that the nodes of a deep
// chain do not each walk it to the root.
bool isWritten(C3DSceneNode* node, std::unordered_map<CTreeNode const*, bool>& known) {
    std::vector<CTreeNode const*> passed;
    bool written = true;
    for (CTreeNode* up = node; up; up = CTree::GetParent(up)) {
        auto const found = known.find(up);
        if (found != known.end()) {
            written = found->second;
            break;
        }
        passed.push_back(up);
        auto* const above = static_cast<C3DSceneNode*>(up);
        if (above->IsFlagSet(kNodeHidden) && above->IsGeomObject()) {
            written = false;
            break;
        }
    }
    for (CTreeNode const* below : passed)
        known.emplace(below, written);
    return written;
}

// The removable points of the nodes OUT will hold, an object shared by
// several of them once per node as the file holds it. A point budget spread
// over hidden meshes too would lose their share with them.
int64_t writtenRemovablePoints(C3DScene& scene, CSceneOptimizer const& optimizer) {
    int64_t sum = 0;
    std::unordered_map<CTreeNode const*, bool> known;
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = scene.GetNextNode(cursor))
        if (C3DExtObject const* const object = optimizer.GetExtObject(node, false))
            if (isWritten(node, known))
                sum += object->GetInitialRemovablePointsNumber();
    return sum;
}

// Runs a step of the reduction, which throws only for want of memory: the run
// then fails, saying so, where the exception ended the program (abort).
template <class STEP>
void reductionStep(std::string const& in, ProgressBar& bar, STEP step) {
    try {
        step();
    } catch (...) {
        XDeleteThreadException();
        bar.Finish();
        fail("cannot reduce " + in + ": out of memory");
    }
}

// Reads IN into the holder and hands it to the optimizer as reduction objects.
void prepareReduction(std::string const& in, SceneHolder& holder, CSceneOptimizer& optimizer, ProgressBar& bar,
                      bool record) {
    holder.scene = readScene(in);
    optimizer.SetScene(*holder.scene, false);
    bar.draw = isatty(STDERR_FILENO) != 0;
    // Set first, so that Ctrl-C also stops the preparation.
    optimizer.SetProgressCallback(&ProgressBar::Callback, &bar);
    optimizer.SetFlag(kOptimizerRecord, record);
    // Meshes become reduction objects with the default scene mode.
    reductionStep(in, bar, [&] { optimizer.ModifyScene(kModifyConvert); });
}

int runReduce(std::string const& in, std::string const& out, bool byPoints, double amount) {
    SceneHolder holder;
    CSceneOptimizer optimizer;
    ProgressBar bar;
    prepareReduction(in, holder, optimizer, bar, false);

    double ratio = amount;
    unsigned int flags = kReduceFacesByRatio;
    if (byPoints) {
        // Every object keeps its share of the points to keep.
        int64_t const removable = writtenRemovablePoints(*holder.scene, optimizer);
        ratio = removable > 0 ? std::min(1.0, amount / static_cast<double>(removable)) : 1.0;
        flags = kReducePointsByRatio;
    }
    bool cancelled = false;
    reductionStep(in, bar, [&] { optimizer.Optimize(ratio, cancelled, flags); });
    bar.Finish();
    if (cancelled || interrupted)
        failCancelled();
    C3DScene* const scene = optimizer.GetScene(0);
    optimizer.DetachScene();
    saveScene(*scene, out);
    return 0;
}

// Each object at its smallest level whose distance to the original stays below
// the similarity (relative to its bounding-box diagonal).
int runReduceToDistance(std::string const& in, std::string const& out, double similarity) {
    SceneHolder holder;
    CSceneOptimizer optimizer;
    ProgressBar bar;
    prepareReduction(in, holder, optimizer, bar, true);
    reductionStep(in, bar, [&] { optimizer.MagicQuennerOptimization(0, similarity, kApplyToAll, false); });
    bar.Finish();
    if (interrupted)
        failCancelled();
    C3DScene* scene = optimizer.GetScene(0x20);
    // Nothing in the file could be reduced (it holds curves or patches
    // only): it is written as it is, as a reduction by ratio writes it.
    if (!scene) {
        scene = optimizer.GetScene(0x1);
        optimizer.DetachScene();
    }
    saveScene(*scene, out);
    return 0;
}

// ---- serve ----------------------------------------------------------------------------------------

int runServe(unsigned short port) {
    StandInHost host;
    // Answers that let a sender run every step, group queries included.
    host.SetAcceptMode(CTandrel::SyncGroupQuery);
    host.SetCollapseMode(CTandrel::CollapseNoSubType, 0);
    HostLog log(stdout);
    log.Attach(host);
    if (!host.InitReceiver(port))
        fail("cannot listen on port " + std::to_string(port));
    log.Write("{\"listening\":" + std::to_string(port) + "}");
    // A log that cannot be written (a full disk) is said at once, and the
    // run ends failed; the host serves on meanwhile, so that no sender is
    // left without its answer. A reader that has gone (`serve | head -1`)
    // chose to read no more: that is no failure.
    bool logLost = false;
    auto const sayIfLost = [&] {
        int const failure = log.Failure();
        if (!logLost && failure != 0 && failure != EPIPE) {
            logLost = true;
            std::fprintf(stderr, "brivenna: cannot write the log: %s\n", std::strerror(failure));
        }
    };
    while (!interrupted) {
        sayIfLost();
        usleep(20000);
    }
    host.CloseReceiver();
    sayIfLost();
    return logLost ? kExitFailed : 0;
}

unsigned short parsePort(char const* text) {
    double const port = parseNumber(text, "--port");
    if (!(port >= 1 && port <= 65535) || port != static_cast<unsigned short>(port))
        fail("--port must be a whole number from 1 to 65535", kExitUsage);
    return static_cast<unsigned short>(port);
}

[[noreturn]] void usage() {
    fail("usage: brivenna info FILE | convert IN OUT | reduce IN OUT --ratio R | --points N | --hausdorff D | "
         "serve [--port P]",
         kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        usage();
    std::string const command = argv[1];
    // Ctrl-C is caught from the start: one during start-up or reading still
    // cancels the run, and nothing is written.
    catchSignal(SIGINT);
    if (command == "serve") {
        // serve ends on SIGTERM as on Ctrl-C.
        catchSignal(SIGTERM);
        // The log's reader may go while the host serves on (`serve | head`,
        // a script that read the listening line and closed its end): a log
        // line then fails to go out, where SIGPIPE would end the host in the
        // middle of a sender's request.
        signal(SIGPIPE, SIG_IGN);
    }
    // Start-up prints the program's path on stdout; info's output is the counts alone.
    std::fflush(stdout);
    int const savedOut = dup(STDOUT_FILENO);
    int const nullOut = open("/dev/null", O_WRONLY);
    if (savedOut >= 0 && nullOut >= 0)
        dup2(nullOut, STDOUT_FILENO);
    // The format plug-in is looked for beside the program itself: the name it
    // was started by (argv[0]) may be a link in another folder, where none is.
    InitKelvaneApplication(nullptr, kAppFileTypes | kAppPlugins, nullptr);
    std::fflush(stdout);
    if (savedOut >= 0 && nullOut >= 0)
        dup2(savedOut, STDOUT_FILENO);
    if (nullOut >= 0)
        close(nullOut);
    if (savedOut >= 0)
        close(savedOut);

    int result = kExitUsage;
    if (command == "serve" && (argc == 2 || (argc == 4 && std::string(argv[2]) == "--port"))) {
        result = runServe(argc == 4 ? parsePort(argv[3]) : ExchangerCallbacks::kDefaultPort);
    } else if (command == "info" && argc == 3) {
        result = runInfo(argv[2]);
    } else if (command == "convert" && argc == 4) {
        checkOutputName(argv[3]);
        result = runConvert(argv[2], argv[3]);
    } else if (command == "reduce" && argc == 6) {
        checkOutputName(argv[3]);
        std::string const option = argv[4];
        if (option == "--ratio") {
            double const ratio = parseNumber(argv[5], "--ratio");
            if (!(ratio >= 0.0 && ratio <= 1.0))
                fail("--ratio must be between 0 and 1", kExitUsage);
            result = runReduce(argv[2], argv[3], false, ratio);
        } else if (option == "--points") {
            double const points = parseNumber(argv[5], "--points");
            if (!(points >= 0.0))
                fail("--points must not be negative", kExitUsage);
            result = runReduce(argv[2], argv[3], true, points);
        } else if (option == "--hausdorff") {
            double const distance = parseNumber(argv[5], "--hausdorff");
            if (!(distance > 0.0 && distance <= 1.0))
                fail("--hausdorff must be above 0 and at most 1", kExitUsage);
            result = runReduceToDistance(argv[2], argv[3], distance);
        } else {
            usage();
        }
    } else {
        usage();
    }
    CloseKelvaneApplication(kAppFileTypes | kAppPlugins);
    return result;
}
