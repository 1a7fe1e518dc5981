// The property bag: records, typed values, text, time, arrays, nested bags,
// copying and the archive form (layout at the top of CustomData.h).
#include "ToolsModule/CustomData.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <functional>

#include "CommonClass/Hash.h"
#include "ToolsModule/TextOutput.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemFile.h"
#include "ToolsModule/posix/XPairLock.h"

namespace kelvane {

namespace {

// Keeps tagged values back to back in one growable buffer, each behind a 12-byte head of id, size
// and kind, with a map from id to offset for lookup. Setters such as SetString, SetArray and
// SetCustomData end in SetCustom, which overwrites a record in place or drops it and appends a new
// one. Bytes from outside go through checkRecords and AdoptRecords before their sizes are used to
// walk them. The lock is made on first need, so a bag without one holds no records. It has to be
// re-entrant, because locked methods call each other.
constexpr uint32_t kTagCUS4 = xFourCC("CUS4");
constexpr uint32_t kTagCUST = xFourCC("CUST");  // untyped, narrow strings
constexpr uint32_t kTagCUSU = xFourCC("CUSU");  // untyped, UTF-16 strings
// Room for eight 4-byte values, each taking 12 + 4 bytes. SetCustom grows the buffer by half again
// beyond what is needed once this is used up.
constexpr uint32_t kFirstBufferSize = 128;
// The archive form stores 20 + the record bytes in a u32.
constexpr uint64_t kMaxRecordBytes = 0xFFFFFFFFull - CCustomData::kHeadSize;
// Older untyped record: u32 id, u32 n, u32 continuation, n bytes, 3 filler.
constexpr uint64_t kUntypedRecordOverhead = 15;
// Nested bags are walked (to write them or to list them) at most this deep;
// outside data must not exhaust the stack.
constexpr int kMaxNestedDepth = 64;
// Offset of the zone pointer inside a 'TIME' record.
constexpr uint32_t kTimeZonePointerOffset = 48;

// The archive form of a bag without records.
void writeEmptyArchiveForm(CXArchive& archive) { archive << CCustomData::kTag << uint32_t(0); }

// Goes through memcpy because records follow each other without padding: after a record with 3
// data bytes the next head starts at an odd address, where a direct 32-bit read would not be
// allowed.
uint32_t loadU32(const unsigned char* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void storeU32(unsigned char* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

// A decoded view of one record. The data pointer leads into the buffer the record was read from,
// so the view is stale as soon as that buffer is moved, compacted or freed.
struct Record {
    uint32_t id;
    uint32_t size;
    uint32_t kind;
    const unsigned char* data;
};

// Reads the head without checking it. The caller must know that 12 bytes are there, either from
// the offset map or from a walk over a buffer that checkRecords accepted.
Record recordAt(const unsigned char* at) {
    return {loadU32(at), loadU32(at + 4), loadU32(at + 8), at + CCustomData::kRecordHeadSize};
}

// Head and data together, the distance to the next record. The 32-bit sum cannot wrap for a record
// inside a checked buffer, whose whole length fits in 32 bits.
uint32_t recordLength(const Record& record) { return CCustomData::kRecordHeadSize + record.size; }

// Texts must carry their terminator, so that no reader runs past the record.
bool textRecordTerminated(const Record& record) {
    // String lists are not tested here because splitNarrow and splitUTF16 stay within the record's
    // size and drop an unterminated tail.
    if (record.kind != kCustomUTF8 && record.kind != kCustomAnsi)
        return true;
    // A text record without data passes too: the readers treat size 0 as no text and look at no
    // byte.
    return record.size == 0 || record.data[record.size - 1] == 0;
}

// Whether the bytes are a sequence of whole records that ends exactly at the
// end; counts them.
bool checkRecords(const unsigned char* buffer, uint32_t used, uint32_t& count) {
    // Example: with 30 bytes used and a first record of 4 data bytes, the second head would start
    // at 16 and leave 14 - 12 = 2 bytes of data. A stated size of 2 ends exactly at 30 and gives a
    // count of 2, while a size of 3 is refused.
    count = 0;
    uint64_t offset = 0;
    while (offset < used) {
        if (used - offset < CCustomData::kRecordHeadSize)
            return false;
        const Record record = recordAt(buffer + offset);
        // The stated size is compared with what is left after the head, not added to the offset
        // first. A size such as 0xFFFFFFFF is therefore refused before recordLength, which adds in
        // 32 bits, could wrap.
        if (record.size > used - offset - CCustomData::kRecordHeadSize || !textRecordTerminated(record))
            return false;
        offset += recordLength(record);
        ++count;
    }
    return true;
}

// Calls visit for every record of a checked buffer, in buffer order; stops
// when visit returns false.
void forEachRecord(const unsigned char* buffer, uint32_t used, const std::function<bool(const Record&)>& visit) {
    // The sizes in the heads are followed without a test, so an unchecked buffer must not be
    // passed. With used at 0 the buffer is not touched and may be null.
    uint32_t offset = 0;
    while (offset < used) {
        const Record record = recordAt(buffer + offset);
        // The step to the next record uses the view taken before the call, yet the next head is
        // read from the same buffer. A visitor must therefore not move or free the buffer being
        // walked.
        if (!visit(record))
            return;
        offset += recordLength(record);
    }
}

// Owns an xmalloc block until released.
struct BlockGuard {
    // May be null, and may be filled in after construction, as SetCustom does for its private copy
    // of the data.
    unsigned char* block;
    explicit BlockGuard(void* memory) : block(static_cast<unsigned char*>(memory)) {}
    ~BlockGuard() { xfree(block); }
    unsigned char* release() {
        unsigned char* taken = block;
        block = nullptr;
        return taken;
    }
};

// Asks for one byte when the size is 0, so that a null answer from xmalloc can be taken as a
// refusal and nothing else.
unsigned char* allocateOrThrow(uint64_t size) {
    void* block = xmalloc(size ? size : 1);
    if (!block)
        xThrowMemoryException();
    return static_cast<unsigned char*>(block);
}

// Converts the records of an older untyped bag into typed records of kind
// "    " in a new block. Conversion stops after the record whose continuation
// is 0, or before a record that does not lie wholly inside the bytes.
unsigned char* convertUntyped(const unsigned char* data, uint32_t size, uint32_t& used) {
    // Every converted record is 3 bytes shorter than its source.
    unsigned char* out = allocateOrThrow(size);
    used = 0;
    uint64_t offset = 0;
    // The subtraction cannot wrap, since an offset grows only by records that were found to fit. A
    // tail shorter than the 15 bytes of overhead ends the conversion.
    while (size - offset >= kUntypedRecordOverhead) {
        const unsigned char* at = data + offset;
        const uint32_t length = loadU32(at + 4);
        // Widened to 64 bits before adding, because a length near 0xFFFFFFFF plus 15 would wrap to
        // a small number and pass.
        if (uint64_t(length) + kUntypedRecordOverhead > size - offset)
            break;
        storeU32(out + used, loadU32(at));
        storeU32(out + used + 4, length);
        storeU32(out + used + 8, kCustomUntyped);
        // The data follows the three u32 fields of the source record. With 4 data bytes the source
        // takes 19 bytes and the result 16, so the output stays behind the input size and the
        // block cannot overflow.
        std::memcpy(out + used + CCustomData::kRecordHeadSize, at + 12, length);
        used += CCustomData::kRecordHeadSize + length;
        offset += length + kUntypedRecordOverhead;
        if (loadU32(at + 8) == 0)
            break;
    }
    return out;
}

// Common exit for archive data that does not hold together. SerializeInObject turns this exception
// into an archive exception for bags read as part of an object.
[[noreturn]] void throwMalformed() { XThrow<CXFileException>(kFileGeneric, "", ""); }

// Stored forms carry 0 in place of pointers; nested bags are written the same
// way (those too malformed or too deep to walk go out unchanged).
void writeRecords(CXArchive& archive, const unsigned char* buffer, uint32_t used, int depth) {
    static const unsigned char zeros[64] = {};
    forEachRecord(buffer, used, [&](const Record& record) {
        // The head is written unchanged, with the record's own size. The branches below must
        // therefore write exactly record.size bytes each, or a reader would look for the next head
        // in the wrong place.
        archive.Write(record.data - CCustomData::kRecordHeadSize, CCustomData::kRecordHeadSize);
        uint32_t nestedCount = 0;
        if (record.kind == kCustomPtr || record.kind == kCustomOldPtr) {
            // Zeros go out in pieces of at most 64 bytes because the size is whatever the record
            // states: 150 bytes are written as 64, 64 and 22.
            for (uint32_t left = record.size; left;) {
                const uint32_t piece = left < sizeof zeros ? left : sizeof zeros;
                archive.Write(zeros, piece);
                left -= piece;
            }
        } else if (record.kind == kCustomTime && record.size == CCustomData::kTimeRecordSize) {
            // The time fields and the UTC offset are kept. The pointer behind them means nothing
            // in another process and is replaced by zeros of the same length.
            archive.Write(record.data, kTimeZonePointerOffset);
            archive.Write(zeros, CCustomData::kTimeRecordSize - kTimeZonePointerOffset);
        } else if (record.kind == kCustomNested && depth < kMaxNestedDepth &&
                   checkRecords(record.data, record.size, nestedCount)) {
            // Walks the nested records in place so that pointers inside them are zeroed as well.
            // The nested size in the head stays right because zeroing changes no length.
            writeRecords(archive, record.data, record.size, depth + 1);
        } else {
            archive.Write(record.data, record.size);
        }
        return true;
    });
}

// Text of a record: narrow bytes up to the first NUL (or the record's end).
CXTString<char> narrowText(const unsigned char* data, uint32_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // strnlen stops at the record's end, which matters for untyped records: textRecordTerminated
    // does not ask them for a terminator.
    return CXTString<char>(text, static_cast<int>(strnlen(text, size)));
}

// 32-bit characters up to the first NUL (or the record's end).
CXTString<wchar_t> wideText(const unsigned char* data, uint32_t size) {
    CXTString<wchar_t> text;
    // One to three bytes after the last whole character are ignored, so a record of 10 bytes gives
    // two characters at most.
    for (uint32_t i = 0; i + 4 <= size; i += 4) {
        const uint32_t c = loadU32(data + i);
        if (c == 0)
            break;
        text += static_cast<wchar_t>(c);
    }
    return text;
}

// UTF-16 units up to the first 0 unit, as UTF-8.
CXTString<char> utf16Text(const unsigned char* data, uint64_t units) {
    // The units are copied into a block of their own because record data may start at an odd
    // address, and the converter takes a pointer to 16-bit units.
    BlockGuard source(allocateOrThrow(units * 2));
    unsigned short* in = reinterpret_cast<unsigned short*>(source.block);
    uint64_t count = 0;
    for (; count < units; ++count) {
        std::memcpy(&in[count], data + 2 * count, 2);
        if (in[count] == 0)
            break;
    }
    // One character per unit at most, and a terminator.
    BlockGuard wide(allocateOrThrow((count + 1) * sizeof(wchar_t)));
    wchar_t* characters = reinterpret_cast<wchar_t*>(wide.block);
    static_assert(sizeof(wchar_t) == sizeof(unsigned int), "wide characters are UTF-32 here");
    const uint64_t written = xUTF16ToUTF32(in, count, reinterpret_cast<unsigned int*>(characters));
    characters[written] = 0;
    return CXTString<char>(XCW2A(characters));
}

CXTString<char> narrowFromWide(const CXTString<wchar_t>& text) { return CXTString<char>(XCW2A(text.GetString())); }

CXTString<wchar_t> wideFromNarrow(const CXTString<char>& text) { return CXTString<wchar_t>(XCA2W(text.GetString())); }

// Whether the record holds wide text: 'UNIC', or the strings of a 'CUSU' bag.
bool holdsWideText(const Record& record, uint32_t stringMode) {
    return record.kind == kCustomUnicode || (record.kind == kCustomUntyped && stringMode == kCustomStringsUTF16);
}

// The text of a record as UTF-8; false for a kind that holds none. Wide text
// is read as UTF-16 units when utf16Wide is set (GetString) and as 32-bit
// characters otherwise.
bool decodeText(const Record& record, uint32_t stringMode, bool utf16Wide, CXTString<char>& text) {
    // An untyped record does not say what it holds. The string mode of its bag decides whether it
    // is read as narrow or as UTF-16 text.
    const bool narrow = record.kind == kCustomUTF8 || record.kind == kCustomAnsi ||
                        (record.kind == kCustomUntyped && stringMode == kCustomStringsNarrow);
    const bool wide = holdsWideText(record, stringMode);
    if (narrow)
        text = narrowText(record.data, record.size);
    else if (wide && utf16Wide)
        text = utf16Text(record.data, record.size / 2);
    else if (wide)
        text = narrowFromWide(wideText(record.data, record.size));
    return narrow || wide;
}

// Under the bag's lock: the default and false without a non-empty record;
// otherwise the decoded text (or the default when the kind holds none) and
// true.
template <class T, class Decode>
bool readText(const CCustomData& bag, uint32_t id, CXTString<T>& text, const CXTString<T>& defaultText,
              Decode decode) {
    // The lock is held until the text is decoded, since GetCustomPtr hands out a pointer into the
    // buffer and takes no lock itself.
    CXSingleLock lock(&bag.GetLock(), true);
    uint32_t size = 0;
    const unsigned char* data = static_cast<const unsigned char*>(bag.GetCustomPtr(id, size));
    if (!data || size == 0) {
        text = defaultText;
        return false;
    }
    // Steps back from the data to the head just before it, which saves a second lookup to learn
    // the kind.
    const Record record = recordAt(data - CCustomData::kRecordHeadSize);
    if (!decode(record, text))
        text = defaultText;
    return true;
}

// One string per terminator; trailing units without one are ignored.
unsigned int splitNarrow(const unsigned char* data, uint32_t size, CXStringArray& strings) {
    // Example: the bytes of "ab", NUL, "c", NUL give two strings and a count of 2. Without the
    // last NUL the "c" is dropped and the count is 1. Two NULs in a row give an empty string.
    unsigned int count = 0;
    uint32_t start = 0;
    for (uint32_t i = 0; i < size; ++i) {
        if (data[i] != 0)
            continue;
        strings.Add(CXTString<char>(reinterpret_cast<const char*>(data + start), static_cast<int>(i - start)));
        ++count;
        start = i + 1;
    }
    return count;
}

unsigned int splitUTF16(const unsigned char* data, uint32_t size, CXStringArray& strings) {
    unsigned int count = 0;
    uint32_t start = 0;
    // Advances by whole units, so a zero byte that belongs to two neighbouring units is not taken
    // for a terminator. An odd last byte is ignored.
    for (uint32_t i = 0; i + 2 <= size; i += 2) {
        if (data[i] != 0 || data[i + 1] != 0)
            continue;
        strings.Add(utf16Text(data + start, (i - start) / 2));
        ++count;
        start = i + 2;
    }
    return count;
}

// Data size of the integer kinds.
uint32_t integerSize(uint32_t kind) {
    // The default covers the int, long and bool kinds. The long kinds are 4 bytes here whatever
    // the platform's long is, matching what SetLong and SetULong store.
    switch (kind) {
    case kCustomChar:
    case kCustomUChar:
        return 1;
    case kCustomLongInt:
    case kCustomULongInt:
        return 8;
    default:
        return 4;
    }
}

// The integer an integer record holds, sign- or zero-extended; 0 when the
// record's size is not that of its kind.
int64_t integerValue(const Record& record, bool isSigned) {
    // Checked because a record from an archive can pair any kind with any size. This keeps the
    // reads below inside the record.
    if (record.size != integerSize(record.kind))
        return 0;
    switch (record.size) {
    case 1:
        // The byte 0xFF reads as -1 when signed and as 255 when not.
        return isSigned ? int64_t(static_cast<signed char>(record.data[0])) : int64_t(record.data[0]);
    case 4: {
        const uint32_t value = loadU32(record.data);
        return isSigned ? int64_t(static_cast<int32_t>(value)) : int64_t(value);
    }
    case 8: {
        int64_t value;
        std::memcpy(&value, record.data, sizeof value);
        return value;
    }
    default:
        return 0;
    }
}

// The letters of a four-character code, most significant first.
struct FourLetters {
    // Four letters and a terminator, so that the text can go to a format string. The shifts are
    // 24, 16, 8 and 0: the code 0x54494D45 becomes "TIME".
    char text[5];
    explicit FourLetters(uint32_t code) {
        for (int i = 0; i < 4; ++i)
            text[i] = static_cast<char>(code >> (24 - 8 * i));
        text[4] = 0;
    }
};

}  // namespace

// ---- lifetime ----

CCustomData::CCustomData() = default;

// A source without a lock has no records, so the new bag stays empty and makes no lock either.
// Otherwise the source stays locked while its records are copied.
CCustomData::CCustomData(const CCustomData& other) {
    CXCriticalSection* const section = other.ExistingSection();
    if (!section)
        return;
    CXSingleLock lock(section, true);
    // A constructor that throws runs no destructor: what the copy made (its
    // records, its lock) goes here.
    try {
        CopyRecordsFrom(other);
    } catch (...) {
        xfree(m_buffer);
        DropOffsets();
        delete ExistingSection();
        throw;
    }
}

// Copies the other bag into a temporary and then takes over the temporary's buffer, offsets and
// string mode through TakeFrom. Assigning a bag to itself does nothing, and assigning one that has
// no lock empties this one.
CCustomData& CCustomData::operator=(const CCustomData& other) {
    if (&other == this)
        return *this;
    if (!other.ExistingSection()) {
        RemoveAll();
        return *this;
    }
    // Copied aside first: a copy refused its memory leaves this bag as it
    // was, where it left it emptied or half filled.
    CCustomData copy(other);
    TakeFrom(copy);
    return *this;
}

void CCustomData::CopyRecordsFrom(const CCustomData& other) {
    if (!other.m_buffer || other.m_used == 0 || !other.m_offsets)
        return;
    // Both blocks are made before either is kept, so a failure leaves this
    // bag empty and leaks neither.
    BlockGuard buffer(allocateOrThrow(other.m_used));
    // The offsets can be copied as they are because the buffer is duplicated byte for byte below,
    // leaving each record at the same distance from the start.
    OffsetMap* const offsets = new OffsetMap(*other.m_offsets);
    std::memcpy(buffer.block, other.m_buffer, other.m_used);
    m_buffer = buffer.release();
    m_offsets = offsets;
    // The copy is sized to the bytes in use and does not inherit spare room, so the first append
    // to it has to grow the buffer.
    m_used = m_capacity = other.m_used;
    m_stringMode = other.m_stringMode;
    Section();  // a bag with records always has its lock
}

// The section is released at the end of the inner block and deleted after it, since a lock object
// must not outlive the section it holds.
CCustomData::~CCustomData() {
    CXCriticalSection* const section = ExistingSection();
    {
        CXSingleLock lock(section, true);
        xfree(m_buffer);
        m_buffer = nullptr;
        DropOffsets();
    }
    delete section;
}

CXCriticalSection& CCustomData::Section() const {
    CXCriticalSection* section = ExistingSection();
    if (section)
        return *section;
    // Two threads may make one at once: the first stored is kept.
    CXCriticalSection* const made = new CXCriticalSection;
    // On failure the exchange loads the winner's pointer into section, which is what gets returned
    // after the unused one is deleted. Both threads thus end up with the same lock.
    if (m_section.compare_exchange_strong(section, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return *made;
    delete made;
    return *section;
}

// Returns null instead of an empty bag when there is nothing to copy. The caller owns the result.
// The copy constructor takes the same lock again on this thread.
CCustomData* CCustomData::Copy() const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return nullptr;
    CXSingleLock lock(section, true);
    if (m_used == 0)
        return nullptr;
    return new CCustomData(*this);
}

// ---- record primitives ----

CCustomData::OffsetMap& CCustomData::Offsets() {
    if (!m_offsets)
        m_offsets = new OffsetMap;
    return *m_offsets;
}

void CCustomData::DropOffsets() {
    delete m_offsets;
    m_offsets = nullptr;
}

// Takes no lock and returns the record's head, not its data. The pointer holds until the next
// change to the bag, which may move records or the buffer.
const unsigned char* CCustomData::FindRecord(uint32_t id) const {
    uint32_t offset = 0;
    if (!m_buffer || !m_offsets || !m_offsets->Find(id, offset))
        return nullptr;
    return m_buffer + offset;
}

unsigned char* CCustomData::FindRecord(uint32_t id) {
    return const_cast<unsigned char*>(static_cast<const CCustomData*>(this)->FindRecord(id));
}

// Stores a record under the id. Data of the same size overwrites the old record in place;
// otherwise the old record is cut out and the new one goes to the end of the buffer, so record
// order changes. Null data reserves the bytes without setting them, which SetArray uses. The
// caller is not told when a growth is refused, so one that must know has to look the record up
// afterwards.
void CCustomData::SetCustom(uint32_t id, const void* data, uint32_t size, uint32_t kind) {
    CXSingleLock lock(&Section(), true);
    if (ReplaceCustom(id, data, size, kind))
        return;
    // Data taken from this bag's own buffer would move under the removal or
    // the reallocation below.
    BlockGuard ownCopy(nullptr);
    // ReplaceCustom has already dealt with equal sizes, where nothing moves and overlapping data
    // is handled by memmove.
    const unsigned char* source = static_cast<const unsigned char*>(data);
    if (source && m_buffer && source >= m_buffer && source < m_buffer + m_capacity) {
        ownCopy.block = allocateOrThrow(size);
        std::memcpy(ownCopy.block, source, size);
        source = ownCopy.block;
    }
    uint32_t oldOffset = 0;
    const bool replacing = m_buffer && m_offsets && m_offsets->Find(id, oldOffset);
    // Removing the only record empties the bag (RemoveAll).
    const bool onlyRecord = replacing && m_offsets->GetCount() == 1;
    // Bytes that remain once the old record is gone. With 100 bytes in use and an old record of 8
    // data bytes, 100 - 20 = 80 are kept.
    const uint32_t kept =
        !replacing ? m_used : onlyRecord ? 0 : m_used - recordLength(recordAt(m_buffer + oldOffset));
    const uint64_t needed = uint64_t(kept) + kRecordHeadSize + size;
    // Storing nothing is the same as removing the id. A record that would push the buffer past
    // what the archive's 32-bit size field can express also ends with the id removed.
    if (size == 0 || needed > kMaxRecordBytes) {
        RemoveCustom(id);
        return;
    }
    // The capacity that removing the old record (RemoveCustom's shrink) and
    // then appending leave. The buffer grows to it before the old record
    // goes, so that a refused growth keeps the value the bag held.
    uint64_t capacity = m_capacity;
    // A bag starting afresh gets at least 128 bytes: a 4-byte value needs 16 and receives 128.
    if (!m_buffer || onlyRecord) {
        capacity = needed > kFirstBufferSize ? needed : kFirstBufferSize;
    } else {
        if (replacing && capacity > uint64_t(kept) * 3 / 2)
            capacity = uint64_t(kept) * 3 / 2;
        // Growth leaves half as much again in reserve. With the first 128 bytes full, a further
        // 4-byte value needs 144 and the buffer grows to 216. The bound keeps the result within
        // the 32-bit capacity field.
        if (capacity < needed)
            capacity = std::min<uint64_t>(needed * 3 / 2, 0xFFFFFFFFull);
    }
    if (!m_buffer || capacity > m_capacity) {
        // Done while the old record is still in place. On refusal the method returns with the
        // buffer, the offsets and the old value untouched.
        void* grown = m_buffer ? xresize(m_buffer, capacity, m_used) : xmalloc(capacity);
        if (!grown)
            return;
        m_buffer = static_cast<unsigned char*>(grown);
        m_capacity = static_cast<uint32_t>(capacity);
    }
    // The id keeps its map entry, moved to the new record below: nothing
    // after this point asks for memory when a record is replaced.
    if (onlyRecord) {
        // Has the effect of RemoveAll on a bag with one record but keeps the buffer and the map
        // entry. The string mode returns to typed, since no untyped record is left to depend on
        // it.
        m_used = 0;
        m_stringMode = kCustomStringsTyped;
    } else if (replacing) {
        CloseRecordGap(oldOffset);
    }
    unsigned char* at = m_buffer + m_used;
    // The head fields go in as id, size and kind at 0, 4 and 8, the order recordAt reads them in.
    storeU32(at, id);
    storeU32(at + 4, size);
    storeU32(at + 8, kind);
    if (source)
        std::memcpy(at + kRecordHeadSize, source, size);
    // Runs before m_used moves on. If a new id's map entry cannot get its memory, the bytes just
    // written lie beyond the used part and no walk sees them.
    Offsets().Insert(id, m_used);
    m_used = static_cast<uint32_t>(needed);
    // Gives back surplus after a replacement. With 300 bytes of capacity, 80 kept and 30 new data
    // bytes, the need is 122, the capacity aimed at is 183, and the buffer shrinks to that.
    ShrinkTo(static_cast<uint32_t>(capacity));
}

// Overwrites a record when the size is unchanged and returns false otherwise, leaving the bag
// alone. The kind may change. Neither the offset nor the record order does, so the map needs no
// update.
bool CCustomData::ReplaceCustom(uint32_t id, const void* data, uint32_t size, uint32_t kind) {
    CXSingleLock lock(&Section(), true);
    if (size == 0)
        return false;
    unsigned char* at = FindRecord(id);
    if (!at || loadU32(at + 4) != size)
        return false;
    storeU32(at + 8, kind);
    // memmove, because the data may come from this bag's own buffer and overlap the record. Null
    // data changes the kind and leaves the bytes.
    if (data)
        std::memmove(at + kRecordHeadSize, data, size);
    return true;
}

// Copies a value out and returns its kind, which callers test against 0 for failure. The size must
// match exactly: asking for 8 bytes of a 4-byte record gives 0 and leaves data untouched. Null
// data works as a test for presence, size and kind.
uint32_t CCustomData::GetCustom(uint32_t id, void* data, uint32_t size, uint32_t kind) const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return 0;
    CXSingleLock lock(section, true);
    const unsigned char* at = FindRecord(id);
    if (!at)
        return 0;
    const Record record = recordAt(at);
    if (record.size != size)
        return 0;
    // In a typed bag the kinds must agree unless the caller asks for the untyped kind. In a bag
    // read from an untyped archive the kinds say little, so a matching size is enough.
    if (record.kind != kind && kind != kCustomUntyped && m_stringMode == kCustomStringsTyped)
        return 0;
    if (data && size)
        std::memcpy(data, record.data, size);
    return record.kind;
}

bool CCustomData::RemoveCustom(uint32_t id) {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return false;
    CXSingleLock lock(section, true);
    uint32_t offset = 0;
    if (!m_buffer || !m_offsets || !m_offsets->Find(id, offset))
        return false;
    if (m_offsets->GetCount() == 1) {
        // Emptying the bag outright also frees the buffer and resets the string mode, which
        // cutting out the record would not do.
        RemoveAll();
        return true;
    }
    m_offsets->Remove(id);
    // The id has to leave the map first: CloseRecordGap updates the entries of the records behind
    // the gap and does not touch the one that is cut out.
    CloseRecordGap(offset);
    ShrinkTo(static_cast<uint32_t>(uint64_t(m_used) * 3 / 2));
    return true;
}

// Example: records of 16, 20 and 16 bytes fill 52. Cutting the one at 16 moves the 16-byte tail
// from 36 to 16 and leaves 32 in use. The caller must remove the cut record's map entry or point
// it elsewhere.
void CCustomData::CloseRecordGap(uint32_t offset) {
    const uint32_t length = recordLength(recordAt(m_buffer + offset));
    const uint32_t tail = m_used - offset - length;
    std::memmove(m_buffer + offset, m_buffer + offset + length, tail);
    m_used -= length;
    // Records in front of the gap did not move and keep their offsets. The moved ones are already
    // in the map, so Insert gives their entries new values.
    forEachRecord(m_buffer + offset, tail, [&](const Record& record) {
        m_offsets->Insert(record.id, static_cast<uint32_t>(record.data - kRecordHeadSize - m_buffer));
        return true;
    });
}

void CCustomData::ShrinkTo(uint32_t capacity) {
    // A refused shrink keeps the larger buffer.
    if (m_capacity <= capacity)
        return;
    if (void* smaller = xresize(m_buffer, capacity, m_used)) {
        m_buffer = static_cast<unsigned char*>(smaller);
        m_capacity = capacity;
    }
}

// Frees records and offsets but keeps the lock, which other threads may be waiting on. A bag that
// has no lock is already empty, so none is made for it.
void CCustomData::RemoveAll() {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return;
    CXSingleLock lock(section, true);
    xfree(m_buffer);
    m_buffer = nullptr;
    DropOffsets();
    m_used = m_capacity = 0;
    m_stringMode = kCustomStringsTyped;
}

bool CCustomData::HasData(uint32_t id) const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return false;
    CXSingleLock lock(section, true);
    return FindRecord(id) != nullptr;
}

uint32_t CCustomData::GetDataKindOf(uint32_t id) const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return 0;
    CXSingleLock lock(section, true);
    const unsigned char* at = FindRecord(id);
    return at ? loadU32(at + 8) : 0;
}

uint32_t CCustomData::GetDataSize(uint32_t id) const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return 0;
    CXSingleLock lock(section, true);
    const unsigned char* at = FindRecord(id);
    return at ? loadU32(at + 4) : 0;
}

