// Element arrays: growth, copies between related record types, reordering,
// the checksum and the archive form that names the methods class.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"
#include "LiveBlockCount.h"
#include "ToolsModule/ElementArray.h"
#include "ToolsModule/XArchive.h"

namespace kelvane {
namespace {

using namespace testing_archive;

// Packs the first character into the lowest byte, so FourCC('T', 'S', 'T', 'W') is 0x57545354.
// Each character passes through uint8_t before it is widened, because a negative char would
// otherwise spread ones over the bytes above it.
constexpr unsigned int FourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Plain 4-byte records of the family 'TSTB', default 0xAAAAAAAA.
class CTestWordMethods : public CElementMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestWordMethods)
    unsigned int GetSizeof() const override { return 4; }
    unsigned int GetType() const override { return FourCC('T', 'S', 'T', 'W'); }
    // The pair class below names 'TSTW' as its base type, while this class names 'TSTB'. The copy
    // test needs that link between the pair's base type and the word's own type.
    unsigned int GetBaseType() const override { return FourCC('T', 'S', 'T', 'B'); }
    // The pattern differs from zero, so a test that reads it back can tell a constructed record
    // from memory that was merely cleared.
    void ConstructElement(void* element) override { *static_cast<uint32_t*>(element) = 0xAAAAAAAA; }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestWordMethods, CElementMethods, 1)

// Plain 8-byte records whose family is the word type: related, larger.
class CTestPairMethods : public CElementMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestPairMethods)
    unsigned int GetSizeof() const override { return 8; }
    unsigned int GetType() const override { return FourCC('T', 'S', 'T', 'P'); }
    // This must stay equal to the type CTestWordMethods returns, since the test copying words into
    // pairs expects the two to count as related.
    unsigned int GetBaseType() const override { return FourCC('T', 'S', 'T', 'W'); }
    // All 8 bytes are cleared, so the upper half of a pair has a known value after a word was
    // copied over the lower half.
    void ConstructElement(void* element) override { std::memset(element, 0, 8); }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestPairMethods, CElementMethods, 1)

// Object records holding a heap string: copies and archiving go through the
// methods object, and every constructed record must be destructed once.
struct Named {
    // A constructed record owns this block, and CopyElement, SerializeElement and DestructElement
    // release it with xfree. The records the tests build on the stack only borrow a text and are
    // not destructed through the methods object.
    char* text;
};
// Goes up in ConstructElement and down in DestructElement. Zero after the arrays are gone means
// the two calls balanced: a missed destruction leaves it above zero, a doubled one below.
int liveNames = 0;

// Returns the same value as type and base type, which none of the word classes use, so arrays of
// names and of words are unrelated and copying between them is refused.
class CTestNameMethods : public CElementMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestNameMethods)
    bool IsObject() const override { return true; }
    unsigned int GetSizeof() const override { return sizeof(Named); }
    unsigned int GetType() const override { return FourCC('T', 'S', 'T', 'N'); }
    unsigned int GetBaseType() const override { return FourCC('T', 'S', 'T', 'N'); }
    void ConstructElement(void* element) override {
        // Even an empty text gets a heap block of one byte. Every constructed record therefore has
        // something from xmalloc to hand to xfree, and copying or destructing needs no special
        // case.
        static_cast<Named*>(element)->text = Duplicate("");
        ++liveNames;
    }
    void DestructElement(void* element) override {
        xfree(static_cast<Named*>(element)->text);
        --liveNames;
    }
    // The destination must already be constructed, because its old text is freed before the new
    // one is set. The source keeps its own block, so the two records can be destructed
    // independently.
    void CopyElement(void* destination, const void* source) override {
        Named* to = static_cast<Named*>(destination);
        xfree(to->text);
        to->text = Duplicate(static_cast<const Named*>(source)->text);
    }
    // Loading also expects a constructed record, whose text it replaces.
    void SerializeElement(CXArchive& archive, void* element) override {
        Named* named = static_cast<Named*>(element);
        if (archive.IsStoring()) {
            archive.WriteString(named->text);
        } else {
            // The text is read into a local string first. If the archive ends early and the read
            // throws, the record still holds its old block and can be destructed normally.
            CXTString<char> text;
            archive >> text;
            xfree(named->text);
            named->text = Duplicate(text.GetString());
        }
    }
    // One byte is added for the terminator, so "bc" takes 3 bytes. The block comes from xmalloc to
    // match the xfree calls above.
    static char* Duplicate(const char* text) {
        char* copy = static_cast<char*>(xmalloc(std::strlen(text) + 1));
        std::strcpy(copy, text);
        return copy;
    }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestNameMethods, CElementMethods, 1)

