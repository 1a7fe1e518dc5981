// A read or save that fails logs its code in the caller's options. That
// entry takes memory of its own: refused it, the failure must still end as
// a failure with its own code, the file on disk as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "3DModule/IO/3DIF/3DIFIo.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/IO/Amapi/AmapiIo.h"
#include "3DModule/IO/DXF/DxfIo.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "3DModule/IO/Lightwave/LightWaveSceneIo.h"
#include "3DModule/IO/Lxo/LxoIo.h"
#include "3DModule/IO/Maya/MayaAsciiIo.h"
#include "3DModule/IO/PLY/PlyIo.h"
#include "3DModule/IO/STL/StlIo.h"
#include "3DModule/IO/Truespace/TruespaceIo.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "CountedMemoryRefusal.h"
#include "LiveBlockCount.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

template <class PARSER>
std::unique_ptr<C3DParser> makeParser(CFileIo& owner) {
    return std::make_unique<PARSER>(owner);
}

// How a row's read or save fails: its file is missing, a folder stands
// where the file goes, or the file may not grow past 4 KiB, so that the
// written bytes never all reach it.
enum class Failure { kMissing, kFolder, kSizeLimit };

struct Row {
    char const* file;
    bool read;
    Failure failure;
    int32_t code;
    std::unique_ptr<C3DParser> (*make)(CFileIo&);
};

uint32_t ioFlags(Row const& row) { return row.read ? kFileParserSilent | kFileParserLoading : kFileParserSilent; }

// The process's file size limit lowered to 4 KiB (with the signal a write
// past it raises ignored) while the object lives.
class FileSizeLimit {
public:
    FileSizeLimit() : m_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &m_before);
        rlimit small = m_before;
        small.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;

private:
    rlimit m_before{};
    void (*m_handler)(int);
};

// How one run ended: the blocks the parser asked for, its result and code.
struct Ending {
    bool succeeded = false;
    int32_t code = 0;
    uint64_t blocks = 0;
};

// The row's read, or its save of the scene prepared as the I/O manager
// prepares it, by a new parser with the block of that number refused (0:
// none), counted from the parser's call on. Everything the run makes goes
// inside it, so that the blocks left are those lost.
Ending runRow(Row const& row, C3DScene& scene, std::string const& path, uint64_t refused, RefusalRun& run) {
    Ending ending;
    MakeThreadExceptionRegistry();
    run = CountedMemoryRefusal::Run(refused, [&] {
        std::optional<C3DIo> io;
        std::unique_ptr<C3DParser> parser;
        std::optional<CSceneImportOptions> importOptions;
        std::optional<CSceneExportOptions> exportOptions;
        C3DScene* copy = nullptr;
        CountedMemoryRefusal::Unrefused([&] {
            io.emplace(CFileNameSpec(path.c_str()), ioFlags(row));
            parser = row.make(*io);
            if (row.read) {
                importOptions.emplace(0);
                return;
            }
            exportOptions.emplace(0);
            parser->SaveDefaultOptions(*exportOptions);
            exportOptions->ApplyEffectiveFlags();
            exportOptions->targetFileName = path.c_str();
            copy = scene.InitExport(*exportOptions);
        });
        io->SetIoError(kIoSuccess);
        auto const finish = [&] {
            ending.blocks = CountedMemoryRefusal::count;
            ending.code = io->GetIoError();
            if (copy)
                scene.ReleaseExport(*exportOptions);
        };
        try {
            if (row.read) {
                C3DScene* const read = parser->Read(path.c_str(), *importOptions);
                ending.succeeded = read != nullptr;
                DeleteMe(static_cast<CInstanciatedObject*>(read));
            } else {
                ending.succeeded = parser->Save(path.c_str(), copy, *exportOptions);
            }
        } catch (...) {
            finish();
            throw;
        }
        finish();
    });
    return ending;
}

// The blocks of the failure's own entry: the same code logged in fresh
// options of the same I/O object.
uint64_t entryBlocks(Row const& row, std::string const& path) {
    uint64_t blocks = 0;
    CountedMemoryRefusal::Run(0, [&] {
        C3DIo io(CFileNameSpec(path.c_str()), ioFlags(row));
        CSceneImportOptions options(0);
        uint64_t const start = CountedMemoryRefusal::count;
        io.SetIoError(row.code, &options, IoLogInfo::error);
        blocks = CountedMemoryRefusal::count - start;
    });
    return blocks;
}

// What the folder holds: each name, and the bytes of each file.
std::string folderState(std::string const& folder) {
    std::string state;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        state += entry.path().filename().string();
        state += entry.is_directory() ? "/ " : "=" + readBytes(entry.path().string()) + " ";
    }
    return state;
}

