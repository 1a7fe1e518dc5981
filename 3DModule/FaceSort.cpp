// Face order: sorting the faces of a 3D face list by material, optionally by
// back-face material, with both sides listed, or for rendering (within a
// material, faces with more of the flag bits 0x74 first). The sort is
// stable, so faces of one key keep their order and a sorted list is left as
// it is.
#include <algorithm>
#include <memory>

#include "3DModule/3DFaceList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

namespace {

// The flag bits that order faces of one material for rendering.
constexpr unsigned int kRenderingFlags = 0x74;

// Material key of a sort entry: i for the front of face i, ~i for its back.
unsigned int MaterialKey(C3DFaceList const& list, int entry) {
    if (entry < 0) {
        unsigned int const back = list.GetBackMaterial(static_cast<unsigned int>(~entry));
        if (back != C3DFaceList::kNoMaterial)
            return back;
        entry = ~entry;
    }
    return list.GetFrontMaterial(static_cast<unsigned int>(entry));
}

int CompareKeys(unsigned int a, unsigned int b) { return a == b ? 0 : (a < b ? -1 : 1); }

}  // namespace

int SortByMaterialProc(_SortFaceInfo const* info, int a, int b) {
    return CompareKeys(MaterialKey(*info->faces, a), MaterialKey(*info->faces, b));
}

int SortForRenderingProc(_SortFaceInfo const* info, int a, int b) {
    int const byMaterial = SortByMaterialProc(info, a, b);
    if (byMaterial != 0)
        return byMaterial;
    unsigned int const fa = info->faces->GetFaceFlags(static_cast<unsigned int>(a < 0 ? ~a : a)) & kRenderingFlags;
    unsigned int const fb = info->faces->GetFaceFlags(static_cast<unsigned int>(b < 0 ? ~b : b)) & kRenderingFlags;
    // The larger masked value first.
    return fa == fb ? 0 : (fa < fb ? 1 : -1);
}

int* C3DFaceList::Sort(unsigned int mode, unsigned int& count, bool& changed) const {
    count = 0;
    changed = false;
    int const n = m_faceCount;
    bool const byBack = (mode & kSortBackMaterial) != 0;
    if (n == 0 || (byBack && !HasBackFaceMaterials()))
        return nullptr;
    bool const bothSides = (mode & kSortBothSides) && (HasBackFaceMaterials() || (mode & kSortBothSidesAnyway));
    unsigned int const total = static_cast<unsigned int>(n) * (bothSides ? 2u : 1u);
    // Refused, the table is an error: null would read as nothing to sort.
    int* entries = static_cast<int*>(xmalloc(sizeof(int) * total));
    if (!entries)
        xThrowMemoryException();
    for (int i = 0; i < n; ++i) {
        entries[i] = byBack ? ~i : i;
        if (bothSides)
            entries[n + i] = ~i;
    }
    _SortFaceInfo const info{this, mode};
    int (*proc)(_SortFaceInfo const*, int, int) = nullptr;
    switch (mode & kSortModeMask) {
        case kSortByMaterial:
        case kSortByMaterialToo:
            proc = SortByMaterialProc;
            break;
        case kSortForRendering:
            proc = SortForRenderingProc;
            break;
        default:
            break;
    }
    if (proc)
        std::stable_sort(entries, entries + total, [&](int a, int b) { return proc(&info, a, b) < 0; });
    if (byBack)
        for (unsigned int i = 0; i < total; ++i) entries[i] = ~entries[i];
    count = total;
    if (bothSides) {
        changed = true;
    } else {
        for (int i = 0; i < n && !changed; ++i) changed = entries[i] != i;
    }
    return entries;
}

bool C3DFaceList::Sort(CGeomInfo const* context, unsigned int mode) {
    if (mode & kSortBothSides)
        return false;
    unsigned int count = 0;
    bool changed = false;
    // The order goes however the reorders end: each may be refused memory.
    std::unique_ptr<int, void (*)(void*)> const entries(Sort(mode, count, changed), xfree);
    if (!entries || !changed)
        return false;
    unsigned int const* order = reinterpret_cast<unsigned int const*>(entries.get());
    // Every usable channel follows, generated ones included (their faces
    // must keep matching until they are rebuilt). All are made ready before
    // any face moves: memory refused leaves the faces and every channel's
    // faces as they were, each channel face still on its face.
    CFaceReorder reorder(order, count, false);
    reorder.Prepare(*this);
    CDependentChannels const* channels = context ? context->GetSrcChannels() : nullptr;
    for (int c = 0; channels && c < channels->GetSize(); ++c) {
        CChannel* channel = (*channels)[c];
        if (channel && !channel->IsFlagSet(kChannelUnusable) && channel->GetFaceList())
            reorder.Prepare(*channel->GetFaceList());
    }
    reorder.Apply();
    return true;
}

}  // namespace kelvane