// Takes no lock, because the pointer leads into the buffer and would be unprotected after return.
// The caller holds GetLock() for as long as it uses the pointer, as readText does.
const void* CCustomData::GetCustomPtr(uint32_t id, uint32_t& size) const {
    const unsigned char* at = FindRecord(id);
    size = at ? loadU32(at + 4) : 0;
    return at ? at + kRecordHeadSize : nullptr;
}

uint32_t CCustomData::GetIDCount() const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return 0;
    CXSingleLock lock(section, true);
    return m_offsets ? m_offsets->GetCount() : 0;
}

// Walks the records from the start, so listing a bag by index takes quadratic time. Past the last
// record the answer is 0xFFFFFFFF with kind 0. Storing a value of another size moves its record to
// the end, so indexes do not survive changes.
uint32_t CCustomData::GetIDByIndex(uint32_t index, uint32_t& kind) const {
    uint32_t id = 0xFFFFFFFF;
    kind = 0;
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return id;
    CXSingleLock lock(section, true);
    uint32_t position = 0;
    forEachRecord(m_buffer, m_used, [&](const Record& record) {
        if (position++ != index)
            return true;
        id = record.id;
        kind = record.kind;
        return false;
    });
    return id;
}

bool CCustomData::ChangeID(uint32_t oldId, uint32_t newId) {
    CXSingleLock lock(&Section(), true);
    // Renaming a record to its own id keeps it.
    if (oldId == newId)
        return HasData(oldId);
    // A record already under the new id goes first, so that the id does not end up with two
    // records. It has to happen before the lookup below, because the removal can shift the record
    // being renamed.
    RemoveCustom(newId);
    uint32_t offset = 0;
    if (!m_buffer || !m_offsets || !m_offsets->Find(oldId, offset))
        return false;
    // The id is written into the head as well as the map: walks, copies and the archive form take
    // it from the buffer.
    storeU32(m_buffer + offset, newId);
    m_offsets->Remove(oldId);
    m_offsets->Insert(newId, offset);
    return true;
}

