// The archive stream: buffering over a CXFile (copying, or in the memory the
// file lends), counts, strings, class records and object references. The
// layout is described in XArchive.h.
#include "ToolsModule/XArchive.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <unordered_map>

#include "CommonClass/HashMap.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Tags and escapes of the class and object references.
constexpr uint16_t kNullTag = 0;
constexpr uint16_t kNewClassTag = 0xFFFF;
constexpr uint16_t kBigTag = 0x7FFF;        // a u32 tag follows
constexpr uint16_t kShortClassBit = 0x8000;
constexpr uint32_t kClassBit = 0x80000000;
constexpr uint32_t kMaxShortIndex = 0x7FFE;
constexpr uint32_t kMaxIndex = 0x7FFFFFFF;

// String markers after the byte 0xFF.
constexpr uint16_t kMarkerUTF8 = 0xFFFD;
constexpr uint16_t kMarkerUTF16 = 0xFFFE;
constexpr uint16_t kMarkerUTF32 = 0xFFFC;

// Direct buffer commands of CXFile::BufferCommand.
enum BufferCommandCode : uint32_t {
    kBufferRead = 0,    // give a read window and advance past it
    kBufferWrite = 1,   // give a write window at the position
    kBufferCommit = 2,  // commit bytes written into the last write window
    kBufferQuery = 3,   // bit 0 of the answer: the file lends its memory
};

// Largest single transfer handed to a file, whose Read and Write take 32 bits.
constexpr uint64_t kMaxFileTransfer = 0x40000000;

// memcpy for windows that may not exist yet (null with nothing to copy).
inline void copyBytes(void* destination, const void* source, uint64_t n) {
    if (n)
        std::memcpy(destination, source, n);
}

// Kinds of load table entries.
enum LoadKind : uint32_t { kLoadEmpty = 0, kLoadClass = 1, kLoadObject = 2 };

}  // namespace

// Classes and objects met so far: pointer -> index when storing, index ->
// entry when loading.
struct CXArchive::Tables {
    KELVANE_DECLARE_XALLOC
    struct LoadEntry {
        const void* pointer;
        uint32_t kind;    // LoadKind
        uint32_t schema;  // stored schema of a class, 0xFFFFFFFF for objects
    };
    // The first block's entries; the table then doubles, so that an archive
    // of many objects (a scene of 100,000 materials) is not copied again
    // every few entries.
    static constexpr int kLoadFirstBlock = 128;

    CHashMap<const void*, const void*, uint32_t> storeMap;
    CXArray<LoadEntry, LoadEntry const&> loadTable{true};
    // Object entries by pointer, for ForgetPointer: made at its first call
    // (most loads forget nothing) and kept up from then on.
    std::unordered_multimap<const void*, uint32_t> objectEntries;
    bool objectEntriesMade = false;

    bool FindStored(const void* pointer, uint32_t& index) const { return storeMap.Find(pointer, index); }
    void SetLoadEntry(uint32_t index, const void* pointer, uint32_t kind, uint32_t schema) {
        if (loadTable.GetSize() == 0)
            loadTable.PreAllocate(kLoadFirstBlock, -2);
        loadTable.SetAtGrow(static_cast<int>(index), LoadEntry{pointer, kind, schema});
        if (objectEntriesMade && kind == kLoadObject && pointer)
            objectEntries.emplace(pointer, index);
    }
    // Every object entry holding the pointer comes to hold null.
    void ForgetPointer(const void* pointer) {
        LoadEntry* entries = loadTable.GetData();
        if (!objectEntriesMade) {
            for (int i = 0; i < loadTable.GetSize(); ++i)
                if (entries[i].kind == kLoadObject && entries[i].pointer)
                    objectEntries.emplace(entries[i].pointer, static_cast<uint32_t>(i));
            objectEntriesMade = true;
        }
        // An index listed here may since have been emptied: only entries
        // still holding the pointer change.
        const auto found = objectEntries.equal_range(pointer);
        for (auto it = found.first; it != found.second; ++it) {
            LoadEntry& entry = entries[it->second];
            if (entry.kind == kLoadObject && entry.pointer == pointer)
                entry.pointer = nullptr;
        }
        objectEntries.erase(found.first, found.second);
    }
    // The entry at a tag read from the data, when it is of the given kind.
    const LoadEntry* FindLoaded(uint32_t index, uint32_t kind) const {
        if (index == 0 || index >= static_cast<uint32_t>(loadTable.GetSize()))
            return nullptr;
        const LoadEntry& entry = loadTable.GetData()[index];
        return entry.kind == kind ? &entry : nullptr;
    }
};