// A creatable class that is no methods class; counts its constructions.
int plainObjectsMade = 0;
class CTestPlainObject : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestPlainObject)
    CTestPlainObject() { ++plainObjectsMade; }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestPlainObject, CXObject, 1)

uint32_t Word(const CElementArray& array, int i) {
    // Copying the bytes out avoids reading a uint32_t through a pointer to raw record bytes, which
    // need not be suitably aligned or typed.
    uint32_t value;
    std::memcpy(&value, array.GetElement(i), 4);
    return value;
}

void FillWords(CElementArray& array, std::initializer_list<uint32_t> words) {
    // The count becomes exactly the number of words, whatever the array held before. The last
    // argument, -1, leaves the grow factor as it is, which GrowFactorRules checks.
    array.SetSize(static_cast<int>(words.size()), false, -1);
    int i = 0;
    for (uint32_t word : words)
        std::memcpy(array.GetElement(i++), &word, 4);
}

// The archive of a name array holding the two texts.
Bytes StoredNames(const char* first, const char* second) {
    // The stack records lend the caller's texts, and CopyElement duplicates them into the array.
    // The const_cast only satisfies the field's type, as the copy takes its source as const.
    CElementArray names(new CTestNameMethods);
    const Named records[] = {{const_cast<char*>(first)}, {const_cast<char*>(second)}};
    names.InsertAt(0, &records[0], 1);
    names.InsertAt(1, &records[1], 1);
    return StoreBytes([&](CXArchive& a) { names.Serialize(a); });
}

// The pointer belongs to the record and is good only until that record is copied over, reloaded or
// destructed.
const char* Name(const CElementArray& array, int i) {
    return reinterpret_cast<const Named*>(array.GetElement(i))->text;
}

TEST(ElementArrayTest, AutomaticGrowthStepsByFourThenAnEighthThen1024) {
    CElementArray array(new CTestWordMethods);
    // Collects each new capacity once. The first record gets a block of 1, the second forces a
    // step of 4 to 5, the sixth leads to 9 and the tenth to 13, which still has room for the
    // thirteenth.
    std::vector<int> capacities;
    for (int n = 1; n <= 13; ++n) {
        array.SetSize(n, false, -1);
        if (capacities.empty() || capacities.back() != array.GetCapacity())
            capacities.push_back(array.GetCapacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{1, 5, 9, 13}));
    EXPECT_EQ(Word(array, 12), 0xAAAAAAAAu);  // new records are constructed

    // The step is an eighth of the count, rounded down and held between 4 and 1024: 32 / 8 = 4, 40
    // / 8 = 5, 8199 / 8 = 1024, while 9000 / 8 = 1125 is cut to 1024.
    const struct {
        int count;
        int step;
    } steps[] = {{32, 4}, {40, 5}, {8199, 1024}, {9000, 1024}};
    for (const auto& s : steps) {
        CElementArray sized(new CTestWordMethods);
        // Reserving exactly the count leaves the array full after the next line, so the one extra
        // record triggers a single growth whose step can be read from the capacity.
        sized.PreAllocate(s.count);
        sized.SetSize(s.count, false, -1);
        sized.SetSize(s.count + 1, false, -1);
        EXPECT_EQ(sized.GetCapacity(), s.count + s.step) << "count " << s.count;
    }
}

TEST(ElementArrayTest, GrowFactorRules) {
    CElementArray array(new CTestWordMethods);
    // SetGrowFactor returns the previous factor, here the default 0. The -2 itself is not taken
    // over, as the next line shows.
    EXPECT_EQ(array.SetGrowFactor(-2), 0);
    EXPECT_EQ(array.GetGrowFactor(), 0);  // doubling only through SetSize
    // Through SetSize, -2 is accepted and means doubling: the block for 3 records is full, so the
    // fourth record raises the capacity to 3 * 2 = 6.
    array.SetSize(3, false, -2);
    array.SetSize(4, false, -1);
    EXPECT_EQ(array.GetCapacity(), 6);
    // The returned -2 also proves that the SetSize call with -1 in between left the factor alone.
    EXPECT_EQ(array.SetGrowFactor(100), -2);
    // With true as second argument, the block survives a count of 0. The records in it do not, so
    // growing again has to construct them afresh.
    array.SetSize(0, true, -1);
    EXPECT_EQ(array.GetCapacity(), 6);  // kept memory
    array.SetSize(2, false, -1);
    EXPECT_EQ(Word(array, 1), 0xAAAAAAAAu);  // constructed again
}