// A read or save that fails logs its code last: each block of that entry
// refused in turn, the call still ends as a failure with its own code (the
// writers' -1 or 0, the readers' -1, -3 or -10), the folder as it was and
// no block kept. The memory exception of the refused entry passed out of
// the parser in its place, or, inside a reader's memory guard, turned the
// failure into -4.
TEST(FailedIoTest, FailureKeepsItsCodeWhenItsEntryIsRefused) {
    Row const rows[] = {
        {"scene.stl", true, Failure::kMissing, kIoCannotOpen, makeParser<CStlIo>},
        {"scene.3ds", true, Failure::kMissing, kIoCannotOpen, makeParser<C3DStudioIo>},
        {"scene.cob", true, Failure::kMissing, kIoCannotOpen, makeParser<CTruespaceIo>},
        {"scene.dxf", true, Failure::kMissing, kIoCannotOpen, makeParser<CDxfIo>},
        {"scene.obj", true, Failure::kMissing, kIoCannotOpen, makeParser<CWavefrontIo>},
        {"scene.a3d", true, Failure::kMissing, kIoCannotOpen, makeParser<CAmapiIo>},
        {"scene.lws", true, Failure::kMissing, kIoCannotOpen, makeParser<CLightwaveSceneIo>},
        {"scene.lwo", true, Failure::kMissing, kIoNoGeometry, makeParser<CLightwaveIo>},
        {"scene.lxo", true, Failure::kMissing, kIoBadData, makeParser<CLxoIo>},
        {"scene.3dif", true, Failure::kMissing, kIoCannotOpen, makeParser<C3DIFIo>},
        {"scene.stl", false, Failure::kSizeLimit, kIoFailed, makeParser<CStlIo>},
        {"scene.3ds", false, Failure::kSizeLimit, kIoFailed, makeParser<C3DStudioIo>},
        {"scene.cob", false, Failure::kSizeLimit, kIoFailed, makeParser<CTruespaceIo>},
        {"scene.lwo", false, Failure::kSizeLimit, kIoFailed, makeParser<CLightwaveIo>},
        {"scene.ply", false, Failure::kSizeLimit, kIoFailed, makeParser<CPlyIo>},
        {"scene.obj", false, Failure::kSizeLimit, kIoFailed, makeParser<CWavefrontIo>},
        {"scene.dxf", false, Failure::kSizeLimit, kIoFailed, makeParser<CDxfIo>},
        {"scene.ma", false, Failure::kSizeLimit, kIoFailed, makeParser<CMayaAsciiIo>},
        {"scene.stl", false, Failure::kFolder, kIoCannotOpen, makeParser<CStlIo>},
        {"scene.lxo", false, Failure::kFolder, kIoCannotOpen, makeParser<CLxoIo>},
        {"scene.3dif", false, Failure::kFolder, kIoCannotOpen, makeParser<C3DIFIo>},
    };
    C3DScene scene;
    format_testing::AddMesh(scene, nullptr, "sphere", mesh_testing::Sphere(40, 40, 0.0, 1));
    MakeOncePerProcessBlocks();
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.read ? "reading " : "saving ") + row.file);
        ScratchFolder folder;
        std::string const path = folder / row.file;
        if (row.failure == Failure::kFolder)
            std::filesystem::create_directory(path);
        else if (!row.read)
            writeBytes(path, "old");
        std::string const before = folderState(folder.path());
        std::optional<FileSizeLimit> limit;
        if (row.failure == Failure::kSizeLimit)
            limit.emplace();
        RefusalRun run;
        Ending const unrefused = runRow(row, scene, path, 0, run);
        ASSERT_FALSE(run.threw);
        ASSERT_FALSE(unrefused.succeeded);
        ASSERT_EQ(unrefused.code, row.code);
        uint64_t const entry = entryBlocks(row, path);
        ASSERT_GT(entry, 0u);
        ASSERT_GE(unrefused.blocks, entry);
        std::vector<std::string> faults;
        for (uint64_t refused = unrefused.blocks - entry + 1; refused <= unrefused.blocks; ++refused) {
            Ending const ending = runRow(row, scene, path, refused, run);
            std::string fault;
            if (run.threw)
                fault += " threw";
            else if (ending.succeeded || ending.code != row.code)
                fault += std::string(ending.succeeded ? " succeeded" : " failed") + " with code " +
                         std::to_string(ending.code);
            if (CountedMemoryRefusal::live != 0)
                fault += " kept " + std::to_string(CountedMemoryRefusal::live) + " blocks";
            if (folderState(folder.path()) != before)
                fault += " left the folder as " + folderState(folder.path());
            if (!fault.empty())
                faults.push_back("block " + std::to_string(refused) + " of " + std::to_string(unrefused.blocks) +
                                 ":" + fault);
        }
        EXPECT_TRUE(faults.empty()) << faults.size() << " of " << entry << " refusals, the first:" << faults.front();
    }
}

}  // namespace
}  // namespace kelvane