CXArchive::CXArchive(CXFile* file, unsigned int mode, unsigned int bufferSize, void* buffer) : m_mode(mode) {
    if (!file)
        XThrow<CXInvalidArgException>();
    m_fileName = file->GetFilePath();
    m_file = file;
    if (bufferSize < kMinBufferSize) {
        bufferSize = kMinBufferSize;
        buffer = nullptr;
    }
    m_bufferSize = bufferSize;
    if (buffer) {
        m_bufferNotOwned = true;
        m_bufStart = static_cast<unsigned char*>(buffer);
    } else if (file->BufferCommand(kBufferQuery, 0, nullptr, nullptr) & 1) {
        m_bufferNotOwned = true;
        m_directMode = true;
    } else {
        m_bufStart = static_cast<unsigned char*>(xmalloc(bufferSize));
        if (!m_bufStart)
            xThrowMemoryException();
    }
    // An archive whose construction throws is never destroyed: its buffer
    // goes here.
    try {
        m_tables = new Tables;
    } catch (...) {
        ReleaseBuffer();
        throw;
    }
    m_bufCur = m_bufStart;
    // A loading archive starts with its window used up, a storing one empty
    // and writable (in direct mode the first write asks for a window).
    m_bufEnd = IsLoading() || m_directMode ? m_bufStart : m_bufStart + m_bufferSize;
}

CXArchive::~CXArchive() {
    // While an exception unwinds the archive is abandoned, not flushed: its
    // data is incomplete, and the thread's registered exception is in flight.
    if (m_file && !(m_mode & bNoFlushOnDelete) && std::uncaught_exceptions() == 0) {
        try {
            Flush();
        } catch (...) {
            // A destructor cannot report: whoever needed the bytes closes first.
            XDeleteThreadException();
        }
    }
    m_file = nullptr;
    ReleaseBuffer();
    delete m_tables;
}

void CXArchive::ReleaseBuffer() {
    if (!m_bufferNotOwned)
        xfree(m_bufStart);
    m_bufStart = m_bufCur = m_bufEnd = nullptr;
    m_bufferNotOwned = true;
}

void CXArchive::Close() {
    Flush();
    m_file = nullptr;
}

void CXArchive::Abort() {
    m_file = nullptr;
    ReleaseBuffer();
}

void CXArchive::ThrowArchive(ArchiveExceptionType cause) const {
    const bool anonymous = cause == kArchiveEndOfFile || cause == kArchiveBufferTooSmall;
    XThrow<CXArchiveException>(cause, anonymous ? "" : m_fileName.GetString());
}

void CXArchive::RequestWriteWindow() {
    unsigned char* start = nullptr;
    unsigned char* end = nullptr;
    m_file->BufferCommand(kBufferWrite, m_bufferSize, &start, &end);
    m_bufStart = m_bufCur = start;
    m_bufEnd = end;
}

void CXArchive::Flush() {
    if (!m_file)
        return;
    if (IsStoring()) {
        if (m_directMode) {
            if (m_bufCur != m_bufStart)
                m_file->BufferCommand(kBufferCommit, static_cast<uint64_t>(m_bufCur - m_bufStart), nullptr, nullptr);
            // The next write asks for a new window: none is taken (and the
            // file's memory grown) for a flush that ends the archive.
            m_bufStart = m_bufCur = m_bufEnd = nullptr;
        } else {
            if (m_bufCur != m_bufStart)
                m_file->Write(m_bufStart, static_cast<uint32_t>(m_bufCur - m_bufStart));
            m_bufCur = m_bufStart;
        }
    } else if (m_bufCur != m_bufEnd) {
        m_file->Seek(-static_cast<int64_t>(m_bufEnd - m_bufCur), CXFile::current);
        m_bufCur = m_bufEnd;
    }
}