TEST(ElementArrayTest, CopiesSameRelatedAndUnrelatedTypes) {
    CElementArray words(new CTestWordMethods);
    FillWords(words, {1, 2, 3});
    CElementArray pairs(new CTestPairMethods);
    // Word records are 4 bytes and pairs 8, so only the smaller size is copied for each record and
    // the rest keeps what construction wrote.
    ASSERT_TRUE(pairs.Copy(words, false));
    ASSERT_EQ(pairs.GetCount(), 3);
    // Read as a little-endian 64-bit value, the copied word is the low half and the constructed
    // zeros are the high half, which gives plain 3.
    uint64_t pair;
    std::memcpy(&pair, pairs.GetElement(2), 8);
    EXPECT_EQ(pair, 3u);  // common leading 4 bytes, the rest constructed as 0

    // One record is put in first, so the test can see that a refused copy leaves the destination's
    // contents in place. A refused Append reports -1 where a successful one gives an index.
    CElementArray names(new CTestNameMethods);
    names.SetSize(1, false, -1);
    EXPECT_FALSE(names.Copy(words, false));
    EXPECT_EQ(names.GetCount(), 1);
    EXPECT_EQ(names.Append(words, false), -1);

    CElementArray more(new CTestWordMethods);
    FillWords(more, {9});
    // Append returns the index of the first record it added: 1 here, as one record was there
    // before.
    EXPECT_EQ(more.Append(words, false), 1);
    EXPECT_EQ(more.GetCount(), 4);
    EXPECT_EQ(Word(more, 3), 3u);
    // Source and destination are the same array, so the count to copy must be the one from before
    // the growth, and the records must still be found if the block moves. Record 7 is then the
    // copy of record 3.
    EXPECT_EQ(more.Append(more, false), 4);  // onto itself
    EXPECT_EQ(Word(more, 7), 3u);
}

TEST(ElementArrayTest, ObjectRecordsAreConstructedCopiedAndDestructedOnce) {
    {
        // The inner scope destroys the array before liveNames is checked, so the records still in
        // it at the end are counted as well.
        CElementArray names(new CTestNameMethods);
        names.SetSize(2, false, -1);
        const Named hello{const_cast<char*>("hello")};
        // Inserts two copies between the two empty records, giving "", "hello", "hello", "".
        // Removing two from index 0 later leaves "hello", "".
        names.InsertAt(1, &hello, 2);
        ASSERT_EQ(names.GetCount(), 4);
        EXPECT_STREQ(Name(names, 0), "");
        EXPECT_STREQ(Name(names, 1), "hello");
        EXPECT_STREQ(Name(names, 2), "hello");
        EXPECT_STREQ(Name(names, 3), "");
        names.RemoveAt(0, 2);
        EXPECT_STREQ(Name(names, 0), "hello");
        names.PreAllocate(8);
        names.ConstructMode(true);
        names.SetSize(3, false, -1);
        // The array is inserted into itself at the front: 3 records become 6. Removing two of them
        // then leaves 4 for the shrink to zero.
        names.InsertAt(0, &names);
        EXPECT_EQ(names.GetCount(), 6);
        names.RemoveAt(1, 2);
        names.SetSize(0, true, -1);
        names.SetSize(12, false, -1);
        // The duplicate is a heap object the caller must delete, and its 12 records have to be
        // destructed along with it for the final count to be zero.
        CElementArray* copy = names.Duplicate(true);
        EXPECT_EQ(copy->GetCount(), 12);
        delete copy;
        names.FreeExtra();
        EXPECT_EQ(names.GetCapacity(), 12);
    }
    EXPECT_EQ(liveNames, 0);
}

// Records of a size no fixed-size copy covers: 12 bytes of one repeated word.
class CTestTripleMethods : public CElementMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestTripleMethods)
    unsigned int GetSizeof() const override { return 12; }
    unsigned int GetType() const override { return FourCC('T', 'S', 'T', '3'); }
    unsigned int GetBaseType() const override { return FourCC('T', 'S', 'T', '3'); }
    void ConstructElement(void* element) override { std::memset(element, 0, 12); }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestTripleMethods, CElementMethods, 1)