// Hashes the data bytes alone, not the id or the kind. A missing record gives the checksum of an
// empty text, the same as a record without data.
uint32_t CCustomData::GetChecksum(uint32_t id) const {
    CXCriticalSection* const section = ExistingSection();
    CXSingleLock lock(section, true);
    const unsigned char* at = section ? FindRecord(id) : nullptr;
    if (!at)
        return HashTextReversed("", 0);
    const Record record = recordAt(at);
    return HashTextReversed(reinterpret_cast<const char*>(record.data), record.size);
}

// ---- typed values ----

void CCustomData::SetInt(uint32_t id, int value) { SetValue(id, int32_t(value), kCustomInt); }
bool CCustomData::GetInt(uint32_t id, int& value, int defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomInt);
}
void CCustomData::SetUInt(uint32_t id, unsigned int value) { SetValue(id, uint32_t(value), kCustomUInt); }
bool CCustomData::GetUInt(uint32_t id, unsigned int& value, unsigned int defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomUInt);
}
// Records of this kind hold 32 bits, so a platform with a 64-bit long keeps the low half:
// 0x100000005 is read back as 5.
void CCustomData::SetLong(uint32_t id, long value) { SetValue(id, static_cast<int32_t>(value), kCustomLong); }
bool CCustomData::GetLong(uint32_t id, long& value, long defaultValue) const {
    int32_t stored = 0;
    const bool found = GetValue(id, stored, int32_t(0), kCustomLong);
    value = found ? long(stored) : defaultValue;
    return found;
}
void CCustomData::SetULong(uint32_t id, unsigned long value) {
    SetValue(id, static_cast<uint32_t>(value), kCustomULong);
}
bool CCustomData::GetULong(uint32_t id, unsigned long& value, unsigned long defaultValue) const {
    uint32_t stored = 0;
    const bool found = GetValue(id, stored, uint32_t(0), kCustomULong);
    value = found ? static_cast<unsigned long>(stored) : defaultValue;
    return found;
}
void CCustomData::SetLongInt(uint32_t id, long long value) { SetValue(id, int64_t(value), kCustomLongInt); }
bool CCustomData::GetLongInt(uint32_t id, long long& value, long long defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomLongInt);
}
void CCustomData::SetULongInt(uint32_t id, unsigned long long value) {
    SetValue(id, uint64_t(value), kCustomULongInt);
}
bool CCustomData::GetULongInt(uint32_t id, unsigned long long& value, unsigned long long defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomULongInt);
}
// Shares the 64-bit unsigned kind with SetULongInt, so the record has the same size whatever the
// width of size_t, and either getter can read it.
void CCustomData::SetSizet(uint32_t id, size_t value) { SetValue(id, uint64_t(value), kCustomULongInt); }
bool CCustomData::GetSizet(uint32_t id, size_t& value, size_t defaultValue) const {
    uint64_t stored = 0;
    const bool found = GetValue(id, stored, uint64_t(0), kCustomULongInt);
    value = found ? static_cast<size_t>(stored) : defaultValue;
    return found;
}
void CCustomData::SetChar(uint32_t id, signed char value) { SetValue(id, value, kCustomChar); }
bool CCustomData::GetChar(uint32_t id, signed char& value, signed char defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomChar);
}
void CCustomData::SetUChar(uint32_t id, unsigned char value) { SetValue(id, value, kCustomUChar); }
bool CCustomData::GetUChar(uint32_t id, unsigned char& value, unsigned char defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomUChar);
}
void CCustomData::SetBool(uint32_t id, unsigned int value) { SetValue(id, uint32_t(value), kCustomBool); }
bool CCustomData::GetBool(uint32_t id, unsigned int& value, unsigned int defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomBool);
}
// Goes through a 32-bit value because that is how the record is stored. Reading straight into a
// one-byte bool would fail the size test in GetCustom.
bool CCustomData::GetBool(uint32_t id, bool& value, bool defaultValue) const {
    uint32_t stored = 0;
    const bool found = GetValue(id, stored, uint32_t(0), kCustomBool);
    value = found ? stored != 0 : defaultValue;
    return found;
}
void CCustomData::SetFloat(uint32_t id, float value) { SetValue(id, value, kCustomFloat); }
bool CCustomData::GetFloat(uint32_t id, float& value, float defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomFloat);
}
void CCustomData::SetDouble(uint32_t id, double value) { SetValue(id, value, kCustomDouble); }
bool CCustomData::GetDouble(uint32_t id, double& value, double defaultValue) const {
    return GetValue(id, value, defaultValue, kCustomDouble);
}
// Widened to 64 bits so that the record has one size on any platform. The archive form writes
// zeros instead, so a pointer set here does not survive saving and loading.
void CCustomData::SetPtr(uint32_t id, const void* pointer) {
    SetValue(id, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)), kCustomPtr);
}
bool CCustomData::GetPtr(uint32_t id, void*& pointer) const {
    uint64_t stored = 0;
    const bool found = GetValue(id, stored, uint64_t(0), kCustomPtr);
    pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(stored));
    return found;
}
// A missing record and a stored null pointer look alike here. The overload with a bool result
// tells them apart.
void* CCustomData::GetPtr(uint32_t id) const {
    void* pointer = nullptr;
    GetPtr(id, pointer);
    return pointer;
}
// Null data with a size reserves a record whose bytes are not set. A size of 0 removes the id.
void CCustomData::SetBinary(uint32_t id, const void* data, uint32_t size) { SetCustom(id, data, size, kCustomBinary); }
bool CCustomData::GetBinary(uint32_t id, void* data, uint32_t size) const {
    return GetCustom(id, data, size, kCustomBinary) != 0;
}

