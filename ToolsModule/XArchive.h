// CXArchive: the binary serialisation stream of the system (".3dif" files,
// geometry, property bags, exchange messages). An archive is opened over a
// CXFile in one direction and offers buffered bytes, scalars, counts, strings,
// class records and object references. Every class archives itself through
// CXObject::Serialize, which writes or reads the same items in the same order.
//
// Byte layout (little-endian, no alignment or tags between items):
//   scalar        the value's bytes at its natural width
//   count v       v < 0xFFFF: u16 v
//                 v < 0xFFFFFFFF: u16 FFFF, u32 v
//                 otherwise: u16 FFFF, u32 FFFFFFFF, u64 v
//   string        [marker] length characters. Marker: byte FF, then u16 FFFD
//                 (UTF-8), FFFE (UTF-16) or FFFC (UTF-32); none: plain bytes.
//                 Length n (characters): n < 0xFF: byte n
//                 n < 0xFFFC: byte FF, u16 n
//                 n < 0xFFFFFFFF: byte FF, u16 FFFF, u32 n
//                 otherwise: byte FF, u16 FFFF, u32 FFFFFFFF, u64 n
//                 then n bytes, 16-bit or 32-bit units; no terminator.
//                 Narrow strings are always written with the UTF-8 marker.
//   class record  u16 schema (low 16 bits), u16 name length L (at most 1023
//                 when read), L name bytes
//   class tag     new class: u16 FFFF, class record
//                 known class i <= 0x7FFE: u16 0x8000|i
//                 known class i > 0x7FFE: u16 7FFF, u32 0x80000000|i
//   object        null: u16 0; known object i <= 0x7FFE: u16 i;
//                 known object i > 0x7FFE: u16 7FFF, u32 i;
//                 new object: class tag, then the object's Serialize output.
// Classes and objects share one index sequence from 1, in the order of their
// first occurrence; writer and reader number them alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ToolsModule/XException.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class CXFile;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "archives store the machine's bytes: a big-endian port must swap them");

class KELVANE_API CXArchive : public CXObject {
public:
    // Mode bits.
    enum Mode : unsigned int {
        store = 0,
        load = 0x1,
        bNoFlushOnDelete = 0x2,
    };

    static constexpr unsigned int kMinBufferSize = 128;
    static constexpr unsigned int kMaxClassNameLength = 1023;
    // Objects read inside the Serialize of objects being read, at most this
    // deep: outside data must not exhaust the stack.
    static constexpr unsigned int kMaxObjectNesting = 1024;

    // A null file throws CXInvalidArgException. A buffer size below 128
    // becomes 128 and any supplied buffer is then ignored; a supplied buffer
    // is used and never freed. A file that lends its memory is used directly.
    CXArchive(CXFile* file, unsigned int mode, unsigned int bufferSize = 4096, void* buffer = nullptr);
    ~CXArchive() override;
    CXArchive(const CXArchive&) = delete;
    CXArchive& operator=(const CXArchive&) = delete;

    bool IsLoading() const { return (m_mode & load) != 0; }
    bool IsStoring() const { return (m_mode & load) == 0; }
    CXFile* GetFile() const { return m_file; }

    // Flush, then detach the file.
    void Close();
    // Detach the file without flushing; the archive is unusable afterwards.
    void Abort();
    // Storing: hands the buffered bytes to the file. Loading: gives unread
    // buffered bytes back to the file (seeks back over them).
    void Flush();

    // Up to n bytes; fewer only at the end of the data.
    uint64_t Read(void* buffer, uint64_t n);
    // Exactly n bytes, or CXArchiveException cause 3.
    void EnsureRead(void* buffer, uint64_t n);
    // The next n bytes where they already are (the archive's window, or the
    // memory a file lends), the read position moved past them; null, and
    // nothing read, when they are not all there: the caller then copies them
    // with Read. Valid until the archive is read again.
    const unsigned char* ReadInPlace(uint64_t n);
    void Write(const void* data, uint64_t n);
    // Room for the next n bytes where they are to be (the archive's window,
    // or the memory a file lends), counted as written: the caller fills all
    // of it before the archive is used again. Null, and nothing written,
    // where there is no such room: the caller then hands its bytes to Write.
    unsigned char* WriteInPlace(uint64_t n);
    // Makes n further bytes available behind the read position (cause 8 when
    // they cannot fit the buffer, cause 3 when the data ends first).
    void FillBuffer(uint64_t n);

    // Bytes still to be read: the buffered ones and the file's rest.
    uint64_t GetRemainingBytes() const;
    // Refuses, with cause 3, a size read from the data that exceeds the bytes
    // that remain. Readers call it before allocating for a count or length.
    void CheckRemaining(uint64_t bytes) const;
    // The same for count elements of elementSize bytes each (no overflow).
    void CheckRemaining(uint64_t count, uint64_t elementSize) const;

