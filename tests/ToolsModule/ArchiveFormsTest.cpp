// The archive forms of the toolkit's types, together: golden bytes of the
// small ones, write -> read -> write giving identical bytes, a valid archive
// cut at every length failing with the end-of-data cause, and maximal counts
// and lengths refused before anything large is allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "AllocationWatch.h"
#include "ArchiveTestTools.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/ElementArray.h"
#include "ToolsModule/OffsetArray.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/XTime.h"

namespace kelvane {
namespace {

using namespace testing_archive;

// Nodes of an object graph; those made by a reader are tracked so that a
// failed read can free what it left behind.
std::set<CXObject*> loadedNodes;

// A graph node that stores its weight and then the object it points to, so writing one node writes
// whatever can be reached from it. Its destructor takes it out of loadedNodes, which does nothing
// for a node that was never read from an archive.
class CFormsNode : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CFormsNode)
    ~CFormsNode() override { loadedNodes.erase(this); }
    double weight = 0;
    CXObject* next = nullptr;  // not owned
    void Serialize(CXArchive& archive) override {
        if (archive.IsStoring()) {
            archive << weight;
            archive.WriteObject(next);
        } else {
            // Registered before the first read, because either read below can throw on a cut
            // archive and the half-read node must still be found and freed.
            loadedNodes.insert(this);
            archive >> weight;
            // In a cycle this returns a node whose own Serialize is still running, so next may
            // point to an object that is not yet complete.
            next = archive.ReadObject(CFormsNode::GetThisRuntimeClassDescriptor());
        }
    }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CFormsNode, CXObject, 1)

void FreeLoadedNodes() {
    // Deleting a node erases it from the set and invalidates its iterator, so each pass starts
    // again from begin() and the loop ends when the set is empty. The nodes' next pointers are not
    // followed, so a cycle is not freed twice.
    while (!loadedNodes.empty())
        delete *loadedNodes.begin();
}

// Describes records of four bytes for CElementArray. An archive names this class in its bytes, so
// the hand-written element arrays further down depend on the spelling and the 17 letters of its
// name.
class CFormsWordMethods : public CElementMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CFormsWordMethods)
    unsigned int GetSizeof() const override { return 4; }
    unsigned int GetType() const override { return 0x44524F57; }  // 'WORD'
    unsigned int GetBaseType() const override { return 0x44524F57; }
    void ConstructElement(void* element) override { std::memset(element, 0, 4); }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CFormsWordMethods, CElementMethods, 1)

// Either direction through one call, as Serialize does.
template <class T>
void Item(CXArchive& archive, T& value) {
    if (archive.IsStoring())
        archive << value;
    else
        archive >> value;
}

// One of everything the toolkit archives.
struct Sample {
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    bool flag = false;
    // Written with WriteCount, whose width depends on the value, unlike the fixed-width numbers
    // above.
    uint64_t counts[4] = {};
    CXTString<char> narrow;
    CXTString<wchar_t> wide;
    CXArray<uint32_t, uint32_t> words{true};
    CXArray<double, double> reals{true};
    CXArray<CXTString<char>, CXTString<char> const&> names{true};
    COffsetArray offsets;
    CRGBColor color;
    CXTime time;
    CElementArray elements;
    // Not owned: it points into FilledSample's nodes when storing, and to nodes that
    // FreeLoadedNodes deletes after loading.
    CXObject* graph = nullptr;

    // Both directions run through the same sequence, so a field added here is stored and loaded at
    // the same position. Reordering the lines changes the bytes but still round-trips.
    void Serialize(CXArchive& a) {
        Item(a, i8);
        Item(a, u8);
        Item(a, i16);
        Item(a, u16);
        Item(a, i32);
        Item(a, u32);
        Item(a, i64);
        Item(a, u64);
        Item(a, f);
        Item(a, d);
        Item(a, flag);
        for (uint64_t& count : counts) {
            if (a.IsStoring())
                a.WriteCount(count);
            else
                count = a.ReadCount();
        }
        Item(a, narrow);
        Item(a, wide);
        words.Serialize(a);
        reals.Serialize(a);
        names.Serialize(a);
        offsets.Serialize(a);
        color.Serialize(a);
        time.Serialize(a);
        elements.Serialize(a);
        if (a.IsStoring()) {
            a.WriteObject(graph);
            // The second write of the same pointer must become a reference to the first, which the
            // reading branch checks by comparing the two pointers it gets.
            a.WriteObject(graph);
        } else {
            graph = a.ReadObject(nullptr);
            if (a.ReadObject(nullptr) != graph)
                ADD_FAILURE() << "second reference is another object";
        }
    }
};