// ---- text ----

void CCustomData::SetString(uint32_t id, const CXTString<char>& text) {
    // The terminator is part of the data, as textRecordTerminated expects. It also means that an
    // empty text is one byte long and gets stored, where a size of 0 would remove the id.
    SetCustom(id, text.GetString(), static_cast<uint32_t>(text.GetLength()) + 1, kCustomUTF8);
}

void CCustomData::SetStringA(uint32_t id, const CXTString<char>& text) { SetString(id, text); }

void CCustomData::SetStringW(uint32_t id, const CXTString<wchar_t>& text) {
    static_assert(sizeof(wchar_t) == 4, "'UNIC' records hold 32-bit characters");
    // Four bytes per character, terminator included: a text of two characters takes 12 bytes.
    SetCustom(id, text.GetString(), (static_cast<uint32_t>(text.GetLength()) + 1) * 4, kCustomUnicode);
}

bool CCustomData::GetString(uint32_t id, CXTString<char>& text, const CXTString<char>& defaultText) const {
    return readText(*this, id, text, defaultText, [&](const Record& record, CXTString<char>& out) {
        return decodeText(record, m_stringMode, true, out);
    });
}

bool CCustomData::GetStringA(uint32_t id, CXTString<char>& text, const CXTString<char>& defaultText) const {
    return readText(*this, id, text, defaultText, [&](const Record& record, CXTString<char>& out) {
        return decodeText(record, m_stringMode, false, out);
    });
}