// Plain 12-byte records of a pattern with no repeat inside the record.
class CTestPatternMethods : public CElementMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestPatternMethods)
    unsigned int GetSizeof() const override { return 12; }
    unsigned int GetType() const override { return FourCC('T', 'S', 'T', 'R'); }
    unsigned int GetBaseType() const override { return FourCC('T', 'S', 'T', 'R'); }
    void ConstructElement(void* element) override {
        // Writes 1 to 12, so filling new records by repeating any shorter piece of the first one
        // would show up as a difference.
        for (unsigned char i = 0; i < 12; ++i) static_cast<unsigned char*>(element)[i] = static_cast<unsigned char>(i + 1);
    }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestPatternMethods, CElementMethods, 1)

// Plain records are constructed once and copied: every new record, whether
// the array is made at its size or grows into its room or past it, holds
// exactly what one construction writes.
TEST(ElementArrayTest, NewPlainRecordsHoldWhatOneConstructionWrites) {
    // Every case sets three sizes: first, first + 1 and then. {1, 1} goes 1, 2, 1 and so shrinks
    // at the end, while {5, 1000} goes 5, 6, 1000.
    struct Case {
        int first, then;  // sizes set one after the other
    } const cases[] = {{1, 1}, {2, 3}, {3, 5}, {5, 1000}, {1000, 1025}, {1025, 70000}};
    for (CElementMethods* methods : std::initializer_list<CElementMethods*>{
             new CTestWordMethods, new CTestPairMethods, new CTestTripleMethods, new CTestPatternMethods}) {
        // The expected bytes come from one construction outside any array, so they do not depend
        // on how the array fills its records.
        std::vector<unsigned char> one(methods->GetSizeof());
        methods->ConstructElement(one.data());
        for (Case const& c : cases) {
            // Each array gives back one reference when it is destroyed. Without this call the
            // first case would use up the one from new, and the later cases would work with a
            // deleted object.
            methods->AddRef();  // the array takes this reference over
            CElementArray array(methods);
            array.SetSize(c.first, false, -1);
            array.SetSize(c.first + 1, false, -1);  // into the room the first size left, if any
            array.SetSize(c.then, false, -1);
            for (int i = 0; i < c.then; ++i)
                ASSERT_EQ(std::memcmp(array.GetElement(i), one.data(), one.size()), 0)
                    << methods->GetSizeof() << "-byte record " << i << " of " << c.first << " then " << c.then;
        }
        DeleteMe(methods);  // the reference new gave
    }
}

// KeepRecords must leave what copying record sources[j] into record j, one j
// after the other, leaves; sources past the count end the run.
TEST(ElementArrayTest, KeepRecordsMatchesOneCopyPerKeptRecord) {
    // The sources ascend and none lies before its target, so copying them in order does not
    // overwrite a record that is still to be read.
    const unsigned int sources[] = {0, 2, 3, 6, 7, 9, 12};  // 12 is past the count
    for (CElementMethods* methods : std::initializer_list<CElementMethods*>{
             new CTestWordMethods, new CTestPairMethods, new CTestTripleMethods}) {
        // Two arrays share the object: one takes the reference from new, the other this one.
        // Nothing is left to release at the end of the loop, unlike in the test above.
        methods->AddRef();
        CElementArray kept(methods);
        CElementArray reference(methods);
        for (CElementArray* array : {&kept, &reference}) {
            // Every byte gets a value of its own within the array: byte 3 of record 2 is 2 * 16 +
            // 3 = 0x23. Records have at most 12 bytes, so the ranges of neighbouring records do
            // not overlap, and the largest value, 155, fits a byte.
            array->SetSize(10, false, -1);
            for (int i = 0; i < 10; ++i)
                for (uint64_t b = 0; b < array->GetSizeOfElement(); ++b)
                    array->GetElement(i)[b] = static_cast<unsigned char>(i * 16 + b);
        }
        ASSERT_TRUE(kept.KeepRecords(sources, 7));
        // Six copies, not seven, as source 12 ends the run. Records 0 to 5 become the former 0, 2,
        // 3, 6, 7 and 9.
        for (int j = 0; j < 6; ++j)
            reference.Copy(j, static_cast<int>(sources[j]), reference);
        // KeepRecords leaves the count alone, and the caller cuts the tail off with SetSize. The
        // comparison covers all 10 records, so the four behind the kept ones must be untouched
        // too.
        ASSERT_EQ(kept.GetCount(), 10);
        EXPECT_EQ(std::memcmp(kept.GetData(), reference.GetData(), 10 * kept.GetSizeOfElement()), 0)
            << kept.GetSizeOfElement();
    }
    {
        CElementArray names(new CTestNameMethods);
        const char* texts[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) {
            const Named named{const_cast<char*>(texts[i])};
            names.InsertAt(i, &named, 1);
        }
        // Keeping records 1 and 3 of a, b, c, d gives b, d, c, d. The last "d" stays a valid
        // record with its own text until SetSize(2) destructs the tail.
        const unsigned int odd[] = {1, 3};
        ASSERT_TRUE(names.KeepRecords(odd, 2));
        EXPECT_STREQ(Name(names, 0), "b");
        EXPECT_STREQ(Name(names, 1), "d");
        EXPECT_STREQ(Name(names, 3), "d");
        names.SetSize(2, false, -1);
        names.FreeExtra();
        EXPECT_EQ(names.GetCapacity(), 2);
        EXPECT_STREQ(Name(names, 1), "d");
    }
    EXPECT_EQ(liveNames, 0);
    // An array without a methods object has no record size to work with, so the call reports
    // failure.
    CElementArray bare;
    EXPECT_FALSE(bare.KeepRecords(sources, 1));
}