// A sample with a bit of everything, its graph a three-node cycle.
struct FilledSample : Sample {
    // The nodes link to each other by address inside this object, so a copy of the sample would
    // still point into the original.
    CFormsNode nodes[3];
    FilledSample() {
        i8 = -5, u8 = 250, i16 = -30000, u16 = 60000, i32 = -2000000000, u32 = 4000000000u;
        i64 = -(int64_t(1) << 60), u64 = ~0ull, f = 1.5f, d = -2.25, flag = true;
        // Covers the widths of a count: 7 fits in two bytes, while 0xFFFF and 0xFFFFFFFF are
        // themselves the marks that announce a wider field, so these values have to move up to the
        // next width. The last one needs eight bytes.
        counts[0] = 7, counts[1] = 0xFFFF, counts[2] = 0xFFFFFFFF, counts[3] = 1ull << 40;
        narrow = "h\xC3\xA9llo";
        wide = CXTString<wchar_t>(L"wide \u20AC");
        for (uint32_t i = 0; i < 40; ++i)
            words.Add(i * 3, -1);
        reals.Add(3.5, -1);
        names.Add(CXTString<char>("alpha"), -1);
        names.Add(CXTString<char>(""), -1);
        offsets.SetSize(6, 0);
        for (unsigned int i = 0; i < 6; ++i)
            offsets.SetAt(i, i * 100);
        offsets.SplitArray(4);
        // Index 5 lies past the head of four entries, in the part stored with eight bytes per
        // entry, so it can hold 2^32. A head entry takes only four bytes.
        offsets.SetAt(5, 0x100000000ull);
        color = CRGBColor(1, 2, 3, 4);
        time = CXTime(1700000000L);
        elements.SetMethods(new CFormsWordMethods);
        elements.SetSize(3, false, -1);
        // 12 bytes are the three records of four bytes that GetSizeof reports.
        std::memset(elements.GetData(), 0x5A, 12);
        for (int i = 0; i < 3; ++i) {
            nodes[i].weight = i + 0.5;
            // Links 0 to 1, 1 to 2 and 2 back to 0.
            nodes[i].next = &nodes[(i + 1) % 3];
        }
        graph = &nodes[0];
    }
};

Bytes StoreSample(Sample& sample) {
    return StoreBytes([&](CXArchive& a) { sample.Serialize(a); });
}

TEST(ArchiveFormsTest, SmallFormsHaveTheirGoldenBytes) {
    CXArray<uint32_t, uint32_t> three(true);
    for (uint32_t v : {1u, 2u, 0x01020304u})
        three.Add(v, -1);
    // The count takes two bytes, 3 and 0, and each word follows with its lowest byte first, so
    // 0x01020304 ends the form as 4, 3, 2, 1.
    EXPECT_EQ(StoreBytes([&](CXArchive& a) { three.Serialize(a); }),
              (Bytes{3, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 3, 2, 1}));

    CXArray<CXTString<char>, CXTString<char> const&> strings(true);
    strings.Add(CXTString<char>("ab"), -1);
    // After the count of 1 come the three-byte mark FF FD FF, a one-byte length of 2 and the
    // characters without a terminating zero.
    EXPECT_EQ(StoreBytes([&](CXArchive& a) { strings.Serialize(a); }), (Bytes{1, 0, 0xFF, 0xFD, 0xFF, 2, 'a', 'b'}));

    COffsetArray empty;
    EXPECT_EQ(StoreBytes([&](CXArchive& a) { empty.Serialize(a); }).size(), 12u);
    COffsetArray split;
    split.SetSize(5, 0);
    split.SplitArray(3);
    // A header of 12 bytes, three head entries of 4 and two tail entries of 8 make 40 bytes.
    EXPECT_EQ(StoreBytes([&](CXArchive& a) { split.Serialize(a); }).size(), 12u + 12u + 16u);

    CRGBColor color(10, 20, 30, 40);
    EXPECT_EQ(StoreBytes([&](CXArchive& a) { a << color; }), (Bytes{10, 20, 30, 40}));
    // The value needs five bytes, so this relies on a 64-bit long; the form always takes eight.
    CXTime time(static_cast<long>(0x0102030405LL));
    EXPECT_EQ(StoreBytes([&](CXArchive& a) { time.Serialize(a); }), (Bytes{5, 4, 3, 2, 1, 0, 0, 0}));
}