void CXArchive::MakeWriteRoom(size_t n) {
    Flush();
    if (m_directMode)
        RequestWriteWindow();
    if (static_cast<size_t>(m_bufEnd - m_bufCur) < n)
        XThrow<CXInvalidArgException>();
}

uint64_t CXArchive::RefillWindow(uint64_t wanted) {
    if (m_directMode) {
        unsigned char* start = nullptr;
        unsigned char* end = nullptr;
        m_file->BufferCommand(kBufferRead, m_bufferSize, &start, &end);
        m_bufStart = m_bufCur = start;
        m_bufEnd = end;
    } else {
        m_bufCur = m_bufEnd = m_bufStart;
        while (static_cast<uint64_t>(m_bufEnd - m_bufStart) < wanted) {
            const uint32_t got =
                m_file->Read(m_bufEnd, static_cast<uint32_t>(m_bufferSize - (m_bufEnd - m_bufStart)));
            if (got == 0)
                break;
            m_bufEnd += got;
        }
    }
    return static_cast<uint64_t>(m_bufEnd - m_bufCur);
}

uint64_t CXArchive::Read(void* buffer, uint64_t n) {
    if (!buffer || n == 0)
        return 0;
    if (IsStoring())
        ThrowArchive(kArchiveReadOnStore);
    if (!m_file)
        return 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint64_t done = std::min<uint64_t>(n, static_cast<uint64_t>(m_bufEnd - m_bufCur));
    copyBytes(out, m_bufCur, done);
    m_bufCur += done;
    const uint64_t left = n - done;
    if (left == 0)
        return n;
    // Whole buffers go straight from the file to the caller.
    const uint64_t whole = left - left % m_bufferSize;
    for (uint64_t target = done + whole; done < target;) {
        const uint32_t got = m_file->Read(out + done, static_cast<uint32_t>(std::min(target - done, kMaxFileTransfer)));
        if (got == 0)
            return done;
        done += got;
    }
    const uint64_t rest = n - done;
    if (rest == 0)
        return n;
    const uint64_t copied = std::min(rest, RefillWindow(rest));
    copyBytes(out + done, m_bufCur, copied);
    m_bufCur += copied;
    return done + copied;
}

const unsigned char* CXArchive::ReadInPlace(uint64_t n) {
    if (IsStoring())
        ThrowArchive(kArchiveReadOnStore);
    if (!m_file || n == 0)
        return nullptr;
    const uint64_t unread = static_cast<uint64_t>(m_bufEnd - m_bufCur);
    if (unread >= n) {
        const unsigned char* bytes = m_bufCur;
        m_bufCur += n;
        return bytes;
    }
    // A count of all ones asks a file for everything it has.
    if (!m_directMode || n >= 0xFFFFFFFF)
        return nullptr;
    // The lent window ends where the file position is: step back over the
    // unread rest and ask for a window of n bytes that starts with it.
    if (unread)
        m_file->Seek(-static_cast<int64_t>(unread), CXFile::current);
    unsigned char* start = nullptr;
    unsigned char* end = nullptr;
    m_file->BufferCommand(kBufferRead, n, &start, &end);
    if (static_cast<uint64_t>(end - start) < n) {
        // The data ends first: the window holds what there is, for Read.
        m_bufStart = m_bufCur = start;
        m_bufEnd = end;
        return nullptr;
    }
    m_bufStart = m_bufCur = m_bufEnd = end;
    return start;
}

void CXArchive::EnsureRead(void* buffer, uint64_t n) {
    if (Read(buffer, n) != n)
        ThrowArchive(kArchiveEndOfFile);
}