TEST(ElementArrayTest, FreeExtraShrinksToTheCountAndKeepsTheRecords) {
    CElementArray array(new CTestWordMethods);
    array.PreAllocate(1000);
    FillWords(array, {5, 6, 7});
    array.FreeExtra();
    EXPECT_EQ(array.GetCapacity(), 3);
    EXPECT_EQ(Word(array, 0), 5u);
    EXPECT_EQ(Word(array, 2), 7u);
    // The count drops to 0 but the block is kept, so it is FreeExtra that has to release it and
    // reset the data pointer to null.
    array.SetSize(0, true, -1);
    array.FreeExtra();
    EXPECT_EQ(array.GetData(), nullptr);
    EXPECT_EQ(array.GetCapacity(), 0);
}

// A smaller block is only room given back: refused, the array keeps its
// block and its records, and the call does not fail.
TEST(ElementArrayTest, RefusedFreeExtraKeepsTheLargerBlock) {
    CElementArray array(new CTestWordMethods);
    array.PreAllocate(1000);
    FillWords(array, {5, 6, 7});
    EXPECT_FALSE(CountedMemoryRefusal::Run(1, [&] { array.FreeExtra(); }).threw);
    EXPECT_EQ(array.GetCapacity(), 1000);
    EXPECT_EQ(Word(array, 0), 5u);
    EXPECT_EQ(Word(array, 2), 7u);
    // The same call without a refusal shrinks the block to 3, so the refused attempt left the
    // array in a state that can still be shrunk.
    array.FreeExtra();
    EXPECT_EQ(array.GetCapacity(), 3);
}

TEST(ElementArrayTest, ReorderAndItsInverseUndoEachOther) {
    CElementArray array(new CTestWordMethods);
    FillWords(array, {10, 11, 12, 13, 14});
    // In the forward direction table[i] is the old index of the record that ends up at i: position
    // 0 receives record 3, the 13. The inverse sends the record at i to table[i], so the 13
    // returns to position 3.
    const unsigned int table[] = {3, 0, 4, 1, 2};
    ASSERT_TRUE(array.Reorder(table, 5, false));
    const uint32_t expected[] = {13, 10, 14, 11, 12};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Word(array, i), expected[i]) << i;
    ASSERT_TRUE(array.Reorder(table, 5, true));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Word(array, i), uint32_t(10 + i)) << i;
    // The table must have one entry per record. Lengths of 4 and 0 for 5 records are both refused.
    EXPECT_FALSE(array.Reorder(table, 4, false));
    EXPECT_FALSE(array.Reorder(table, 0, false));
}

// Object records that each hold a block of their own from construction on;
// a copy takes the value and keeps the destination's block.
struct Held {
    uint32_t value;
    // Owned by the record from construction to destruction. Its allocation is what gives the
    // reorder test something to refuse.
    unsigned char* block;
};