TEST(ArchiveFormsTest, WriteReadWriteGivesIdenticalBytes) {
    FilledSample original;
    const Bytes first = StoreSample(original);
    // The forty words alone take 160 bytes, so a buffer of 128 cannot hold the whole sample at
    // once.
    for (unsigned int bufferSize : {0u, 128u}) {
        Sample back;
        LoadBytes(first, [&](CXArchive& a) { back.Serialize(a); }, bufferSize);
        EXPECT_EQ(StoreSample(back), first) << "buffer " << bufferSize;
        // Equal bytes would not reveal a value lost in both directions, so some fields are also
        // compared with the original.
        EXPECT_EQ(back.u64, original.u64);
        EXPECT_STREQ(back.narrow.GetString(), original.narrow.GetString());
        EXPECT_EQ(back.offsets.GetAt(5), 0x100000000ull);
        EXPECT_EQ(back.offsets.GetHeadCount(), 4u);
        EXPECT_EQ(back.color, original.color);
        EXPECT_EQ(back.time, original.time);
        EXPECT_EQ(back.elements.GetChecksum(), original.elements.GetChecksum());
        auto* node = static_cast<CFormsNode*>(back.graph);
        ASSERT_NE(node, nullptr);
        // Three steps along next must lead back to the starting node, which shows that the cycle
        // was rebuilt and not unrolled into copies.
        EXPECT_EQ(static_cast<CFormsNode*>(static_cast<CFormsNode*>(node->next)->next)->next, node);
        // Comes last, since storing back and following its graph both need the loaded nodes alive.
        FreeLoadedNodes();
    }
}

TEST(ArchiveFormsTest, ArchiveCutAtEveryLengthEndsWithEndOfData) {
    FilledSample original;
    const Bytes full = StoreSample(original);
    for (unsigned int bufferSize : {0u, 128u}) {
        // Stops one byte short of the full size, because the complete archive reads without an
        // exception.
        for (size_t length = 0; length < full.size(); ++length) {
            const Bytes cut(full.begin(), full.begin() + length);
            const ArchiveExceptionType cause = ArchiveCauseOf([&] {
                Sample back;
                LoadBytes(cut, [&](CXArchive& a) { back.Serialize(a); }, bufferSize);
            });
            // Freed before the assertion, which leaves the test on failure and would otherwise
            // keep these nodes in the set for later tests.
            FreeLoadedNodes();
            ASSERT_EQ(cause, kArchiveEndOfFile) << "cut at " << length << " of " << full.size();
        }
    }
}