void CXArchive::Write(const void* data, uint64_t n) {
    if (!data || n == 0)
        return;
    if (IsLoading())
        ThrowArchive(kArchiveWriteOnLoad);
    if (!m_file)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const uint64_t room = std::min<uint64_t>(n, static_cast<uint64_t>(m_bufEnd - m_bufCur));
    copyBytes(m_bufCur, in, room);
    m_bufCur += room;
    uint64_t done = room;
    if (done == n)
        return;
    Flush();
    const uint64_t left = n - done;
    const uint64_t whole = left - left % m_bufferSize;
    if (whole) {
        for (const uint64_t target = done + whole; done < target;) {
            const uint64_t part = std::min(target - done, kMaxFileTransfer);
            m_file->Write(in + done, static_cast<uint32_t>(part));
            done += part;
        }
    }
    const uint64_t rest = n - done;
    if (rest == 0)
        return;
    if (m_directMode)
        RequestWriteWindow();
    if (m_bufCur != m_bufStart || static_cast<uint64_t>(m_bufEnd - m_bufCur) < rest)
        XThrow<CXInvalidArgException>();
    std::memcpy(m_bufCur, in + done, rest);
    m_bufCur += rest;
}

unsigned char* CXArchive::WriteInPlace(uint64_t n) {
    if (IsLoading())
        ThrowArchive(kArchiveWriteOnLoad);
    if (!m_file || n == 0)
        return nullptr;
    if (static_cast<uint64_t>(m_bufEnd - m_bufCur) >= n) {
        unsigned char* room = m_bufCur;
        m_bufCur += n;
        return room;
    }
    if (!m_directMode)
        return nullptr;
    // A window of n bytes at the file position, committed at once: the next
    // write asks for a window behind it.
    Flush();
    unsigned char* start = nullptr;
    unsigned char* end = nullptr;
    m_file->BufferCommand(kBufferWrite, n, &start, &end);
    if (static_cast<uint64_t>(end - start) < n)
        return nullptr;
    m_file->BufferCommand(kBufferCommit, n, nullptr, nullptr);
    return start;
}

void CXArchive::FillBuffer(uint64_t n) {
    if (IsStoring())
        ThrowArchive(kArchiveReadOnStore);
    const uint64_t unread = static_cast<uint64_t>(m_bufEnd - m_bufCur);
    const uint64_t needed = unread + n;
    if (needed > m_bufferSize)
        ThrowArchive(kArchiveBufferTooSmall);
    if (!m_file)
        ThrowArchive(kArchiveEndOfFile);
    if (m_directMode) {
        // The lent window ends where the file position is: step back over
        // the unread rest and ask for a window that starts with it.
        if (unread)
            m_file->Seek(-static_cast<int64_t>(unread), CXFile::current);
        RefillWindow(needed);
    } else {
        std::memmove(m_bufStart, m_bufCur, unread);
        m_bufCur = m_bufStart;
        m_bufEnd = m_bufStart + unread;
        while (static_cast<uint64_t>(m_bufEnd - m_bufCur) < needed) {
            const uint32_t got =
                m_file->Read(m_bufEnd, static_cast<uint32_t>(m_bufferSize - (m_bufEnd - m_bufStart)));
            if (got == 0)
                break;
            m_bufEnd += got;
        }
    }
    if (static_cast<uint64_t>(m_bufEnd - m_bufCur) < needed)
        ThrowArchive(kArchiveEndOfFile);
}

uint64_t CXArchive::GetRemainingBytes() const {
    uint64_t remaining = static_cast<uint64_t>(m_bufEnd - m_bufCur);
    if (IsLoading() && m_file) {
        const int64_t length = m_file->GetLength();
        const int64_t position = m_file->GetPosition();
        if (length > position)
            remaining += static_cast<uint64_t>(length - position);
    }
    return remaining;
}