bool CCustomData::GetStringW(uint32_t id, CXTString<wchar_t>& text, const CXTString<wchar_t>& defaultText) const {
    return readText(*this, id, text, defaultText, [&](const Record& record, CXTString<wchar_t>& out) {
        // Wide text is copied unit by unit: a round trip through UTF-8 would
        // lose the whole text to one unit that is no Unicode character.
        if (holdsWideText(record, m_stringMode)) {
            out = wideText(record.data, record.size);
            return true;
        }
        CXTString<char> narrow;
        // A kind that holds no text makes readText put the default in place while still reporting
        // that a record exists.
        if (!decodeText(record, m_stringMode, false, narrow))
            return false;
        out = wideFromNarrow(narrow);
        return true;
    });
}

void CCustomData::SetStrings(uint32_t id, const CXStringArray* strings, bool narrow) {
    // Held over the removal or the build and the store, so that another thread does not see a
    // state in between.
    CXSingleLock lock(&Section(), true);
    if (!narrow || !strings || strings->GetSize() == 0) {
        RemoveCustom(id);
        return;
    }
    uint64_t total = 0;
    // Sums in 64 bits and checks the limit before the joined text is allocated. The strings "ab"
    // and "c" give 3 + 2 = 5 bytes.
    for (int i = 0; i < strings->GetSize(); ++i)
        total += uint64_t((*strings)[i].GetLength()) + 1;
    if (total > kMaxRecordBytes) {
        RemoveCustom(id);
        return;
    }
    CXTCharArray<char> joined;
    char* out = joined.setlength(static_cast<int64_t>(total));
    for (int i = 0; i < strings->GetSize(); ++i) {
        const CXTString<char>& text = (*strings)[i];
        // Copies the terminator along with the text. splitNarrow cuts the list at these
        // terminators, so even an empty string comes back as an entry of its own.
        std::memcpy(out, text.GetString(), size_t(text.GetLength()) + 1);
        out += text.GetLength() + 1;
    }
    SetCustom(id, joined.buffer(), static_cast<uint32_t>(total), kCustomUTF8Strings);
}

void CCustomData::SetStringArray(uint32_t id, const CXStringArray& strings) { SetStrings(id, &strings, true); }

unsigned int CCustomData::GetStrings(uint32_t id, CXStringArray* strings, bool narrow) const {
    if (!narrow || !strings)
        return 0;
    // Cleared before the lookup, so a missing id or a record of another kind leaves an empty list
    // and not the previous content.
    strings->RemoveAll();
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return 0;
    CXSingleLock lock(section, true);
    const unsigned char* at = FindRecord(id);
    if (!at)
        return 0;
    const Record record = recordAt(at);
    // Untyped records carry no hint of their own, so the bag's string mode chooses between the two
    // ways of splitting.
    const bool untyped = record.kind == kCustomUntyped;
    if (record.kind == kCustomUTF8Strings || record.kind == kCustomAnsiStrings ||
        (untyped && m_stringMode == kCustomStringsNarrow))
        return splitNarrow(record.data, record.size, *strings);
    if (record.kind == kCustomUTF16Strings || (untyped && m_stringMode == kCustomStringsUTF16))
        return splitUTF16(record.data, record.size, *strings);
    return 0;
}

unsigned int CCustomData::GetStringArray(uint32_t id, CXStringArray& strings) const {
    return GetStrings(id, &strings, true);
}

// ---- time ----

void CCustomData::SetTime(uint32_t id, const CXTime& time) {
    // A time that cannot be expressed as UTC fields stores nothing, and a value the id already had
    // stays.
    tm fields{};
    if (!time.GetUTCTm(&fields))
        return;
    unsigned char record[kTimeRecordSize] = {};
    const int32_t values[9] = {fields.tm_sec, fields.tm_min,
                               fields.tm_hour, fields.tm_mday, fields.tm_mon, fields.tm_year,
                               fields.tm_wday, fields.tm_yday, fields.tm_isdst};
    // Written as nine 32-bit values in the order of struct tm, 36 bytes in all. The 4 bytes up to
    // the offset at 40 stay zero from the initialisation, so equal times give equal records.
    std::memcpy(record, values, sizeof values);
    // Offset from UTC (0 here) at 40; the zone pointer at 48 stays 0.
    const int64_t offset = 0;
    std::memcpy(record + 40, &offset, sizeof offset);
    SetCustom(id, record, kTimeRecordSize, kCustomTime);
}

bool CCustomData::GetTime(uint32_t id, CXTime& time, const CXTime& defaultTime) const {
    unsigned char record[kTimeRecordSize];
    // Asks for the exact record size and the time kind, so a record of another length gives the
    // default instead of half-filled fields.
    if (GetCustom(id, record, kTimeRecordSize, kCustomTime) == 0) {
        time = defaultTime;
        return false;
    }
    int32_t values[9];
    // The first 36 bytes, in the order SetTime wrote them. Year and month follow struct tm: 1
    // January 2024 is stored with year 124, month 0 and day 1.
    std::memcpy(values, record, sizeof values);
    tm fields{};
    fields.tm_sec = values[0];
    fields.tm_min = values[1];
    fields.tm_hour = values[2];
    fields.tm_mday = values[3];
    fields.tm_mon = values[4];
    fields.tm_year = values[5];
    // The fields are UTC, whatever the local zone is.
    const time_t seconds = timegm(&fields);
    // timegm reports fields it cannot turn into a time with -1, and the default is used then.
    if (seconds == static_cast<time_t>(-1)) {
        time = defaultTime;
        return false;
    }
    time = CXTime(static_cast<long>(seconds));
    XDeleteThreadException();
    return true;
}

// ---- arrays ----

bool CCustomData::SetArray(uint32_t id, const void* elements, uint32_t count, uint32_t elementSize) {
    // Keeps other threads away between reserving the record and filling it, when its bytes are not
    // yet set.
    CXSingleLock lock(&Section(), true);
    if (count == 0) {
        RemoveCustom(id);
        return false;
    }
    // The product is taken in 64 bits, where two 32-bit factors cannot overflow. An array beyond
    // the limit is refused and, unlike in SetCustom, the old record stays.
    const uint64_t bytes = uint64_t(count) * elementSize;
    if (bytes + 4 > kMaxRecordBytes)
        return false;
    // Passing null lays out the record without content, which saves building count and elements in
    // a temporary. The elements must not lie in this bag's buffer, since this call may move it
    // before they are copied.
    SetCustom(id, nullptr, static_cast<uint32_t>(bytes + 4), kCustomArray);
    // A refused growth leaves the id's old record, of another size.
    unsigned char* at = FindRecord(id);
    if (!at || loadU32(at + 4) != bytes + 4 || loadU32(at + 8) != kCustomArray)
        return false;
    // The element count comes first and the elements follow at 4. Ten 4-byte elements make a
    // record of 44 data bytes.
    storeU32(at + kRecordHeadSize, count);
    if (elements)
        std::memcpy(at + kRecordHeadSize + 4, elements, bytes);
    return true;
}

// Returns a pointer into the buffer, not a copy. That is why the lock object belongs to the
// caller: it has to stay in place while the elements are read, and without one the method answers
// null.
const void* CCustomData::GetArray(uint32_t id, uint32_t& count, uint32_t elementSize, CXSingleLock* lock) const {
    count = 0;
    if (!lock)
        return nullptr;
    lock->Attach(&Section());
    const unsigned char* at = FindRecord(id);
    if (!at || elementSize == 0)
        return nullptr;
    const Record record = recordAt(at);
    if (record.size < 4)
        return nullptr;
    const uint32_t stored = loadU32(record.data);
    // The element size is not stored but worked out: 44 data bytes with a count of 10 give 40 / 10
    // = 4, so asking for 8-byte elements is refused. The test for 0 comes first because the count
    // is a divisor.
    if (stored == 0 || (record.size - 4) / stored != elementSize)
        return nullptr;
    count = stored;
    return record.data + 4;
}

// ---- nested bags ----

void CCustomData::SetCustomData(uint32_t id, const CCustomData& bag) {
    // Holds both bags, since the other bag's buffer is read while this one changes.
    CXPairLock lock(Section(), bag.Section());
    // The nested bag's buffer is stored as it is, a run of records without an archive head. An
    // empty bag has size 0 and so removes the id. A bag can even be stored in itself, because
    // SetCustom first copies data taken from its own buffer.
    SetCustom(id, bag.m_buffer, bag.m_used, kCustomNested);
}

// Runs under the caller's lock and fills a separate result bag with a copy of the nested records.
// The forms differ in what precedes the records, so each branch first finds where they start. A
// record without nested data succeeds and leaves the result empty.
bool CCustomData::ReadNested(uint32_t id, CCustomData& result) const {
    const unsigned char* at = FindRecord(id);
    if (!at)
        return false;
    const Record record = recordAt(at);
    const unsigned char* records = record.data;
    uint32_t size = record.size;
    if (record.kind == kCustomOldNested) {
        // The older nested form: the 20-byte archive head, then records.
        if (size < kHeadSize || loadU32(records + 12) != kCustomStringsTyped)
            return false;
        // Skips the head so that records and size describe the bare records, the form the common
        // path below expects.
        records += kHeadSize;
        size -= kHeadSize;
    } else if (record.kind == kCustomUntyped && m_stringMode != kCustomStringsTyped) {
        uint32_t used = 0;
        unsigned char* converted = convertUntyped(records, size, used);
        // The converted records keep the untyped kind, so the nested bag needs the outer bag's
        // string mode to read its texts. AdoptRecords takes over the block whether it accepts it
        // or not.
        return result.AdoptRecords(converted, used, used ? used : 1, m_stringMode);
    } else if (record.kind != kCustomNested && m_stringMode == kCustomStringsTyped) {
        return false;
    }
    if (size == 0)
        return true;
    unsigned char* copy = allocateOrThrow(size);
    std::memcpy(copy, records, size);
    // Worked on as a copy because the result bag will own and free the block. AdoptRecords checks
    // the records, so data that merely claims to be a bag gives false.
    return result.AdoptRecords(copy, size, size, kCustomStringsTyped);
}

// Builds the nested bag in a local result, so the target is changed after this bag's lock has been
// released. The target may therefore be this very bag.
bool CCustomData::GetCustomData(uint32_t id, CCustomData& bag) const {
    CCustomData result;
    bool found = false;
    if (CXCriticalSection* const section = ExistingSection()) {
        CXSingleLock lock(section, true);
        found = ReadNested(id, result);
    }
    // Done on failure as well: when the id is missing or its data does not hold together, the
    // target ends up empty and does not keep its old records.
    bag.TakeFrom(result);
    return found;
}

// Reads the nested bag, merges the other one into the copy and stores the result, under one lock
// so that no change by another thread is lost in between. If nothing nested was there, the merge
// starts from an empty bag.
void CCustomData::AddToCustomData(uint32_t id, const CCustomData& bag, unsigned int keep) {
    CXSingleLock lock(&Section(), true);
    CCustomData nested;
    GetCustomData(id, nested);
    // Mode 3 lets values already in the nested bag win. Mode 2 lets the added bag replace them.
    nested.Copy(&bag, keep ? 3 : 2);
    SetCustomData(id, nested);
}

// The object writes into an empty bag that replaces the record as a whole, so values from an
// earlier save do not linger. An object that writes nothing removes the id.
void CCustomData::SetCustomClass(uint32_t id, const CCustomDataClass& object) {
    CCustomData fresh;
    object.SaveToCustomData(fresh);
    SetCustomData(id, fresh);
}

bool CCustomData::GetCustomClass(uint32_t id, CCustomDataClass& object) const {
    CCustomData nested;
    if (!GetCustomData(id, nested)) {
        // The object is put into a defined state even though nothing was found, so a caller that
        // ignores the answer does not work with leftovers.
        object.SetDefaults();
        return false;
    }
    return object.LoadFromCustomData(nested);
}

// ---- copying and comparing ----

void CCustomData::Copy(const CCustomData* source, unsigned int mode) {
    // Bit 1 of the mode keeps records this bag already has, and bit 2 lets the source replace
    // them. With both set, keeping wins, so modes 1 and 3 add missing ids and mode 2 overwrites.
    // Without either bit nothing is copied.
    if (!source || (mode & 3) == 0 || source == this || !source->ExistingSection())
        return;
    CXPairLock lock(Section(), source->Section());
    forEachRecord(source->m_buffer, source->m_used, [&](const Record& record) {
        const unsigned char* mine = FindRecord(record.id);
        if ((mode & 1) && mine)
            return true;
        // An untyped record gets its meaning from its bag's string mode. It takes the kind of the
        // record it replaces if there is one. Otherwise it is left out when the two modes differ,
        // because it would be read as the wrong sort of text here.
        uint32_t kind = record.kind;
        if (kind == kCustomUntyped) {
            if (mine)
                kind = loadU32(mine + 8);
            else if (source->m_stringMode != m_stringMode)
                return true;
        }
        SetCustom(record.id, record.data, record.size, kind);
        return true;
    });
}

// The ids follow as 32-bit arguments and a 0 ends the list, so the record with id 0 cannot be
// copied this way. Ids the source lacks are skipped and not counted.
unsigned int CCustomData::CopyID(const CCustomData* source, ...) {
    if (!source || !source->ExistingSection())
        return 0;
    CXPairLock lock(Section(), source->Section());
    unsigned int found = 0;
    va_list ids;
    va_start(ids, source);
    for (uint32_t id = va_arg(ids, uint32_t); id != 0; id = va_arg(ids, uint32_t)) {
        const unsigned char* at = source->FindRecord(id);
        if (!at)
            continue;
        const Record record = recordAt(at);
        // With the bag as its own source the ids are still counted, so the call tells how many of
        // them are present.
        if (source != this)
            SetCustom(record.id, record.data, record.size, record.kind);
        ++found;
    }
    va_end(ids);
    return found;
}

// Compares size, kind and bytes per id. Record order does not matter, as it depends on the
// sequence of changes.
bool CCustomData::IsEqual(const CCustomData& other) const {
    if (&other == this)
        return true;
    // A bag that was never used equals one that was emptied, although one of them has a lock and
    // the other has not.
    if (!ExistingSection() || !other.ExistingSection())
        return !HasData() && !other.HasData();
    CXPairLock lock(Section(), other.Section());
    // Ids are unique within a bag, so with equal counts it is enough to find each record of the
    // other bag here.
    if (GetIDCount() != other.GetIDCount())
        return false;
    bool equal = true;
    forEachRecord(other.m_buffer, other.m_used, [&](const Record& record) {
        const unsigned char* at = FindRecord(record.id);
        const Record mine = at ? recordAt(at) : Record{};
        equal = at && mine.size == record.size && mine.kind == record.kind &&
                std::memcmp(mine.data, record.data, record.size) == 0;
        return equal;
    });
    return equal;
}