TEST(ArchiveFormsTest, MaximalCountsAndLengthsAreRefusedWithoutLargeAllocations) {
    // A count starts with two bytes; FFFF passes on to four bytes, and FFFFFFFF to eight. These 14
    // bytes therefore go through both marks and give 2^64-1, while the 6 bytes of intMaxCount stop
    // at 0x7FFFFFFF.
    const Bytes maxCount64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes intMaxCount = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    // Gives the reader some data after the claimed size, so it fails on the size being far too
    // large and not merely on an empty rest.
    const Bytes tail(64, 0);
    const struct {
        const char* what;
        Bytes bytes;
        std::function<void(CXArchive&)> read;
        // End of data is expected where the size is accepted but the bytes run out, as with
        // INT_MAX words. Bad index is expected where the number itself is refused, as with a head
        // of 2 in a total of 1 or a negative grow factor.
        ArchiveExceptionType cause;
    } cases[] = {
        {"narrow string of 2^64-1 bytes",
         Concat({{0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(12, 0xFF), tail}),
         [](CXArchive& a) { CXTString<char> s; a >> s; }, kArchiveEndOfFile},
        {"UTF-32 string of 2^32-2 units", Concat({{0xFF, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}, tail}),
         [](CXArchive& a) { CXTString<wchar_t> s; a >> s; }, kArchiveEndOfFile},
        {"UTF-16 string of 2^64-1 units", Concat({{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(12, 0xFF), tail}),
         [](CXArchive& a) { CXTString<char> s; a >> s; }, kArchiveEndOfFile},
        {"array of INT_MAX words", Concat({intMaxCount, tail}),
         [](CXArchive& a) { CXArray<uint32_t, uint32_t> v(true); v.Serialize(a); }, kArchiveEndOfFile},
        {"array of INT_MAX strings", Concat({intMaxCount, tail}),
         [](CXArchive& a) { CXArray<CXTString<char>, CXTString<char> const&> v(true); v.Serialize(a); },
         kArchiveEndOfFile},
        {"element array of INT_MAX records",
         Concat({intMaxCount, {0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 17, 0}, Text("CFormsWordMethods"), tail}),
         [](CXArchive& a) { CElementArray v; v.Serialize(a); }, kArchiveEndOfFile},
        {"offset array of 2^32-1 entries", Concat({{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, tail}),
         [](CXArchive& a) { COffsetArray v; v.Serialize(a); }, kArchiveEndOfFile},
        {"offset array head above total", Concat({{1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, tail}),
         [](CXArchive& a) { COffsetArray v; v.Serialize(a); }, kArchiveBadIndex},
        // Grow factors no writer stores: each would size the first block.
        {"element array of one record stepping by 0x7FFFFFFF",
         Concat({{1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 1, 0, 17, 0}, Text("CFormsWordMethods"), tail}),
         [](CXArchive& a) { CElementArray v; v.Serialize(a); }, kArchiveBadIndex},
        {"element array stepping by 0x10001",
         Concat({{1, 0, 0x01, 0x00, 0x01, 0x00, 0xFF, 0xFF, 1, 0, 17, 0}, Text("CFormsWordMethods"), tail}),
         [](CXArchive& a) { CElementArray v; v.Serialize(a); }, kArchiveBadIndex},
        {"element array growing by -3",
         Concat({{1, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 17, 0}, Text("CFormsWordMethods"), tail}),
         [](CXArchive& a) { CElementArray v; v.Serialize(a); }, kArchiveBadIndex},
        {"offset array stepping by -1", Concat({{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, tail}),
         [](CXArchive& a) { COffsetArray v; v.Serialize(a); }, kArchiveBadIndex},
        {"offset array stepping by 0x7FFFFFFF", Concat({{1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, tail}),
         [](CXArchive& a) { COffsetArray v; v.Serialize(a); }, kArchiveBadIndex},
        {"array of 2^64-1 words", Concat({maxCount64, tail}),
         [](CXArchive& a) { CXArray<uint32_t, uint32_t> v(true); v.Serialize(a); }, kArchiveBadIndex},
        {"class index 0x7FFFFFFF", Concat({{0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, tail}),
         [](CXArchive& a) { a.ReadObject(nullptr); }, kArchiveBadIndex},
    };
    for (const auto& c : cases) {
        ArchiveExceptionType cause;
        {
            // The inner scope ends the watch before the expectations run, so blocks allocated for
            // test messages are not counted; largest stays readable afterwards.
            AllocationWatch watch;
            cause = ArchiveCauseOf([&] { LoadBytes(c.bytes, c.read); });
        }
        EXPECT_EQ(cause, c.cause) << c.what;
        EXPECT_GT(AllocationWatch::largest, 0u) << c.what;  // the hook saw the reader's blocks
        // INT_MAX words would need almost 8 GiB, and even one step of 0x10001 four-byte records
        // would take 262148 bytes, so trusting either number breaks this limit.
        EXPECT_LT(AllocationWatch::largest, 65536u) << c.what;
    }
}

// The reader refuses oversized grow factors, so the writer has to cap them or it could produce an
// archive that cannot be read back. A step of kMaxGrowFactor + 1 therefore returns as
// kMaxGrowFactor, while smaller steps such as 7 return unchanged.
TEST(ArchiveFormsTest, OffsetTableGrowFactorReadsBackAndLargerStepsAreStoredCapped) {
    const struct {
        int set;
        int stored;
    } cases[] = {
        {0, 0},
        {7, 7},
        {CXArchive::kMaxGrowFactor, CXArchive::kMaxGrowFactor},
        {CXArchive::kMaxGrowFactor + 1, CXArchive::kMaxGrowFactor},
    };
    for (const auto& c : cases) {
        COffsetArray offsets;
        // With no entries, only the 12-byte header is stored, and its last four bytes carry the
        // grow factor.
        offsets.SetSize(0, c.set);
        const Bytes bytes = StoreBytes([&](CXArchive& a) { offsets.Serialize(a); });
        ASSERT_EQ(bytes.size(), 12u);
        COffsetArray back;
        LoadBytes(bytes, [&](CXArchive& a) { back.Serialize(a); });
        EXPECT_EQ(back.GetGrowFactor(), c.stored) << c.set;
    }
}

}  // namespace
}  // namespace kelvane
