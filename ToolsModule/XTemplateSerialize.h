// Archive form of CXArray: the element count (CXArchive count form) followed
// by the elements. Plain values go as their raw bytes (XArraySerialize), in
// runs of at most 0x7FFFFFFF bytes; string arrays go string by string in the
// archive's string form. Counts read are bounded by the bytes that remain
// before the array grows.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

// Archives count elements as their raw bytes.
template <class TYPE>
void XArraySerialize(CXArchive& p_archive, TYPE* p_pointer, int p_count) {
    static_assert(std::is_trivially_copyable<TYPE>::value, "only plain values are archived as bytes");
    if (p_count == 0)
        return;
    if (p_count < 0 || !p_pointer)
        XThrow<CXInvalidArgException>();
    constexpr uint64_t kRun = 0x7FFFFFFF / sizeof(TYPE);
    for (uint64_t done = 0; done < static_cast<uint64_t>(p_count);) {
        const uint64_t run = std::min<uint64_t>(kRun, static_cast<uint64_t>(p_count) - done);
        if (p_archive.IsStoring())
            p_archive.Write(p_pointer + done, run * sizeof(TYPE));
        else
            p_archive.EnsureRead(p_pointer + done, run * sizeof(TYPE));
        done += run;
    }
}

namespace archive_detail {

// Element kinds with an archive form: plain values (not pointers, which mean
// nothing in another process) and narrow strings.
template <class TYPE>
constexpr bool kRawArchivable = std::is_trivially_copyable<TYPE>::value && !std::is_pointer<TYPE>::value;

// Least bytes one archived element takes: bounds a count read from the data.
template <class TYPE>
constexpr uint64_t kMinArchivedSize = kRawArchivable<TYPE> ? sizeof(TYPE) : 1;

template <class TYPE>
void SerializeElements(CXArchive& p_archive, TYPE* p_data, int p_count) {
    if constexpr (std::is_same<TYPE, CXTString<char>>::value) {
        for (int i = 0; i < p_count; ++i) {
            if (p_archive.IsStoring())
                p_archive << p_data[i];
            else
                p_archive >> p_data[i];
        }
    } else if constexpr (kRawArchivable<TYPE>) {
        XArraySerialize(p_archive, p_data, p_count);
    } else {
        // Pointers and objects have no byte form; such arrays are not archived,
        // so elements read for one are bad data.
        (void)p_data;
        if (p_count && p_archive.IsLoading())
            XThrow<CXArchiveException>(kArchiveBadIndex, "");
        if (p_count)
            XThrow<CXInvalidArgException>();
    }
}

}  // namespace archive_detail

template <class TYPE, class ARG_TYPE>
void CXArray<TYPE, ARG_TYPE>::Serialize(CXArchive& p_archive) {
    if (p_archive.IsStoring()) {
        p_archive.WriteCount(static_cast<uint64_t>(GetSize()));
        archive_detail::SerializeElements(p_archive, GetData(), GetSize());
        return;
    }
    const uint64_t count = p_archive.ReadCount();
    // A count that is no array size is bad data, refused before anything grows.
    if (count > static_cast<uint64_t>(INT_MAX))
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    p_archive.CheckRemaining(count, archive_detail::kMinArchivedSize<TYPE>);
    SetSize(static_cast<int>(count), -1);
    archive_detail::SerializeElements(p_archive, GetData(), GetSize());
}

}  // namespace kelvane