class CTestHeldMethods : public CElementMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestHeldMethods)
    bool IsObject() const override { return true; }
    unsigned int GetSizeof() const override { return sizeof(Held); }
    unsigned int GetType() const override { return FourCC('T', 'S', 'T', 'H'); }
    unsigned int GetBaseType() const override { return FourCC('T', 'S', 'T', 'H'); }
    void ConstructElement(void* element) override {
        Held* held = static_cast<Held*>(element);
        held->value = 0;
        held->block = static_cast<unsigned char*>(xmalloc(1));
        // A null block becomes an exception, so a record that failed to get its memory does not
        // pass for a constructed one.
        if (!held->block)
            xThrowMemoryException();
    }
    void DestructElement(void* element) override { xfree(static_cast<Held*>(element)->block); }
    void CopyElement(void* destination, const void* source) override {
        // Copying the block pointer as well would leave two records freeing the same block and
        // lose the destination's own.
        static_cast<Held*>(destination)->value = static_cast<const Held*>(source)->value;
    }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestHeldMethods, CElementMethods, 1)

// The record a reorder keeps aside while it moves a cycle was lost when its
// construction was refused. A refused reorder now keeps nothing and moves
// nothing.
TEST(ElementArrayTest, RefusedReorderKeepsNothing) {
    MakeOncePerProcessBlocks();
    ExpectEachRefusalKeepsNothing([] {
        CElementArray array(new CTestHeldMethods);
        CountedMemoryRefusal::Unrefused([&] {
            array.SetSize(4, false, -1);
            for (int i = 0; i < 4; ++i) reinterpret_cast<Held*>(array.GetElement(i))->value = uint32_t(i);
        });
        // One cycle through all four positions: 0 takes from 2, 2 from 1, 1 from 3 and 3 from 0.
        // Following it overwrites a record before that record has been moved, hence the one kept
        // aside.
        const unsigned int table[] = {2, 3, 1, 0};
        auto values = [&] {
            std::vector<uint32_t> out;
            for (int i = 0; i < 4; ++i) out.push_back(reinterpret_cast<Held*>(array.GetElement(i))->value);
            return out;
        };
        bool reordered = false;
        try {
            reordered = array.Reorder(table, 4, false);
        } catch (...) {
            // On failure the values must still be in their original order, not halfway through the
            // cycle.
            EXPECT_EQ(values(), (std::vector<uint32_t>{0, 1, 2, 3}));
            // Passed on after the check, so the code that runs this lambda sees the refusal and
            // does not take the attempt for a success.
            throw;
        }
        EXPECT_EQ(values(), (std::vector<uint32_t>{2, 3, 1, 0}));
        return reordered;
    });
}

TEST(ElementArrayTest, ChecksumRunsBackwardsOverSignExtendedBytes) {
    CElementArray array(new CTestWordMethods);
    // With no bytes to mix in, the checksum is the bare start value, the same one the loop below
    // begins with.
    EXPECT_EQ(array.GetChecksum(), 0x811C9DC5u);
    FillWords(array, {0x000000FF});
    // Bytes FF 00 00 00 taken last to first, FF as 0xFFFFFFFF.
    uint32_t hash = 0x811C9DC5;
    // Each byte is XORed in before the multiplication. Sign extension matters for FF: it flips all
    // 32 bits of the hash, where a zero-extended byte would flip the lowest 8.
    for (uint32_t byte : {0u, 0u, 0u, 0xFFFFFFFFu})
        hash = (hash ^ byte) * 0x01000193;
    EXPECT_EQ(array.GetChecksum(), hash);
}