// ---- raw buffer ----

void CCustomData::AdoptChecked(unsigned char* buffer, uint32_t used, uint32_t capacity, uint32_t stringMode) {
    Section();  // a bag with records always has its lock
    // The buffer becomes the bag's own before anything below can throw, so that AdoptRecords can
    // free it through RemoveAll.
    m_buffer = buffer;
    m_used = used;
    m_capacity = capacity;
    m_stringMode = stringMode;
    uint32_t count = 0;
    forEachRecord(buffer, used, [&](const Record&) { return ++count, true; });
    OffsetMap& offsets = Offsets();
    // Sizing the table once for a large count saves rehashing while the ids go in. It has to
    // happen before the first insertion.
    if (count > kHashInitialSlots)
        offsets.InitHashTable(count);
    forEachRecord(buffer, used, [&](const Record& record) {
        // A second record with the same id overwrites the entry, so the map ends up with the last
        // offset of each id.
        offsets.Insert(record.id, static_cast<uint32_t>(record.data - kRecordHeadSize - buffer));
        return true;
    });
    // Fewer ids than records means duplicates. Without any, the buffer is left as it is.
    if (offsets.GetCount() == count)
        return;
    // Later records of an id win; the earlier ones are dropped so that every
    // id has one record in the buffer.
    uint32_t write = 0;
    // Example: 16-byte records A, B and A lie at 0, 16 and 32, and the map has A at 32 and B at
    // 16. The first A is dropped, B moves to 0 and the last A to 16, leaving 32 bytes in use.
    // Writing stays at or behind reading, so no unread record is overwritten.
    uint32_t read = 0;
    while (read < m_used) {
        const Record record = recordAt(m_buffer + read);
        const uint32_t length = recordLength(record);
        uint32_t kept = 0;
        offsets.Find(record.id, kept);
        if (kept == read) {
            std::memmove(m_buffer + write, m_buffer + read, length);
            offsets.Insert(record.id, write);
            write += length;
        }
        read += length;
    }
    m_used = write;
}

bool CCustomData::AdoptRecords(unsigned char* buffer, uint32_t used, uint32_t capacity, uint32_t stringMode) {
    // The block is ours from here: a lock or an offset index refused its
    // memory frees it and leaves the bag empty.
    BlockGuard owned(buffer);
    CXSingleLock lock(&Section(), true);
    // The old content goes before the new bytes are checked, so a refused buffer leaves the bag
    // empty.
    RemoveAll();
    uint32_t count = 0;
    // An empty buffer counts as success and malformed records as failure. In both cases the guard
    // frees the block on return.
    if (!buffer || used == 0 || !checkRecords(buffer, used, count))
        return used == 0;
    try {
        // From the release on the bag frees the block, and the handler below relies on that.
        AdoptChecked(owned.release(), used, capacity, stringMode);
    } catch (...) {
        RemoveAll();
        throw;
    }
    return true;
}

// Moves buffer, offsets and string mode over without copying, so it needs no memory beyond the
// lock. The other bag is not locked here: the callers pass a local one that no other thread can
// reach.
void CCustomData::TakeFrom(CCustomData& other) {
    CXSingleLock lock(&Section(), true);
    RemoveAll();
    m_buffer = other.m_buffer;
    m_used = other.m_used;
    m_capacity = other.m_capacity;
    m_stringMode = other.m_stringMode;
    m_offsets = other.m_offsets;
    // The pointers are cleared first so that RemoveAll resets the counters without freeing what
    // now belongs to this bag.
    other.m_buffer = nullptr;
    other.m_offsets = nullptr;
    other.RemoveAll();
}

// Hands out the live buffer without locking. It stays the bag's property and is valid until the
// next change, so the caller has to hold the lock while reading.
const void* CCustomData::GetData(uint32_t& size) const {
    size = m_used;
    return m_buffer;
}

// Copies the bytes, so the caller keeps its own, unlike with Attach. The bytes are bare records in
// typed form, as GetData returns them. If they do not hold together, the bag ends up empty and the
// answer is false.
bool CCustomData::SetData(const void* data, uint32_t size) {
    CXSingleLock lock(&Section(), true);
    if (!data || size == 0) {
        RemoveAll();
        return true;
    }
    unsigned char* copy = allocateOrThrow(size);
    std::memcpy(copy, data, size);
    return AdoptRecords(copy, size, size, kCustomStringsTyped);
}

bool CCustomData::HasData() const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return false;
    CXSingleLock lock(section, true);
    return m_used != 0;
}

// Passes the buffer to the caller, who has to release it with Free, and leaves the bag empty. The
// size counts the bytes in use.
void* CCustomData::Detach(uint32_t& size) {
    CXSingleLock lock(&Section(), true);
    FreeExtra();
    void* buffer = m_buffer;
    size = m_used;
    // Cleared before RemoveAll, which would otherwise free the block that is about to be returned.
    m_buffer = nullptr;
    RemoveAll();
    return buffer;
}

// Takes ownership of a block from Alloc or Detach, even when the records are refused: the block is
// freed then and must not be used again.
bool CCustomData::Attach(void* data, uint32_t size) {
    CXSingleLock lock(&Section(), true);
    // Attaching the bag's own buffer again must not free it first.
    if (data && data == m_buffer)
        m_buffer = nullptr;
    return AdoptRecords(static_cast<unsigned char*>(data), size, size, kCustomStringsTyped);
}

void* CCustomData::Alloc(size_t size) { return size ? xmalloc(size) : nullptr; }

void CCustomData::Free(void* data) {
    if (data)
        xfree(data);
}

void CCustomData::FreeExtra() {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return;
    CXSingleLock lock(section, true);
    if (!m_buffer || m_capacity == m_used)
        return;
    // A buffer without records is dropped altogether, as a resize to 0 bytes would have no useful
    // meaning.
    if (m_used == 0) {
        RemoveAll();
        return;
    }
    if (void* smaller = xresize(m_buffer, m_used, m_used)) {
        m_buffer = static_cast<unsigned char*>(smaller);
        m_capacity = m_used;
    }
}

// ---- archive form ----

void CCustomData::WriteArchiveForm(CXArchive& archive) const {
    // An empty bag is written as a tag and a size of 0, without the head that follows otherwise.
    if (m_used == 0) {
        writeEmptyArchiveForm(archive);
        return;
    }
    archive << kTag;
    uint32_t dataBytes = 0;
    forEachRecord(m_buffer, m_used, [&](const Record& record) { return dataBytes += record.size, true; });
    // The size counts the 20-byte head and the records. The head is version and filler at 0 and 2,
    // record count at 4, data bytes at 8, string mode at 12 and a zero at 16. One 4-byte value
    // gives a size of 20 + 16 = 36 and 4 data bytes. ReadArchiveForm reads by these offsets, so
    // both must change together.
    archive << uint32_t(kHeadSize + m_used) << uint16_t(1) << uint16_t(0) << GetIDCount()
            << dataBytes << m_stringMode << uint32_t(0);
    writeRecords(archive, m_buffer, m_used, 0);
}

// Reads into a bag that its callers have emptied and locked. The tag chooses between the typed
// form with a head and the two older untyped forms. Bytes that do not hold together end in an
// exception, with no records taken over.
void CCustomData::ReadArchiveForm(CXArchive& archive) {
    uint32_t tag = 0;
    archive >> tag;
    if (tag == kTag || tag == kTagCUS4) {
        uint32_t size = 0;
        archive >> size;
        // The empty form, complete with these 8 bytes.
        if (size == 0)
            return;
        unsigned char head[kHeadSize];
        if (size < kHeadSize || archive.Read(head, kHeadSize) != kHeadSize)
            throwMalformed();
        uint16_t version = 0;
        std::memcpy(&version, head, sizeof version);
        const uint32_t count = loadU32(head + 4);
        const uint32_t stringMode = loadU32(head + 12);
        const uint32_t bytes = size - kHeadSize;
        // Checked before the allocation, so that a false size cannot ask for more memory than the
        // archive has bytes left. The count is held against the least a record takes: 100 bytes
        // have room for 8 heads, so a count of 9 is refused.
        if (version != 1 || stringMode > kCustomStringsNarrow || bytes > archive.GetRemainingBytes() ||
            count > bytes / kRecordHeadSize)
            throwMalformed();
        BlockGuard records(allocateOrThrow(bytes));
        if (archive.Read(records.block, bytes) != bytes)
            throwMalformed();
        // The block changes hands at release, and AdoptRecords frees it if the records are
        // refused.
        if (!AdoptRecords(records.release(), bytes, bytes, stringMode))
            throwMalformed();
        return;
    }
    // These forms have no head: the size is followed directly by the untyped records, and the tag
    // alone tells how their strings are encoded.
    if (tag == kTagCUST || tag == kTagCUSU) {
        uint32_t size = 0;
        archive >> size;
        if (size == 0)
            return;
        if (size > archive.GetRemainingBytes())
            throwMalformed();
        BlockGuard bytes(allocateOrThrow(size));
        if (archive.Read(bytes.block, size) != size)
            throwMalformed();
        uint32_t used = 0;
        unsigned char* converted = convertUntyped(bytes.block, size, used);
        // Kept with the bag because the converted records have no kind of their own. The text
        // readers and Copy look at this mode to interpret them.
        const uint32_t stringMode = tag == kTagCUST ? kCustomStringsNarrow : kCustomStringsUTF16;
        if (!AdoptRecords(converted, used, used ? used : 1, stringMode))
            throwMalformed();
        return;
    }
    throwMalformed();
}