void CXArchive::CheckRemaining(uint64_t bytes) const {
    // The window answers most questions without asking the file.
    if (bytes <= static_cast<uint64_t>(m_bufEnd - m_bufCur))
        return;
    if (bytes > GetRemainingBytes())
        ThrowArchive(kArchiveEndOfFile);
}

void CXArchive::CheckRemaining(uint64_t count, uint64_t elementSize) const {
    if (elementSize && count > std::numeric_limits<uint64_t>::max() / elementSize)
        ThrowArchive(kArchiveEndOfFile);
    CheckRemaining(count * elementSize);
}

void CXArchive::CheckGrowFactor(int32_t growFactor, bool mayDouble, bool mayKeep) const {
    const bool step = growFactor >= 0 && growFactor <= kMaxGrowFactor;
    if (!step && !(mayDouble && growFactor == -2) && !(mayKeep && growFactor == -1))
        ThrowArchive(kArchiveBadIndex);
}

void CXArchive::WriteCount(uint64_t count) {
    if (count < 0xFFFF) {
        *this << static_cast<uint16_t>(count);
        return;
    }
    *this << static_cast<uint16_t>(0xFFFF);
    if (count < 0xFFFFFFFF) {
        *this << static_cast<uint32_t>(count);
        return;
    }
    *this << static_cast<uint32_t>(0xFFFFFFFF) << static_cast<uint64_t>(count);
}

uint64_t CXArchive::ReadCount() {
    const uint16_t shortCount = ReadScalar<uint16_t>();
    if (shortCount != 0xFFFF)
        return shortCount;
    const uint32_t count = ReadScalar<uint32_t>();
    if (count != 0xFFFFFFFF)
        return count;
    return ReadScalar<uint64_t>();
}

void CXArchive::WriteStringLength(uint64_t length, xStringEncoding encoding) {
    switch (encoding) {
    case kEncodingUTF8:
        *this << static_cast<uint8_t>(0xFF) << kMarkerUTF8;
        break;
    case kEncodingWide:
        *this << static_cast<uint8_t>(0xFF) << kMarkerUTF16;
        break;
    case kEncodingWideSet:
        *this << static_cast<uint8_t>(0xFF) << kMarkerUTF32;
        break;
    default:
        break;
    }
    if (length < 0xFF) {
        *this << static_cast<uint8_t>(length);
        return;
    }
    *this << static_cast<uint8_t>(0xFF);
    if (length < 0xFFFC) {
        *this << static_cast<uint16_t>(length);
        return;
    }
    *this << static_cast<uint16_t>(0xFFFF);
    if (length < 0xFFFFFFFF) {
        *this << static_cast<uint32_t>(length);
        return;
    }
    *this << static_cast<uint32_t>(0xFFFFFFFF) << static_cast<uint64_t>(length);
}

uint64_t CXArchive::ReadStringLength(xStringEncoding& encoding) {
    encoding = kEncodingNarrow;
    for (;;) {
        const uint8_t shortLength = ReadScalar<uint8_t>();
        if (shortLength != 0xFF)
            return shortLength;
        const uint16_t word = ReadScalar<uint16_t>();
        // A marker names the encoding; the length's first byte follows it.
        if (word == kMarkerUTF8) {
            encoding = kEncodingUTF8;
            continue;
        }
        if (word == kMarkerUTF16) {
            encoding = kEncodingWide;
            continue;
        }
        if (word == kMarkerUTF32) {
            encoding = kEncodingWideSet;
            continue;
        }
        if (word != 0xFFFF)
            return word;
        const uint32_t length = ReadScalar<uint32_t>();
        if (length != 0xFFFFFFFF)
            return length;
        return ReadScalar<uint64_t>();
    }
}

void CXArchive::WriteString(const char* text, xStringEncoding encoding) {
    const uint64_t length = text ? std::strlen(text) : 0;
    WriteStringLength(length, encoding);
    Write(text, length);
}

