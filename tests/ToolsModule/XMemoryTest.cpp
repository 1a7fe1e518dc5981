/*
 * Checks how the toolkit's allocation functions use the hooks in the global record
 * memoryCallbackNotify and when they fall back on the C library. The first tests install hooks
 * that log each call in g_log, then read the log for order, kind and size. The resize tests run
 * the same table under three allocators, and the last part fills real buffers (custom data, files,
 * strings, a socket payload) under a host without a reallocation and counts the blocks still live.
 * Record and log are process-wide, so a block has to be released while hooks that match its origin
 * are installed, and the fixture resets both around each test.
 */
#include "ToolsModule/XMemoryMacros.h"

#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostWithoutReallocation.h"
#include "RawSocketPeer.h"
#include "ScratchFolder.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XMemFile.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XSocket.h"

namespace kelvane {
namespace {

// Records every hook call; hands out memory from the C library.
struct HookLog {
    // One entry for each allocate or release call, in call order. The reallocate hook receives no
    // kind, so it is counted in reallocs instead.
    std::vector<uint64_t> kinds;
    uint64_t lastSize = 0;
    int reallocs = 0;
};
// Global because the hooks are plain function pointers with no argument through which a log could
// be passed.
HookLog g_log;

// A request for 0 bytes becomes 1, so a null result can only mean that memory ran out.
void* countingAllocate(uint64_t size, uint64_t kind) {
    g_log.kinds.push_back(kind);
    g_log.lastSize = size;
    return std::calloc(1, size ? size : 1);
}
void* countingReallocate(void* pointer, uint64_t size) {
    ++g_log.reallocs;
    g_log.lastSize = size;
    return std::realloc(pointer, size);
}
void countingRelease(void* pointer, uint64_t kind) {
    g_log.kinds.push_back(kind);
    std::free(pointer);
}

class MemoryHookTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = HookLog(); }
    // Empties the record after the test, so that code run later in the same process doesn't call
    // into these hooks.
    void TearDown() override { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
};

TEST_F(MemoryHookTest, EmptyRecordUsesCLibrary) {
    auto* block = static_cast<unsigned char*>(xcalloc(3, 8));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(block[i], 0);
    xfree(block);
    // Null must be accepted as a block that needs no release.
    xfree(nullptr);
    EXPECT_TRUE(g_log.kinds.empty());
}

TEST_F(MemoryHookTest, CountingHookSeesEveryKind) {
    memoryCallbackNotify = MemoryCallbacks{countingAllocate, countingReallocate, countingRelease};
    void* a = xmalloc(10);
    void* b = xcalloc(4, 6);
    EXPECT_EQ(g_log.lastSize, 24u);  // one call with the product
    void* c = xnew(32);
    a = xrealloc(a, 100);
    EXPECT_EQ(g_log.reallocs, 1);
    EXPECT_EQ(g_log.lastSize, 100u);
    xfree(a);
    xfree(b);
    xdelete(c);
    // Traced: xmalloc logs 1, xcalloc 2, xnew 4, the two xfree calls 3 each and xdelete 5. The
    // xrealloc call leaves no entry here.
    EXPECT_EQ(g_log.kinds, (std::vector<uint64_t>{1, 2, 4, 3, 3, 5}));
}

// Each hook is looked up on its own: with release left null, only the two allocations appear in
// the log. This works just because countingAllocate takes its memory from calloc, which free()
// accepts.
TEST_F(MemoryHookTest, OnlyAllocateSetStillReleasesThroughCLibrary) {
    memoryCallbackNotify.allocate = countingAllocate;
    void* a = xmalloc(8);
    void* b = xnew(8);
    xfree(a);    // reaches free(): the hook memory came from calloc
    xdelete(b);
    EXPECT_EQ(g_log.kinds, (std::vector<uint64_t>{1, 4}));
}

TEST_F(MemoryHookTest, OverflowingCallocIsRefusedOnHookPath) {
    memoryCallbackNotify.allocate = countingAllocate;
    // With a 64-bit size_t the product wraps round to 2^63 - 3, less than the caller asked for.
    // The empty log shows that the refusal comes before the hook is called.
    EXPECT_EQ(xcalloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_TRUE(g_log.kinds.empty());
}

struct Tracked {
    // Gives the class its own operator new and delete, which derived classes inherit.
    KELVANE_DECLARE_XALLOC
    virtual ~Tracked() = default;
    int value = 7;
};
// Doesn't repeat the macro, so it tests the inherited operators. The extra array makes it larger
// than its base, so the logged size tells which of the two was allocated.
struct TrackedChild : Tracked {
    double extra[4] = {};
};

TEST_F(MemoryHookTest, ClassLevelAllocationGoesThroughXnewAndXdelete) {
    memoryCallbackNotify = MemoryCallbacks{countingAllocate, countingReallocate, countingRelease};
    Tracked* object = new TrackedChild;
    // An inherited operator new receives the size of the complete object, not that of the class
    // that declares it. The delete below goes through a base pointer, which is defined only thanks
    // to the virtual destructor.
    EXPECT_EQ(g_log.lastSize, sizeof(TrackedChild));
    delete object;
    EXPECT_EQ(g_log.kinds, (std::vector<uint64_t>{4, 5}));
}

// A resize keeps the bytes asked for under every allocator: the C library,
// a host with a reallocation (which then does the resize) and a host
// without one (the block is copied into one of the host's own).
TEST_F(MemoryHookTest, ResizeKeepsTheBytesAskedForUnderEveryAllocator) {
    enum class Allocator { kCLibrary, kHostWithReallocation, kHostWithoutReallocation };
    struct Row {
        char const* name;
        size_t from;  // 0: no block yet
        size_t to;
        // Must not exceed from or to: that many bytes are read both from the pattern and from the
        // resized block.
        size_t kept;
    };
    Row const rows[] = {
        {"from nothing", 0, 40, 0},
        {"grow", 24, 4000, 24},
        {"shrink", 4000, 100, 100},
        {"keep a part", 300, 600, 17},
        {"keep nothing", 5000, 9000, 0},
    };
    for (Allocator const allocator :
         {Allocator::kCLibrary, Allocator::kHostWithReallocation, Allocator::kHostWithoutReallocation}) {
        for (Row const& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " under allocator " + std::to_string(int(allocator)));
            // SetUp runs once for the whole test, so the log is cleared by hand for each pair of
            // allocator and row.
            g_log = HookLog();
            // Held by pointer so that the host exists for the third allocator only. It is created
            // before the first block is taken and outlives the last one.
            std::unique_ptr<HostWithoutReallocation> host(
                allocator == Allocator::kHostWithoutReallocation ? new HostWithoutReallocation : nullptr);
            if (allocator == Allocator::kHostWithReallocation)
                memoryCallbackNotify = MemoryCallbacks{countingAllocate, countingReallocate, countingRelease};
            // The bytes go 1, 14, 27 and so on, and repeat only after 256, so a copy that is
            // shifted by a few bytes shows up.
            std::vector<unsigned char> pattern(row.from);
            for (size_t i = 0; i < pattern.size(); ++i)
                pattern[i] = static_cast<unsigned char>(i * 13 + 1);
            void* block = row.from ? xmalloc(row.from) : nullptr;
            if (row.from)
                std::memcpy(block, pattern.data(), row.from);
            auto* resized = static_cast<unsigned char*>(xresizeOrThrow(block, row.to, row.kept));
            ASSERT_NE(resized, nullptr);
            EXPECT_EQ(std::vector<unsigned char>(resized, resized + row.kept),
                      std::vector<unsigned char>(pattern.begin(), pattern.begin() + row.kept));
            std::memset(resized, 0x3C, row.to);  // the whole new size is ours
            xfree(resized);
            // The count is 1 for the row "from nothing" too: a null block also goes to the host's
            // reallocate hook.
            EXPECT_EQ(g_log.reallocs, allocator == Allocator::kHostWithReallocation ? 1 : 0);
            // Both blocks must be back by now: the old one, released by the resize after the copy,
            // and the new one, released by xfree.
            if (host) {
                EXPECT_EQ(HostWithoutReallocation::live, 0);
            }
            // The next row must start with an empty record, and TearDown comes only after the
            // whole table.
            memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
        }
    }
}

// Without the memory the old block stays with its owner, unchanged: xresize
// gives null, xresizeOrThrow throws.
TEST_F(MemoryHookTest, RefusedResizeLeavesTheBlockWithItsOwner) {
    HostWithoutReallocation host;
    auto* block = static_cast<unsigned char*>(xmalloc(64));
    std::memset(block, 0x5A, 64);
    // Replaces just the allocate hook, after the 64-byte block was taken, so the 128-byte request
    // fails while the release of the old block still reaches the host.
    memoryCallbackNotify.allocate = [](uint64_t size, uint64_t kind) -> void* {
        return size > 64 ? nullptr : HostWithoutReallocation::Allocate(size, kind);
    };
    EXPECT_EQ(xresize(block, 128, 64), nullptr);
    EXPECT_EQ(HostWithoutReallocation::live, 1);
    EXPECT_THROW(xresizeOrThrow(block, 128, 64), CXMemoryException*);
    // The exception is thrown as a pointer, so the catch inside EXPECT_THROW doesn't destroy it;
    // this call does.
    XDeleteThreadException();
    EXPECT_EQ(std::vector<unsigned char>(block, block + 64), std::vector<unsigned char>(64, 0x5A));
    xfree(block);
}

// The buffers of the toolkit grow and shrink under a host allocator without a
// reallocation, whose blocks the C library's realloc would reject: each row
// fills one kind of buffer past several resizes and reads it back. A row
// that handed a host block to the C library would abort.
struct BufferRow {
    // Also becomes the test's name, so it must be unique and made of letters and digits.
    char const* name;
    std::function<void()> run;
};

// GoogleTest finds this overload by the argument's type; without it a failing row would be printed
// as raw bytes.
void PrintTo(BufferRow const& row, std::ostream* out) { *out << row.name; }

class HostBufferTest : public ::testing::TestWithParam<BufferRow> {};

TEST_P(HostBufferTest, ResizesUnderAHostWithoutReallocation) {
    {
        // The row's buffers are locals of run(), so they are gone before the host is. The live
        // counter is static and can still be read after that.
        HostWithoutReallocation host;
        GetParam().run();
    }
    EXPECT_EQ(HostWithoutReallocation::live, 0) << "every block of the host goes back to it";
}

// Record i of a custom data bag: i + 1 words of i.
std::vector<uint32_t> customRecord(uint32_t i) { return std::vector<uint32_t>(i + 1, i); }

BufferRow const kBufferRows[] = {
    {"CustomDataBag",
     [] {
         CCustomData bag;
         // The 120 records hold 7260 words, 29040 bytes in all. Each source vector dies at the end
         // of its call, so the read-back below works only if the bag has copied the words.
         for (uint32_t id = 0; id < 120; ++id)
             bag.SetCustom(id, customRecord(id).data(), (id + 1) * 4, kCustomUntyped);
         // Removals shrink the buffer, the trim takes it down to what is used.
         for (uint32_t id = 0; id < 120; id += 2)
             EXPECT_TRUE(bag.RemoveCustom(id));
         bag.FreeExtra();
         for (uint32_t id = 1; id < 120; id += 2) {
             std::vector<uint32_t> read(id + 1);
             EXPECT_EQ(bag.GetCustom(id, read.data(), (id + 1) * 4, kCustomUntyped), kCustomUntyped);
             EXPECT_EQ(read, customRecord(id)) << id;
         }
     }},
    {"StdioFileLines",
     [] {
         ScratchFolder folder;
         std::vector<std::string> lines;
         // The digits added at the end keep the line of length 0 from being empty: it reads "0",
         // and the longest has 9004 characters.
         for (size_t length : {5, 300, 9000, 0, 70})
             lines.push_back(std::string(length, 'a') + std::to_string(length));
         {
             // The inner scope closes the stream, which writes out its buffer before the file is
             // opened for reading.
             std::ofstream out(folder / "lines.txt");
             for (std::string const& line : lines)
                 out << line << '\n';
         }
         CXStdioFile file((folder / "lines.txt").c_str(), CXFile::modeRead);
         for (std::string const& expected : lines) {
             CXTString<char> line;
             ASSERT_TRUE(file.ReadString(line));
             EXPECT_EQ(std::string(line), expected);
         }
     }},
    {"MemoryFile",
     [] {
         // Past the size from which the file's block comes from the scratch
         // cache, which is empty here; a step of 64 KB keeps the copies few.
         std::vector<unsigned char> expected;
         CXMemFile file(64 << 10);
         // Pieces of 1000 to 1006 bytes keep the write borders from falling in step with the 64 KB
         // growth.
         for (uint32_t piece = 0; expected.size() < CXMemFile::kCachedBlockFrom * 3 / 2; ++piece) {
             std::vector<unsigned char> bytes(1000 + piece % 7, static_cast<unsigned char>(piece));
             file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
             expected.insert(expected.end(), bytes.begin(), bytes.end());
         }
         ASSERT_EQ(uint64_t(file.GetLength()), expected.size());
         EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.GetBuffer()));
     }},
    {"String",
     [] {
         CXTString<char> text;
         std::string expected;
         for (int piece = 0; piece < 400; ++piece) {
             std::string const part = std::to_string(piece * 7919) + ",";
             text += part.c_str();
             expected += part;
         }
         EXPECT_EQ(std::string(text), expected);
     }},
    {"SocketPayload",
     [] {
         using namespace socket_testing;
         int pair[2];
         ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
         CXSocket socket;
         ASSERT_TRUE(socket.Attach(pair[0], true, true));
         // Several doublings of the payload buffer.
         Bytes content(5 * kFirstPayloadBlock + 3);
         // i * 7 alone would repeat every 256 bytes; the added i / 251 makes blocks at different
         // offsets differ, so a misplaced one is noticed.
         for (size_t i = 0; i < content.size(); ++i)
             content[i] = uint8_t(i * 7 + i / 251);
         Bytes const sent = frame(5, {content});
         // Writes from a second thread, since a frame larger than the socket's own buffer would
         // block the writer until somebody reads.
         std::thread writer([&] { rawWrite(pair[1], sent); });
         uint32_t id = 0;
         uint64_t payloadSize = 0;
         CXSocket::DataBlockArray blocks;
         void* payload = socket.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
         writer.join();
         close(pair[1]);
         ASSERT_NE(payload, nullptr);
         // payloadSize also counts the 8 bytes that stand before the content, so the comparison
         // starts after them.
         EXPECT_EQ(Bytes(static_cast<uint8_t*>(payload) + 8, static_cast<uint8_t*>(payload) + payloadSize), content);
         CXSocket::Free(payload);
     }},
};

// ValuesIn reads the table during static initialization, so kBufferRows has to be defined above
// this line in the same file.
INSTANTIATE_TEST_SUITE_P(ToolkitBuffers, HostBufferTest, ::testing::ValuesIn(kBufferRows),
                         [](::testing::TestParamInfo<BufferRow> const& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane
