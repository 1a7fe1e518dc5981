/*
 * Checks the byte readers beneath the Lightwave loader, the guard that keeps their state, and the
 * list and vector helpers. The stream readers and their buffer twins share a per-thread counter: a
 * test sets it to 0, reads, then finds in it either the bytes consumed or kLwErrorMark. Once the
 * mark is set, further reads yield 0 or null and move nothing until set_flen resets it. CLWClean
 * registers that counter for a thread and removes it at the end. The list and vector tests use
 * none of this state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/vecmath.h"
#include "AllocationWatch.h"
#include "LightwaveBytes.h"
#include "ToolsModule/XMemoryMacros.h"

namespace {

using namespace lwtest;

// Every test reads inside a load guard, as the loader does.
class LightwaveIo : public ::testing::Test {
protected:
    CLWClean m_guard;
};

TEST_F(LightwaveIo, VariableIndexReadsShortAndLongForms) {
    struct Case {
        std::string bytes;
        int value;
        int counted;  // kLwErrorMark when the read fails
    } const cases[] = {
        {"\xFF\x01\x02\x03", 0x010203, 4},
        {"\x12\x34", 0x1234, 2},
        {"\xFE\xFF", 0xFEFF, 2},
        {"\x12", 0, kLwErrorMark},          // end of file in the short form
        {"\xFF\x01\x02", 0, kLwErrorMark},  // end of file in the long form
    };
    for (Case const& c : cases) {
        Stream fp(c.bytes);
        set_flen(0);
        EXPECT_EQ(getVX(fp), c.value) << c.bytes.size();
        EXPECT_EQ(get_flen(), c.counted) << c.bytes.size();

        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const unsigned char* const end = cursor + c.bytes.size();
        set_flen(0);
        EXPECT_EQ(sgetVX(&cursor, end), c.value);
        EXPECT_EQ(get_flen(), c.counted);
        // A failed read leaves the cursor at the start, even if some of the bytes were there.
        EXPECT_EQ(cursor - reinterpret_cast<const unsigned char*>(c.bytes.data()), c.counted < 0 ? 0 : c.counted);
    }
}

TEST_F(LightwaveIo, StringsArePaddedToEvenLengthAndEmptyIsNull) {
    struct Case {
        std::string bytes;
        char const* text;  // null for no string
        int counted;
    } const cases[] = {
        {std::string("\0\0", 2), nullptr, 2},
        {std::string("ab\0\0", 4), "ab", 4},
        {std::string("abc\0", 4), "abc", 4},
        {std::string("ab", 2), nullptr, kLwErrorMark},      // no NUL before the end
        {std::string("a\0", 2), "a", 2},
        {std::string("ab\0", 3), nullptr, kLwErrorMark},    // pad byte missing
        {std::string("\0", 1), nullptr, kLwErrorMark},
    };
    for (Case const& c : cases) {
        for (bool fromBuffer : {false, true}) {
            // The trace number is the length times ten plus the source: 41 means a 4-byte case
            // read from the buffer.
            SCOPED_TRACE(c.bytes.size() * 10 + fromBuffer);
            set_flen(0);
            char* text = nullptr;
            if (fromBuffer) {
                const unsigned char* cursor = reinterpret_cast<const unsigned char*>(c.bytes.data());
                text = sgetS0(&cursor, cursor + c.bytes.size());
            } else {
                Stream fp(c.bytes);
                text = getS0(fp);
                if (c.counted > 0) {
                    EXPECT_EQ(fp.tell(), c.counted);
                }
            }
            EXPECT_EQ(get_flen(), c.counted);
            if (c.text) {
                EXPECT_STREQ(text, c.text);
            } else {
                EXPECT_EQ(text, nullptr);
            }
            // The readers return memory that belongs to the caller.
            kelvane::xfree(text);
        }
    }
}

TEST_F(LightwaveIo, FixedSizeReadersAreBigEndianAndFailAtTheEnd) {
    struct Case {
        char const* name;
        std::string bytes;
        std::function<double(FILE*)> read;
        std::function<double(const unsigned char**, const unsigned char*)> sread;  // null when none
        double value;
    } const cases[] = {
        {"U1", "\xFF", [](FILE* f) { return getU1(f); }, [](auto b, auto e) { return sgetU1(b, e); }, 255},
        {"I1", "\xFF", [](FILE* f) { return getI1(f); }, [](auto b, auto e) { return sgetI1(b, e); }, -1},
        {"U2", "\xFF\xFE", [](FILE* f) { return getU2(f); }, [](auto b, auto e) { return sgetU2(b, e); }, 65534},
        {"I2", "\xFF\xFE", [](FILE* f) { return getI2(f); }, [](auto b, auto e) { return sgetI2(b, e); }, -2},
        {"U4", u4(0xFF000001u), [](FILE* f) { return getU4(f); }, [](auto b, auto e) { return sgetU4(b, e); },
         4278190081.0},
        {"I4", "\xFF\xFF\xFF\xFE", [](FILE* f) { return getI4(f); }, [](auto b, auto e) { return sgetI4(b, e); }, -2},
        {"F4", f4(1.5f), [](FILE* f) { return getF4(f); }, [](auto b, auto e) { return sgetF4(b, e); }, 1.5},
        {"D8", d8(-0.25), [](FILE* f) { return getD8(f); }, nullptr, -0.25},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int const size = int(c.bytes.size());
        {
            Stream fp(c.bytes);
            set_flen(0);
            EXPECT_EQ(c.read(fp), c.value);
            EXPECT_EQ(get_flen(), size);
        }
        // One byte short: the error mark, and 0.
        {
            Stream fp(c.bytes.substr(0, c.bytes.size() - 1));
            set_flen(0);
            EXPECT_EQ(c.read(fp), 0.0);
            EXPECT_EQ(get_flen(), kLwErrorMark);
        }
        // An empty std::function tests false; D8 has no buffer reader in the table.
        if (!c.sread)
            continue;
        auto const* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
        const unsigned char* cursor = data;
        set_flen(0);
        EXPECT_EQ(c.sread(&cursor, data + size), c.value);
        EXPECT_EQ(cursor, data + size);
        EXPECT_EQ(get_flen(), size);
        // A buffer that ends one byte early is never read past.
        cursor = data;
        set_flen(0);
        EXPECT_EQ(c.sread(&cursor, data + size - 1), 0.0);
        EXPECT_EQ(cursor, data);
        EXPECT_EQ(get_flen(), kLwErrorMark);
    }
}

TEST_F(LightwaveIo, ErrorMarkIsStickyAndLeavesThePositionAlone) {
    std::string const bytes = u4(0x12345678) + s0("text") + u4(7);
    Stream fp(bytes);
    // The mark is set by hand before anything has been read, so the position must still be 0 after
    // all the calls.
    set_flen(kLwErrorMark);
    EXPECT_EQ(getU4(fp), 0u);
    EXPECT_EQ(getVX(fp), 0);
    EXPECT_EQ(getS0(fp), nullptr);
    EXPECT_EQ(getbytes(fp, 4), nullptr);
    skipbytes(fp, 2);
    EXPECT_EQ(fp.tell(), 0);
    EXPECT_EQ(get_flen(), kLwErrorMark);

    auto const* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* cursor = data;
    EXPECT_EQ(sgetU4(&cursor, data + bytes.size()), 0u);
    EXPECT_EQ(cursor, data);
    // Only a reset by a chunk reader lifts it.
    set_flen(0);
    // Getting the first value shows that the blocked calls consumed nothing.
    EXPECT_EQ(getU4(fp), 0x12345678u);
}

TEST_F(LightwaveIo, RawBytesAreBoundedByTheStream) {
    std::string const bytes(10, 'x');
    {
        Stream fp(bytes);
        set_flen(3);
        // Asking for nothing is not an error: the result is null, but the count stays 3.
        EXPECT_EQ(getbytes(fp, 0), nullptr);
        EXPECT_EQ(get_flen(), 3);
    }
    {
        Stream fp(bytes);
        set_flen(0);
        void* data = getbytes(fp, 10);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(get_flen(), 10);
        kelvane::xfree(data);
    }
    // One byte too many, a negative count, the largest 32-bit int, and 2^32, which would turn into
    // 0 if it were narrowed to 32 bits.
    for (int64_t n : {int64_t(11), int64_t(-1), int64_t(0x7FFFFFFF), int64_t(0x100000000)}) {
        Stream fp(bytes);
        kelvane::AllocationWatch watch;
        set_flen(0);
        EXPECT_EQ(getbytes(fp, n), nullptr) << n;
        EXPECT_EQ(get_flen(), kLwErrorMark) << n;
        // The count must be compared with what the stream holds before memory is allocated, so a
        // huge request costs nothing.
        EXPECT_LE(watch.largest, bytes.size()) << n;
    }
    {
        Stream fp(bytes);
        set_flen(0);
        skipbytes(fp, 10);
        EXPECT_EQ(get_flen(), 10);
        skipbytes(fp, 1);  // stdio would seek past the end; the reader does not
        EXPECT_EQ(get_flen(), kLwErrorMark);
    }
}

TEST_F(LightwaveIo, StringReadsAllocateOnlyWhatTheStreamHolds) {
    std::string const bytes = std::string(5000, 'a');  // never terminated
    Stream fp(bytes);
    // The terminator has to be looked for before the string's memory is allocated. As there is
    // none, no allocation may take place.
    kelvane::AllocationWatch watch;
    set_flen(0);
    EXPECT_EQ(getS0(fp), nullptr);
    EXPECT_EQ(get_flen(), kLwErrorMark);
    EXPECT_EQ(watch.largest, 0u);
}

TEST_F(LightwaveIo, CounterNeverWrapsIntoANegativeCount) {
    // 0x7FFFFFF0 + 0x20 is 0x80000010, past the largest int. The sum must become the error mark
    // instead of wrapping.
    set_flen(0x7FFFFFF0);
    add_flen(0x20);
    EXPECT_EQ(get_flen(), kLwErrorMark);
    add_flen(4);  // the mark stays
    EXPECT_EQ(get_flen(), kLwErrorMark);
    set_flen(4);
    add_flen(6);
    EXPECT_EQ(get_flen(), 10);
}

TEST_F(LightwaveIo, MemoryStreamsKnowTheirEnd) {
    char bytes[] = "abcdef";
    // A stream from fmemopen has no file descriptor behind it, so its size cannot come from the
    // file system. The length of 6 leaves out the array's terminator.
    FILE* fp = fmemopen(bytes, 6, "rb");
    ASSERT_NE(fp, nullptr);
    set_flen(0);
    EXPECT_EQ(getU2(fp), 0x6162);
    EXPECT_EQ(lwBytesLeft(fp), 4);
    EXPECT_EQ(getU2(fp), 0x6364);  // the stream still reads on from where it was
    // Two bytes are left after two reads of two, so asking for three fails.
    EXPECT_EQ(getbytes(fp, 3), nullptr);
    std::fclose(fp);
}

TEST(LightwaveBytes, RevbytesSwapsEachElement) {
    unsigned char data[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Two elements of 4 bytes: the bytes turn round inside each element, and the elements keep
    // their places.
    revbytes(data, 4, 2);
    EXPECT_EQ(std::vector<unsigned char>(data, data + 8), (std::vector<unsigned char>{4, 3, 2, 1, 8, 7, 6, 5}));
}

// ---- guards and threads -----------------------------------------------------------------

TEST(LightwaveGuard, NestedGuardResetsAndOuterEndFindsNothing) {
    // The counts below are absolute, so no registration may be left over from an earlier test.
    EXPECT_EQ(lwRegisteredThreadCount(), 0u);
    {
        CLWClean outer;
        EXPECT_EQ(lwRegisteredThreadCount(), 1u);
        set_flen(12);
        {
            CLWClean inner;
            EXPECT_EQ(get_flen(), 0);
            set_flen(5);
        }
        // The inner end removed the registration.
        EXPECT_EQ(get_flen(), 0);
        EXPECT_EQ(lwRegisteredThreadCount(), 0u);
    }
    EXPECT_EQ(lwRegisteredThreadCount(), 0u);
}

TEST(LightwaveGuard, ThreadsKeepSeparateCounters) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> registered{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Captures t by value because the loop changes it while threads start. The rest is captured by
    // reference and outlives the threads, which are joined below.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread reads a buffer of its own: t + 1 two-byte values.
            std::string bytes;
            for (int i = 0; i <= t; ++i)
                bytes += u2(unsigned(t * 100 + i));
            CLWClean guard;
            ++registered;
            // Waits until all eight guards exist, so the registrations really overlap and the
            // reads run side by side.
            while (registered < kThreads)
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                Stream fp(bytes);
                set_flen(0);
                for (int i = 0; i <= t; ++i)
                    if (getU2(fp) != t * 100 + i)
                        ++failures;
                if (get_flen() != 2 * (t + 1))
                    ++failures;
                // A nested guard on this thread resets only this counter.
                if (round % 50 == 0) {
                    CLWClean nested;
                    if (get_flen() != 0)
                        ++failures;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // Whatever the rounds after a nested guard registered must be gone once each thread's outer
    // guard has ended.
    EXPECT_EQ(lwRegisteredThreadCount(), 0u);
}

// ---- lists and vectors ---------------------------------------------------------------------

struct Item {
    Item* next;
    Item* prev;
    int key;
    int order;
};

int compareItems(void* a, void* b) { return static_cast<Item*>(a)->key - static_cast<Item*>(b)->key; }
int compareEqual(void*, void*) { return 0; }

// Returns the insertion numbers from head to tail and checks on the way that each back link names
// the item before.
std::vector<int> orders(Item* head) {
    std::vector<int> out;
    Item* last = nullptr;
    for (Item* item = head; item; last = item, item = item->next) {
        EXPECT_EQ(item->prev, last);
        out.push_back(item->order);
    }
    return out;
}

TEST(LightwaveList, InsertKeepsKeyOrderAndInsertionOrderForEqualKeys) {
    struct Case {
        std::vector<int> keys;
        int (*compare)(void*, void*);
        std::vector<int> expected;  // insertion numbers from head to tail
    } const cases[] = {
        {{5, 5, 5, 5}, compareEqual, {0, 1, 2, 3}},
        {{3, 1, 2}, compareItems, {1, 2, 0}},
        {{2, 1, 2, 1, 0}, compareItems, {4, 1, 3, 0, 2}},
    };
    for (Case const& c : cases) {
        // Sized once up front, since the list keeps pointers to the elements and a growing vector
        // would move them.
        std::vector<Item> items(c.keys.size());
        void* head = nullptr;
        for (size_t i = 0; i < items.size(); ++i) {
            items[i] = {nullptr, nullptr, c.keys[i], int(i)};
            lwListInsert(&head, &items[i], c.compare);
        }
        EXPECT_EQ(orders(static_cast<Item*>(head)), c.expected);
    }
}

TEST(LightwaveList, AddAppendsAndFreeVisitsEveryRecord) {
    void* head = nullptr;
    for (int i = 0; i < 3; ++i) {
        Item* item = static_cast<Item*>(kelvane::xcalloc(1, sizeof(Item)));
        item->order = i;
        lwListAdd(&head, item);
    }
    EXPECT_EQ(orders(static_cast<Item*>(head)), (std::vector<int>{0, 1, 2}));
    // Static because the callback is a lambda without captures, passed as a plain function. The
    // assignment resets it when the test is repeated in one process.
    static int freed;
    freed = 0;
    // The callback releases the record, so lwListFree has to fetch the next link before calling
    // it.
    lwListFree(head, [](void* item) {
        ++freed;
        kelvane::xfree(item);
    });
    EXPECT_EQ(freed, 3);
}

TEST(LightwaveVectors, DotCrossAndNormalize) {
    float const x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
    float z[3];
    cross(x, y, z);
    EXPECT_EQ(std::vector<float>(z, z + 3), (std::vector<float>{0, 0, 1}));
    float const a[3] = {1, 2, 3}, b[3] = {4, -5, 6};
    // 1 * 4 - 2 * 5 + 3 * 6 = 12.
    EXPECT_FLOAT_EQ(dot(a, b), 12.0f);
    // The length is 5, so the parts become 3/5 and 4/5.
    float v[3] = {3, 0, 4};
    normalize(v);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[2], 0.8f);
    float zero[3] = {0, 0, 0};
    // A zero vector has no direction and must stay zero; dividing by its length would give NaN.
    normalize(zero);
    EXPECT_EQ(std::vector<float>(zero, zero + 3), (std::vector<float>{0, 0, 0}));
}

}  // namespace