void CXArchive::WriteString(const wchar_t* text, xStringEncoding encoding) {
    if (!text)
        text = L"";
    if (encoding == kEncodingWide) {
        // UTF-16 units by way of UTF-8.
        const XCW2A narrow(text);
        const unsigned char* utf8 = reinterpret_cast<const unsigned char*>(narrow.IsConverted() ? narrow : "");
        CXArray<unsigned short, unsigned short> units(true);
        units.SetSize(static_cast<int>(std::strlen(reinterpret_cast<const char*>(utf8)) + 1), -1);
        const uint64_t written = xUTF8ToUTF16(utf8, units.GetData());
        const uint64_t length = written ? written - 1 : 0;
        WriteStringLength(length, kEncodingWide);
        Write(units.GetData(), length * sizeof(unsigned short));
        return;
    }
    static_assert(sizeof(wchar_t) == 4, "wide strings hold 32-bit characters");
    const uint64_t length = std::wcslen(text);
    WriteStringLength(length, kEncodingWideSet);
    Write(text, length * sizeof(wchar_t));
}

CXArchive& CXArchive::operator<<(const CXTString<char>& text) {
    WriteString(text.GetString(), kEncodingUTF8);
    return *this;
}

CXArchive& CXArchive::operator<<(const CXTString<wchar_t>& text) {
    WriteString(text.GetString(), kEncodingWideSet);
    return *this;
}

// Reads length UTF-16 or UTF-32 units as 32-bit characters, terminated.
void CXArchive::ReadWideUnits(uint64_t length, xStringEncoding encoding, CXTCharArray<wchar_t>& units) {
    if (encoding == kEncodingWide) {
        CheckRemaining(length, sizeof(unsigned short));
        if (length > INT32_MAX)
            ThrowArchive(kArchiveEndOfFile);
        CXArray<unsigned short, unsigned short> raw(true);
        raw.SetSize(static_cast<int>(length), -1);
        EnsureRead(raw.GetData(), length * sizeof(unsigned short));
        wchar_t* out = units.setlength(static_cast<int64_t>(length));
        const uint64_t count = xUTF16ToUTF32(raw.GetData(), length, reinterpret_cast<unsigned int*>(out));
        units.setlength(static_cast<int64_t>(count));
    } else {
        CheckRemaining(length, sizeof(wchar_t));
        EnsureRead(units.setlength(static_cast<int64_t>(length)), length * sizeof(wchar_t));
    }
    // Cut at the first NUL, as a C string would end there.
    units.setlength(static_cast<int64_t>(std::wcslen(units.buffer())));
}

CXArchive& CXArchive::operator>>(CXTString<char>& text) {
    xStringEncoding encoding;
    const uint64_t length = ReadStringLength(encoding);
    CXTCharArray<char>& data = text.GetData();
    if (length == 0) {
        data.setlength(0);
        return *this;
    }
    if (encoding == kEncodingWide || encoding == kEncodingWideSet) {
        CXTCharArray<wchar_t> units;
        ReadWideUnits(length, encoding, units);
        const XCW2A narrow(units.buffer());
        data.assign(narrow.IsConverted() ? static_cast<const char*>(narrow) : "");
        return *this;
    }
    CheckRemaining(length);
    EnsureRead(data.setlength(static_cast<int64_t>(length)), length);
    data.setlength(static_cast<int64_t>(std::strlen(data.buffer())));
    return *this;
}

CXArchive& CXArchive::operator>>(CXTString<wchar_t>& text) {
    xStringEncoding encoding;
    const uint64_t length = ReadStringLength(encoding);
    CXTCharArray<wchar_t>& data = text.GetData();
    if (length == 0) {
        data.setlength(0);
        return *this;
    }
    if (encoding == kEncodingWide || encoding == kEncodingWideSet) {
        ReadWideUnits(length, encoding, data);
        return *this;
    }
    CheckRemaining(length);
    CXTCharArray<char> bytes;
    EnsureRead(bytes.setlength(static_cast<int64_t>(length)), length);
    const XCA2W wide(bytes.buffer());
    data.assign(wide.IsConverted() ? static_cast<const wchar_t*>(wide) : L"");
    return *this;
}