void CCustomData::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        // A bag that never made its lock holds no record: stored as the
        // empty form without making one (a scene's save passes every key's
        // and every node's bag).
        CXCriticalSection* const section = ExistingSection();
        if (!section) {
            writeEmptyArchiveForm(archive);
            return;
        }
        CXSingleLock lock(section, true);
        // Saving is taken as the occasion to trim spare capacity. It changes the buffer's address
        // but not its content.
        FreeExtra();
        WriteArchiveForm(archive);
        return;
    }
    // Loading replaces the content. The old records go first, so a read that throws does not leave
    // them mixed with new ones.
    CXSingleLock lock(&Section(), true);
    RemoveAll();
    ReadArchiveForm(archive);
}

// For a bag that is one part of a larger object: the file exception raised for malformed data
// becomes an archive exception, so the code reading the object has one sort of failure to handle.
// The caught exception is disposed of before the new one is thrown.
void CCustomData::SerializeInObject(CXArchive& archive) {
    try {
        Serialize(archive);
    } catch (CXFileException*) {
        XDeleteThreadException();
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    }
}

// Returns a new block that belongs to the caller, or null with size 0 for an empty bag or a
// failure. No exception gets out of the writing.
void* CCustomData::SerializeToData(unsigned long long& size) const {
    size = 0;
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return nullptr;
    CXSingleLock lock(section, true);
    void* block = nullptr;
    if (m_used != 0) {
        try {
            CCustomDataMemFile file(2048);
            CXArchive archive(&file, CXArchive::store, 4096);
            WriteArchiveForm(archive);
            // Closed before the length is taken, so that bytes still waiting in the archive's
            // buffer are in the file by then.
            archive.Close();
            size = static_cast<unsigned long long>(file.GetLength());
            // Detached so that the block outlives the file object, which goes out of scope here.
            block = file.Detach();
        } catch (...) {
            size = 0;
            block = nullptr;
        }
    }
    XDeleteThreadException();
    return block;
}

// Replaces the target's content with the archive form in data and reports whether it now has
// records. A valid but empty form therefore gives false, as does malformed data. The target is
// emptied at the start, so a failure does not bring its old records back.
bool CCustomData::SerializeFromData(CCustomData& target, const void* data, unsigned long long size) {
    // A target whose lock is refused its memory has none yet, and so no
    // records: it reads nothing, as a failed read does, and throws nothing.
    CXCriticalSection* section = nullptr;
    try {
        section = &target.Section();
    } catch (...) {
        XDeleteThreadException();
        return false;
    }
    CXSingleLock lock(section, true);
    target.RemoveAll();
    bool loaded = false;
    if (data && size > 0) {
        try {
            // The file reads the caller's bytes, and the records are copied out of it while
            // loading, so data need not outlive the call.
            CCustomDataMemFile file(static_cast<const unsigned char*>(data), size, false);
            CXArchive archive(&file, CXArchive::load, 4096);
            target.ReadArchiveForm(archive);
            archive.Close();
            loaded = target.m_used != 0;
        } catch (...) {
            // Removes what a read that broke off may have left behind, so that the bag is either
            // fully loaded or empty.
            target.RemoveAll();
        }
    }
    XDeleteThreadException();
    return loaded;
}

bool CCustomData::SerializeFromData(const void* data, unsigned long long size) {
    return SerializeFromData(*this, data, size);
}

// ---- listing ----

namespace {

// A real of the listing ("%f" and the line's end), with a dot whatever
// locale the host set.
void appendFixed(CXTString<char>& out, double value) {
    char digits[kFixedNumberRoom];
    // FixedNumber returns the end of the digits it wrote, and the difference gives the length, so
    // no terminator is needed.
    out += CXTString<char>(digits, static_cast<int>(FixedNumber(digits, value) - digits));
    out += "\r\n";
}

}  // namespace

CXTString<char> CCustomData::DumpCustomData(bool indent, int depth) const {
    CXTString<char> out;
    DumpInto(out, indent, depth);
    return out;
}

// Appends one entry per record in buffer order, under the lock. The typed getters called below
// take the same lock again on this thread. Nested bags append to the same text, which avoids
// building and joining a text per level.
void CCustomData::DumpInto(CXTString<char>& out, bool indent, int depth) const {
    CXCriticalSection* const section = ExistingSection();
    if (!section)
        return;
    CXSingleLock lock(section, true);
    // At depth 2 with indentation each line starts with two tabs. At depth 0, or without
    // indentation, the prefix has length 0.
    const CXTString<char> prefix(indent && depth > 0 ? '\t' : ' ', indent && depth > 0 ? depth : 0);
    forEachRecord(m_buffer, m_used, [&](const Record& record) {
        out += prefix;
        // Ids and kinds are shown as their four letters. An id that was not made from letters
        // shows whatever characters its bytes stand for.
        out += FormatString("%.4s (%.4s) : ", FourLetters(record.id).text, FourLetters(record.kind).text);
        switch (record.kind) {
        case kCustomBinary:
            for (uint32_t i = 0; i < record.size; ++i)
                out += FormatString("0x%X ", static_cast<unsigned int>(record.data[i]));
            out += "\r\n";
            break;
        case kCustomInt:
        case kCustomLong:
        case kCustomChar:
            out += FormatString("%d\r\n", static_cast<int>(integerValue(record, true)));
            break;
        case kCustomBool:
            // Any value other than 0 is listed as 1, since SetBool stores the full 32 bits it is
            // given.
            out += FormatString("%d\r\n", integerValue(record, false) != 0 ? 1 : 0);
            break;
        case kCustomUInt:
        case kCustomULong:
        case kCustomUChar:
            out += FormatString("%u\r\n", static_cast<unsigned int>(integerValue(record, false)));
            break;
        case kCustomLongInt:
            out += FormatString("%lld\r\n", static_cast<long long>(integerValue(record, true)));
            break;
        case kCustomULongInt:
            out += FormatString("%llu\r\n", static_cast<unsigned long long>(integerValue(record, false)));
            break;
        case kCustomFloat: {
            float value = 0;
            // Read through the getter, which checks the size. A damaged record of another size
            // lists as the default of 0.
            GetFloat(record.id, value, 0);
            appendFixed(out, static_cast<double>(value));
            break;
        }
        case kCustomDouble: {
            double value = 0;
            GetDouble(record.id, value, 0);
            // Listed at single precision.
            appendFixed(out, static_cast<double>(static_cast<float>(value)));
            break;
        }
        case kCustomPtr:
        case kCustomOldPtr: {
            // Both are looked up as 8-byte 'PTR6' values: in a typed bag an
            // older 'PTR ' record therefore lists as 0.
            uint64_t value = 0;
            GetCustom(record.id, &value, sizeof value, kCustomPtr);
            out += FormatString("0x%X\r\n", static_cast<unsigned int>(value));
            break;
        }
        case kCustomUTF8:
        case kCustomAnsi:
        case kCustomUnicode: {
            CXTString<char> text;
            // The default is an empty text, so a record without data gives an entry with nothing
            // after the colon.
            GetString(record.id, text, CXTString<char>());
            out += text;
            out += "\r\n";
            break;
        }
        case kCustomUTF8Strings:
        case kCustomAnsiStrings:
        case kCustomUTF16Strings: {
            CXStringArray strings;
            GetStrings(record.id, &strings, true);
            for (int i = 0; i < strings.GetSize(); ++i) {
                out += strings[i];
                out += "), ";
            }
            out += "\r\n";
            break;
        }
        case kCustomNested: {
            out += "Sub data\r\n";
            CCustomData nested;
            // Each level works on its own copy of the nested records. The depth limit keeps deeply
            // nested outside data from exhausting the stack; beyond it the heading is listed
            // without content.
            if (depth < kMaxNestedDepth && GetCustomData(record.id, nested))
                nested.DumpInto(out, indent, depth + 1);
            break;
        }
        default:
            // Kinds without a case of their own, such as times, arrays and untyped data, are
            // listed by head alone.
            out += "?\r\n";
            break;
        }
        return true;
    });
}

}  // namespace kelvane