    // Grow factors travel with element arrays, data chunk sets and offset
    // tables, and a stored factor sizes the next allocation: writers store at
    // most this step (a step only sets how often an array reallocates), and
    // readers refuse anything else a writer does not produce.
    static constexpr int32_t kMaxGrowFactor = 0x10000;
    // The factor as written: a step above kMaxGrowFactor is stored as it.
    static int32_t GrowFactorToStore(int growFactor) {
        return growFactor > kMaxGrowFactor ? kMaxGrowFactor : static_cast<int32_t>(growFactor);
    }
    // Refuses, with cause 5, a factor read from the data that is neither a
    // step from 0 to kMaxGrowFactor nor -2 (doubling) where mayDouble is set,
    // nor -1 (keep the current one) where mayKeep is set.
    void CheckGrowFactor(int32_t growFactor, bool mayDouble, bool mayKeep = false) const;

    void WriteCount(uint64_t count);
    uint64_t ReadCount();
    void WriteStringLength(uint64_t length, xStringEncoding encoding);
    // The encoding is that of the marker read, kEncodingNarrow without one.
    uint64_t ReadStringLength(xStringEncoding& encoding);
    void WriteString(const char* text, xStringEncoding encoding = kEncodingUTF8);
    // Wide text as UTF-16 units (encoding kEncodingWide) or UTF-32 units
    // (any other encoding).
    void WriteString(const wchar_t* text, xStringEncoding encoding = kEncodingWideSet);

    CXArchive& operator<<(const CXTString<char>& text);
    CXArchive& operator<<(const CXTString<wchar_t>& text);
    CXArchive& operator>>(CXTString<char>& text);
    CXArchive& operator>>(CXTString<wchar_t>& text);

    // Scalars: the value's little-endian bytes.
    template <class T, typename std::enable_if<std::is_arithmetic<T>::value, int>::type = 0>
    CXArchive& operator<<(T value) {
        WriteScalar(value);
        return *this;
    }
    template <class T, typename std::enable_if<std::is_arithmetic<T>::value, int>::type = 0>
    CXArchive& operator>>(T& value) {
        value = ReadScalar<T>();
        return *this;
    }

    void WriteClass(const CXRuntimeClass* runtimeClass);
    // Reads a class tag. With a required class, the class read must derive
    // from it. An object tag is returned through tagOut (the result is then
    // null), or is cause 5 without it.
    const CXRuntimeClass* ReadClass(const CXRuntimeClass* required = nullptr, unsigned int* schemaOut = nullptr,
                                    unsigned int* tagOut = nullptr);
    void SerializeClass(const CXRuntimeClass* runtimeClass);
    void WriteObject(const CXObject* object);
    // A new object (the caller owns it), an object read before (the same
    // pointer again) or null.
    CXObject* ReadObject(const CXRuntimeClass* required = nullptr);
    // A reader that deletes an object it read (a refused duplicate) makes
    // later references to that object read as null instead of a dangling
    // pointer.
    void ForgetObject(const CXObject* object);

    // Schema of the class record read last; versionable classes read it.
    unsigned int GetObjectSchema() const { return m_objectSchema; }
    void* GetData() const { return m_userData; }
    void SetData(void* data) { m_userData = data; }

private:
    struct Tables;

    template <class T>
    void WriteScalar(T value) {
        if (IsLoading())
            ThrowArchive(kArchiveWriteOnLoad);
        if (static_cast<size_t>(m_bufEnd - m_bufCur) < sizeof(T))
            MakeWriteRoom(sizeof(T));
        std::memcpy(m_bufCur, &value, sizeof(T));
        m_bufCur += sizeof(T);
    }
    template <class T>
    T ReadScalar() {
        if (IsStoring())
            ThrowArchive(kArchiveReadOnStore);
        const size_t available = static_cast<size_t>(m_bufEnd - m_bufCur);
        if (available < sizeof(T))
            FillBuffer(sizeof(T) - available);
        T value;
        if (std::is_same<T, bool>::value) {
            // Any non-zero byte is true; a bool must never hold another value.
            value = static_cast<T>(*m_bufCur != 0);
        } else {
            std::memcpy(&value, m_bufCur, sizeof(T));
        }
        m_bufCur += sizeof(T);
        return value;
    }

    // Flushes and makes sure the new window holds n bytes.
    void MakeWriteRoom(size_t n);
    // Refills the window (loading) from its start; returns the bytes in it.
    uint64_t RefillWindow(uint64_t wanted);
    void RequestWriteWindow();
    uint32_t ReadTag(uint16_t& shortTag);
    void WriteIndexTag(uint32_t index, uint32_t classBit);
    void ReadWideUnits(uint64_t length, xStringEncoding encoding, CXTCharArray<wchar_t>& units);
    // Throws a CXArchiveException with the archive's file name, or with an
    // empty name for causes 3 and 8.
    [[noreturn]] void ThrowArchive(ArchiveExceptionType cause) const;
    void ReleaseBuffer();

    CXTString<char> m_fileName;
    CXFile* m_file = nullptr;
    unsigned int m_mode = 0;
    bool m_bufferNotOwned = false;
    bool m_directMode = false;
    uint64_t m_bufferSize = 0;
    unsigned char* m_bufStart = nullptr;
    unsigned char* m_bufCur = nullptr;
    unsigned char* m_bufEnd = nullptr;
    unsigned int m_objectSchema = 0xFFFFFFFF;
    uint32_t m_mapCount = 1;
    Tables* m_tables = nullptr;
    void* m_userData = nullptr;
    unsigned int m_nesting = 0;
};

}  // namespace kelvane