// Index tag of a class (classBit set) or object met before.
void CXArchive::WriteIndexTag(uint32_t index, uint32_t classBit) {
    if (index <= kMaxShortIndex) {
        *this << static_cast<uint16_t>(index | (classBit ? kShortClassBit : 0));
        return;
    }
    *this << kBigTag << static_cast<uint32_t>(index | classBit);
}

void CXArchive::WriteClass(const CXRuntimeClass* runtimeClass) {
    if (!runtimeClass)
        ThrowArchive(kArchiveBadClass);
    if (IsLoading() || !runtimeClass->IsSerializable())
        ThrowArchive(kArchiveGeneric);
    uint32_t index = 0;
    if (m_tables->FindStored(runtimeClass, index)) {
        WriteIndexTag(index, kClassBit);
        return;
    }
    if (m_mapCount > kMaxIndex)
        ThrowArchive(kArchiveBadIndex);
    *this << kNewClassTag;
    runtimeClass->Save(*this);
    m_tables->storeMap.Insert(runtimeClass, m_mapCount++);
}

uint32_t CXArchive::ReadTag(uint16_t& shortTag) {
    shortTag = ReadScalar<uint16_t>();
    if (shortTag == kBigTag)
        return ReadScalar<uint32_t>();
    return (static_cast<uint32_t>(shortTag & kShortClassBit) << 16) | (shortTag & 0x7FFF);
}

const CXRuntimeClass* CXArchive::ReadClass(const CXRuntimeClass* required, unsigned int* schemaOut,
                                           unsigned int* tagOut) {
    if (IsStoring() || (required && !required->IsSerializable()))
        ThrowArchive(kArchiveGeneric);
    uint16_t shortTag = 0;
    const uint32_t tag = ReadTag(shortTag);
    if (!(tag & kClassBit)) {
        if (!tagOut)
            ThrowArchive(kArchiveBadIndex);
        *tagOut = tag;
        return nullptr;
    }
    m_objectSchema = 0xFFFFFFFF;
    const CXRuntimeClass* runtimeClass = nullptr;
    if (shortTag == kNewClassTag) {
        unsigned int storedSchema = 0;
        runtimeClass = CXRuntimeClass::Load(*this, storedSchema);
        m_objectSchema = storedSchema;
        if (!runtimeClass)
            ThrowArchive(kArchiveBadClass);
        // A class that is not serialisable is never made from outside data.
        if (!runtimeClass->IsSerializable())
            ThrowArchive(kArchiveGeneric);
        if ((runtimeClass->schema & kSchemaMask) != storedSchema && !(runtimeClass->schema & kSchemaVersionable))
            ThrowArchive(kArchiveBadSchema);
        if (m_mapCount > kMaxIndex)
            ThrowArchive(kArchiveBadIndex);
        m_tables->SetLoadEntry(m_mapCount++, runtimeClass, kLoadClass, storedSchema);
    } else {
        const Tables::LoadEntry* entry = m_tables->FindLoaded(tag & ~kClassBit, kLoadClass);
        if (!entry)
            ThrowArchive(kArchiveBadIndex);
        m_objectSchema = entry->schema;
        runtimeClass = static_cast<const CXRuntimeClass*>(entry->pointer);
    }
    if (required && !runtimeClass->IsDerivedFrom(required))
        ThrowArchive(kArchiveBadClass);
    if (schemaOut)
        *schemaOut = m_objectSchema;
    if (tagOut)
        *tagOut = tag;
    return runtimeClass;
}

void CXArchive::SerializeClass(const CXRuntimeClass* runtimeClass) {
    if (IsStoring())
        WriteClass(runtimeClass);
    else
        ReadClass(runtimeClass);
}