TEST(ElementArrayTest, ArchivedArrayNamesItsMethodsClassAndReadsBackEqual) {
    CElementArray words(new CTestWordMethods);
    FillWords(words, {0x01020304, 0x05060708});
    words.SetGrowFactor(7);
    const Bytes bytes = StoreBytes([&](CXArchive& a) { words.Serialize(a); });
    // Numbers are stored with the low byte first, and 16 is the length of the class name. The word
    // records follow as a raw block without per-record framing, since these methods do not report
    // objects.
    const Bytes expected = Concat({
        {2, 0},                               // count
        {7, 0, 0, 0},                         // grow factor
        {0xFF, 0xFF, 1, 0, 16, 0}, Text("CTestWordMethods"),  // class record
        {4, 3, 2, 1, 8, 7, 6, 5},             // raw records
    });
    EXPECT_EQ(bytes, expected);

    // Starts without a methods object. Loading creates one from the class name in the archive,
    // which is why the test classes carry the runtime-create macros.
    CElementArray back;
    LoadBytes(bytes, [&](CXArchive& a) { back.Serialize(a); });
    EXPECT_STREQ(back.GetMethods()->GetRuntimeClassDescriptor()->className, "CTestWordMethods");
    EXPECT_EQ(back.GetGrowFactor(), 7);
    ASSERT_EQ(back.GetCount(), 2);
    EXPECT_EQ(back.GetChecksum(), words.GetChecksum());

    {
        const Bytes nameBytes = StoredNames("a", "bc");
        CElementArray namesBack;
        LoadBytes(nameBytes, [&](CXArchive& a) { namesBack.Serialize(a); });
        ASSERT_EQ(namesBack.GetCount(), 2);
        EXPECT_STREQ(Name(namesBack, 1), "bc");
        // Storing the loaded array again must give the same bytes, which also covers the first
        // name and the grow factor.
        EXPECT_EQ(StoreBytes([&](CXArchive& a) { namesBack.Serialize(a); }), nameBytes);
    }
    EXPECT_EQ(liveNames, 0);
}

TEST(ElementArrayTest, ObjectRecordsCutShortLeaveAnEmptyArrayWithNothingLeftConstructed) {
    {
        const Bytes bytes = StoredNames("first", "second");
        CElementArray back;
        EXPECT_EQ(ArchiveCauseOf([&] {
                      // Dropping the last 3 bytes cuts into the second text, so the load fails
                      // after the first record could already be read.
                      LoadBytes(Bytes(bytes.begin(), bytes.end() - 3), [&](CXArchive& a) { back.Serialize(a); });
                  }),
                  kArchiveEndOfFile);
        // Checked while the array still exists: the failed load itself must have destructed the
        // records and freed the block, not left that to the destructor.
        EXPECT_EQ(back.GetCount(), 0);
        EXPECT_EQ(back.GetData(), nullptr);
    }
    EXPECT_EQ(liveNames, 0);
}

TEST(ElementArrayTest, ArchiveThatNamesNoMethodsClassIsRefusedBeforeAnythingIsCreated) {
    // A count of 1 and a grow factor of 0, then a class record that is well formed and names a
    // creatable class. The load can object only to the class not being derived from the methods
    // class.
    const Bytes bytes = Concat({{1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 0, 16, 0}, Text("CTestPlainObject")});
    CElementArray array;
    // The counter is a global, so it is reset here. Zero after the load shows that the class was
    // rejected before its constructor ran.
    plainObjectsMade = 0;
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& a) { array.Serialize(a); }); }),
              kArchiveBadClass);
    EXPECT_EQ(plainObjectsMade, 0);
}

TEST(ElementArrayTest, GrowFactorsTheWriterStoresReadBackAndLargerStepsAreStoredCapped) {
    const struct {
        int set;     // the array's grow factor
        int stored;  // written and read back
    } cases[] = {
        {0, 0},
        {-2, -2},
        {1, 1},
        {CXArchive::kMaxGrowFactor, CXArchive::kMaxGrowFactor},
        {CXArchive::kMaxGrowFactor + 1, CXArchive::kMaxGrowFactor},
        {0x7FFFFFFF, CXArchive::kMaxGrowFactor},
    };
    for (const auto& c : cases) {
        CElementArray words(new CTestWordMethods);
        words.SetSize(1, false, -1);
        // Set after the first block, which a large step would size.
        words.SetSize(1, false, c.set);
        const Bytes bytes = StoreBytes([&](CXArchive& a) { words.Serialize(a); });
        int32_t stored = 0;
        // The grow factor follows the 2-byte count, hence the offset of 2. Checking the raw bytes
        // shows that the cap is applied on writing, not just on reading.
        std::memcpy(&stored, bytes.data() + 2, 4);
        EXPECT_EQ(stored, c.stored) << c.set;
        CElementArray back;
        LoadBytes(bytes, [&](CXArchive& a) { back.Serialize(a); });
        EXPECT_EQ(back.GetGrowFactor(), c.stored) << c.set;
        EXPECT_EQ(back.GetCount(), 1) << c.set;
    }
}

}  // namespace
}  // namespace kelvane