void CXArchive::WriteObject(const CXObject* object) {
    if (IsLoading())
        ThrowArchive(kArchiveWriteOnLoad);
    if (!object) {
        *this << kNullTag;
        return;
    }
    uint32_t index = 0;
    if (m_tables->FindStored(object, index)) {
        WriteIndexTag(index, 0);
        return;
    }
    WriteClass(object->GetRuntimeClassDescriptor());
    if (m_mapCount > kMaxIndex)
        ThrowArchive(kArchiveBadIndex);
    m_tables->storeMap.Insert(object, m_mapCount++);
    // Serialize is one operation for both directions; storing does not
    // change the object.
    const_cast<CXObject*>(object)->Serialize(*this);
}

void CXArchive::ForgetObject(const CXObject* object) {
    if (m_tables && object)
        m_tables->ForgetPointer(object);
}

CXObject* CXArchive::ReadObject(const CXRuntimeClass* required) {
    if (IsStoring())
        ThrowArchive(kArchiveReadOnStore);
    unsigned int schema = 0;
    unsigned int tag = 0;
    const CXRuntimeClass* runtimeClass = ReadClass(required, &schema, &tag);
    if (!runtimeClass) {
        if (tag == 0)
            return nullptr;
        const Tables::LoadEntry* entry = m_tables->FindLoaded(tag, kLoadObject);
        if (!entry)
            ThrowArchive(kArchiveBadIndex);
        CXObject* object = static_cast<CXObject*>(const_cast<void*>(entry->pointer));
        if (object && required && !object->IsKindOf(required))
            ThrowArchive(kArchiveBadClass);
        return object;
    }
    if (m_nesting >= kMaxObjectNesting)
        ThrowArchive(kArchiveGeneric);
    CXObject* object = runtimeClass->CreateObject();
    if (!object)
        XThrow<CXMemoryException>();
    if (m_mapCount > kMaxIndex) {
        delete object;
        ThrowArchive(kArchiveBadIndex);
    }
    const uint32_t index = m_mapCount++;
    m_objectSchema = schema;
    ++m_nesting;
    try {
        // The entry may be refused its room: the object goes with the error.
        m_tables->SetLoadEntry(index, object, kLoadObject, 0xFFFFFFFF);
        object->Serialize(*this);
    } catch (...) {
        --m_nesting;
        // A later reference to the object must not find it freed: the entry
        // names nothing from now on, and such a reference is bad data. An
        // entry never made is left unmade (making it could be refused again).
        if (index < static_cast<uint32_t>(m_tables->loadTable.GetSize()))
            m_tables->SetLoadEntry(index, nullptr, kLoadEmpty, 0xFFFFFFFF);
        delete object;
        throw;
    }
    --m_nesting;
    m_objectSchema = schema;
    XDeleteThreadException();
    return object;
}

// The class record: u16 schema, u16 name length, the name's bytes.
void CXRuntimeClass::Save(CXArchive& archive) const {
    if (archive.IsLoading())
        XThrow<CXArchiveException>(kArchiveWriteOnLoad, "");
    const size_t length = std::strlen(className);
    // A longer name could not be read back.
    if (length > CXArchive::kMaxClassNameLength)
        XThrow<CXArchiveException>(kArchiveBadClass, "");
    archive << static_cast<uint16_t>(schema & 0xFFFF) << static_cast<uint16_t>(length);
    archive.Write(className, length);
}

const CXRuntimeClass* CXRuntimeClass::Load(CXArchive& archive, unsigned int& schemaOut) {
    if (archive.IsStoring())
        XThrow<CXArchiveException>(kArchiveReadOnStore, "");
    uint16_t storedSchema = 0;
    uint16_t length = 0;
    archive >> storedSchema >> length;
    schemaOut = storedSchema;
    if (length > CXArchive::kMaxClassNameLength)
        XThrow<CXArchiveException>(kArchiveBadClass, "");
    char name[CXArchive::kMaxClassNameLength + 1];
    archive.EnsureRead(name, length);
    name[length] = 0;
    // A name with a NUL inside is no registered name.
    if (std::strlen(name) != length)
        return nullptr;
    return FindRuntimeClass(name);
}

}  // namespace kelvane
