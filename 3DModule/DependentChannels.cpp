// Channel set: lifetime, lookups, copying, removal, forwarding of geometric
// changes, seam flags and the archive form.
#include "3DModule/DependentChannels.h"

#include "3DModule/3DPointList.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/PointList.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

// Channel kinds are bits, so a mask may name several kinds at once. Mask 0 matches no channel, so
// a method that gives 0 a meaning of its own has to test for it before coming here.
bool inMask(CChannel const* channel, unsigned int mask) { return (channel->GetType() & mask) != 0; }

// Hands the channel back with its lists (nulls without a channel); the
// caller's mask fixed the kind, and with it the list classes.
template <class FACES, class POINTS>
CChannel* withTypedLists(CChannel* channel, FACES*& faces, POINTS*& points) {
    // Both outputs are written on every path, so a failed lookup leaves the caller with nulls and
    // not with the lists of an earlier call.
    faces = channel ? static_cast<FACES*>(channel->GetFaceList()) : nullptr;
    points = channel ? static_cast<POINTS*>(channel->GetPointList()) : nullptr;
    return channel;
}

// Adds the channel to the set. A set that cannot grow for it gives it back
// (a channel made for it, or the reference taken on a shared one) and rethrows.
void addOrGiveBack(CDependentChannels& set, CChannel* channel) {
    try {
        set.AddChannel(channel);
    } catch (...) {
        DeleteMe(channel);
        throw;
    }
}

// Smallest archived channel: type, flags, ID and the two presence words.
constexpr uint64_t kMinChannelBytes = 5 * sizeof(uint32_t);

}  // namespace

// ---- lifetime -------------------------------------------------------------------------------------

CDependentChannels::~CDependentChannels() { RemoveAll(); }

void CDependentChannels::RemoveAll() {
    // The references are dropped while the pointers are still in the array, which is emptied only
    // afterwards.
    for (int i = 0; i < CXArray::GetSize(); ++i) DeleteMe((*this)[i]);
    // The base class name is needed: this method hides the array's own, and an unqualified call
    // would recurse without end.
    CXArray::RemoveAll(false);
}

CDependentChannels& CDependentChannels::operator=(CDependentChannels const& other) {
    // Self-assignment has to stop here, because the next step releases the very channels that
    // would be copied.
    if (&other == this)
        return *this;
    RemoveAll();
    // Null entries and channels whose Copy yields null are passed over, so this set can end up
    // shorter than the other. The old channels are already gone, so an exception part way leaves
    // the set with the copies made so far.
    for (int i = 0; i < other.GetSize(); ++i)
        if (CChannel* copy = other[i] ? other[i]->Copy(kChannelCopyKeepID) : nullptr)
            addOrGiveBack(*this, copy);
    return *this;
}

int CDependentChannels::AddChannel(CChannel* channel) {
    // Null is refused here because most methods of the set use its entries without testing them.
    if (!channel)
        return -1;
    return Add(channel);
}

// The entry leaves the array before the reference is dropped, so the set never holds a pointer to
// a channel that may already be destroyed. The pointer is read first because the position no
// longer names this channel after the removal.
void CDependentChannels::ReleaseAt(int position) {
    CChannel* channel = (*this)[position];
    RemoveAt(position);
    DeleteMe(channel);
}

// ---- archive ----------------------------------------------------------------------------------------

void CDependentChannels::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        uint64_t kept = 0;
        // This counting pass must apply the same test as the writing pass below, since the reader
        // expects exactly as many records as the count says. With four channels of which one can
        // be recomputed, the count is 3 and three records follow.
        for (int i = 0; i < GetSize(); ++i)
            if (!(*this)[i]->CanBeRecomputed())
                ++kept;
        archive.WriteCount(kept);
        for (int i = 0; i < GetSize(); ++i) {
            CChannel* channel = (*this)[i];
            if (channel->CanBeRecomputed())
                continue;
            archive.WriteClass(channel->GetRuntimeClassDescriptor());
            channel->Serialize(archive);
        }
        return;
    }
    // Reading replaces the contents: the channels held before are released even if the read fails
    // later.
    RemoveAll();
    uint64_t const count = archive.ReadCount();
    // The count comes from the archive, so it is checked against the bytes left before any channel
    // is made, at 5 * 4 = 20 bytes for each. A count of 3 thus needs at least 60 more bytes.
    archive.CheckRemaining(count, kMinChannelBytes);
    for (uint64_t i = 0; i < count; ++i) {
        // Only channel kinds: any other class is a malformed archive.
        CXRuntimeClass const* kind = archive.ReadClass(CChannel::GetThisRuntimeClassDescriptor());
        CXObject* object = kind ? kind->CreateObject() : nullptr;
        // A null object gives a null channel, so a missing class and an object of the wrong kind
        // both end in the exception below. Deleting a null object there has no effect.
        CChannel* channel = dynamic_cast<CChannel*>(object);
        if (!channel) {
            delete object;
            XThrow<CXArchiveException>(kArchiveBadClass, "");
        }
        // In the set first, so that a failing read releases it with the set.
        AddChannel(channel);
        channel->Serialize(archive);
    }
}

// ---- lookups ----------------------------------------------------------------------------------------

CChannel* CDependentChannels::GetChannelByIndex(int n, unsigned int mask, bool skipUnusable) const {
    // With mask 0 the number is a plain position and skipUnusable is ignored, so an unusable
    // channel can be returned.
    if (mask == 0)
        return (n >= 0 && n < GetSize()) ? (*this)[n] : nullptr;
    int seen = 0;
    for (int i = 0; i < GetSize(); ++i) {
        CChannel* channel = (*this)[i];
        if (!inMask(channel, mask) || (skipUnusable && channel->IsFlagSet(kChannelUnusable)))
            continue;
        // The counter advances on matching channels only. For kinds UVW, VC, UVW, with the UVW
        // mask and n = 1, position 0 raises it to 1, position 1 is passed over and position 2 is
        // returned. A negative n matches nothing and gives null.
        if (seen++ == n)
            return channel;
    }
    return nullptr;
}

// Mask 0 still means a plain position here, and then the skipping of unusable channels does not
// apply.
CChannel* CDependentChannels::GetChannelByIndex(int n, CFaceList*& faces, CPointList*& points,
                                                unsigned int mask) const {
    return withTypedLists(GetChannelByIndex(n, mask, true), faces, points);
}

// The mask holds the UVW kind alone, which is what makes the casts to the UVW list classes valid.
CChannel* CDependentChannels::GetUVWChannelByIndex(int n, CUVWFaceList*& faces, CUVWPointList*& points) const {
    return withTypedLists(GetChannelByIndex(n, kChannelUVW, true), faces, points);
}

CChannel* CDependentChannels::GetVCChannelByIndex(int n, CVCFaceList*& faces, CVCPointList*& points) const {
    return withTypedLists(GetChannelByIndex(n, kChannelVC, true), faces, points);
}

// Unusable channels are found too, unlike in the lookups by index that skip them. The type is
// compared for equality and is not a mask. When several channels fit, the first in set order wins.
CChannel* CDependentChannels::GetChannelByID(unsigned int id, unsigned int type) const {
    for (int i = 0; i < GetSize(); ++i) {
        CChannel* channel = (*this)[i];
        if (channel->GetChannelID() == id && (type == 0 || channel->GetType() == type))
            return channel;
    }
    return nullptr;
}

CChannel* CDependentChannels::GetChannelByID(unsigned int id, CFaceList*& faces, CPointList*& points,
                                             unsigned int type) const {
    return withTypedLists(GetChannelByID(id, type), faces, points);
}

// Asking for exactly the UVW type keeps the list casts valid even when a channel of another kind
// has the same ID. The channel may be unusable, so a caller that cares has to test the flag.
CChannel* CDependentChannels::GetUVWChannelByID(unsigned int id, CUVWFaceList*& faces,
                                                CUVWPointList*& points) const {
    return withTypedLists(GetChannelByID(id, kChannelUVW), faces, points);
}

CChannel* CDependentChannels::GetVCChannelByID(unsigned int id, CVCFaceList*& faces, CVCPointList*& points) const {
    return withTypedLists(GetChannelByID(id, kChannelVC), faces, points);
}

CSpecNormalChannel* CDependentChannels::GetSpecNormalChannel() const {
    return static_cast<CSpecNormalChannel*>(GetChannelByIndex(0, kChannelSpecNormal, true));
}

CSpecNormalChannel* CDependentChannels::GetSpecNormalChannel(CNormalFaceList*& faces,
                                                             C3DVectorList*& vectors) const {
    CSpecNormalChannel* channel = GetSpecNormalChannel();
    faces = channel ? channel->GetNormalFaceList() : nullptr;
    vectors = channel ? channel->GetNormalVectorList() : nullptr;
    return channel;
}

// An unusable channel of the type does not count as present, so a new one can come to stand beside
// it. The pointer returned is covered by the set's own reference; the caller gets none to release.
CChannel* CDependentChannels::GetOrAddChannel(_Channel3DType type) {
    if (CChannel* channel = GetChannelByIndex(0, type, true))
        return channel;
    CChannel* channel = CChannel::Create(type, kNewChannelID);
    addOrGiveBack(*this, channel);
    return channel;
}

CPointNormalChannel* CDependentChannels::GetPointNormalChannel() {
    return static_cast<CPointNormalChannel*>(GetOrAddChannel(kChannelPointNormal));
}

CFaceNormalChannel* CDependentChannels::GetFaceNormalChannel() {
    return static_cast<CFaceNormalChannel*>(GetOrAddChannel(kChannelFaceNormal));
}

unsigned int CDependentChannels::GetChannelType(int position) const {
    return (position >= 0 && position < GetSize()) ? static_cast<unsigned int>((*this)[position]->GetType()) : 0;
}

int CDependentChannels::GetChannelIndex(unsigned int id, unsigned int type, bool skipUnusable) const {
    CChannel const* found = GetChannelByID(id, type);
    // Only the first channel that fits is judged. If it is unusable and those are to be skipped,
    // the result is -1 even when a later channel has the same ID and type.
    if (!found || (skipUnusable && found->IsFlagSet(kChannelUnusable)))
        return -1;
    if (type == 0)
        return 0;
    // For UVW with ID 5, VC with ID 5 and UVW with ID 7, asking for ID 7 of type UVW gives 1, as
    // one UVW channel stands before it. GetChannelByIndex with that number, type and skip setting
    // leads back to the same channel.
    int before = 0;
    for (int i = 0; i < GetSize() && (*this)[i] != found; ++i) {
        CChannel const* channel = (*this)[i];
        if (channel->GetType() == type && !(skipUnusable && channel->IsFlagSet(kChannelUnusable)))
            ++before;
    }
    return before;
}

int CDependentChannels::GetChannelsNumber(unsigned int mask, bool skipUnusable) const {
    int count = 0;
    for (int i = 0; i < GetSize(); ++i) {
        CChannel const* channel = (*this)[i];
        if (inMask(channel, mask) && !(skipUnusable && channel->IsFlagSet(kChannelUnusable)))
            ++count;
    }
    return count;
}

// The positions come out in ascending order and replace what the array held. They hold only until
// the set is next changed.
int CDependentChannels::GetChannels(unsigned int mask, CIndexMap& positions, bool skipUnusable) const {
    positions.RemoveAll();
    for (int i = 0; i < GetSize(); ++i) {
        CChannel const* channel = (*this)[i];
        if (inMask(channel, mask) && !(skipUnusable && channel->IsFlagSet(kChannelUnusable)))
            positions.Add(static_cast<unsigned int>(i));
    }
    return positions.GetSize();
}

// ---- copying and removal ------------------------------------------------------------------------------

int CDependentChannels::CopyChannels(CDependentChannels const& source, unsigned int mask, unsigned int copyFlags,
                                     CIndexMap* positions) {
    // The clearing comes before the mask test, so a call with mask 0 and without the append flag
    // just empties the set and returns 0.
    if (!(copyFlags & kChannelCopyAppend))
        RemoveAll();
    if (mask == 0)
        return 0;
    // The selection is complete before anything is added, so a set that appends from itself does
    // not go on to copy its own new channels.
    CIndexMap selected;
    source.GetChannels(mask, selected, (copyFlags & kChannelCopySkipUnusable) != 0);
    int added = 0;
    for (int i = 0; i < selected.GetSize(); ++i) {
        CChannel* channel = source[static_cast<int>(selected[i])];
        if (((copyFlags & kChannelCopySkipGenerated) && channel->IsFlagSet(kChannelGenerated)) ||
            ((copyFlags & kChannelCopySkipUnusable) && channel->IsFlagSet(kChannelUnusable)))
            continue;
        CChannel* appended = nullptr;
        // A shared channel is the same object in both sets, so a change made through one shows in
        // the other. Its extra reference is taken before the channel is added, so that
        // addOrGiveBack has one to return on failure.
        if (copyFlags & kChannelCopyShare) {
            channel->AddRef();
            appended = channel;
        } else {
            appended = channel->Copy(copyFlags);
        }
        if (!appended)
            continue;
        addOrGiveBack(*this, appended);
        ++added;
        // Source positions are added to whatever the array already holds; unlike GetChannels, this
        // method does not empty it. If 0, 2 and 5 are selected and 2 is skipped as generated, 0
        // and 5 are added and the result is 2.
        if (positions)
            positions->Add(selected[i]);
    }
    return added;
}

// The channel is found by identity, and one entry at most is removed. A channel entered twice
// keeps its second entry and that entry's reference.
bool CDependentChannels::RemoveChannel(CChannel* channel) {
    for (int i = 0; i < GetSize(); ++i) {
        if ((*this)[i] == channel) {
            ReleaseAt(i);
            return true;
        }
    }
    return false;
}

bool CDependentChannels::RemoveChannelByID(unsigned int id, unsigned int mask) {
    for (int i = 0; i < GetSize(); ++i) {
        CChannel const* channel = (*this)[i];
        if (channel->GetChannelID() == id && inMask(channel, mask)) {
            ReleaseAt(i);
            return true;
        }
    }
    return false;
}

// Unusable channels are counted here. With an unusable UVW channel before a usable one, n = 0
// removes the unusable one, while GetChannelByIndex with skipping returns the other for the same
// n.
bool CDependentChannels::RemoveChannelByIndex(int n, unsigned int mask) {
    if (mask == 0) {
        if (n < 0 || n >= GetSize())
            return false;
        ReleaseAt(n);
        return true;
    }
    int seen = 0;
    for (int i = 0; i < GetSize(); ++i) {
        if (!inMask((*this)[i], mask))
            continue;
        if (seen++ == n) {
            ReleaseAt(i);
            return true;
        }
    }
    return false;
}

bool CDependentChannels::RemoveChannelsByType(unsigned int mask) {
    bool removed = false;
    // Going from last to first keeps the positions still to be visited unaffected by each removal.
    for (int i = GetSize() - 1; i >= 0; --i) {
        if (inMask((*this)[i], mask)) {
            ReleaseAt(i);
            removed = true;
        }
    }
    return removed;
}

bool CDependentChannels::RemoveChannelsByFlag(unsigned int bits, unsigned int mask, bool state) {
    if (bits == 0)
        return false;
    bool removed = false;
    for (int i = GetSize() - 1; i >= 0; --i) {
        CChannel const* channel = (*this)[i];
        if (inMask(channel, mask) && channel->IsFlagSet(bits) == state) {
            ReleaseAt(i);
            removed = true;
        }
    }
    return removed;
}

int CDependentChannels::CleanChannels(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap) {
    int changed = 0;
    for (int i = GetSize() - 1; i >= 0; --i) {
        CChannel* channel = (*this)[i];
        // The change is counted before the channel may be released, so a channel that changed and
        // was then dropped still counts. One dropped without reporting a change does not.
        if (channel->Clean(context, faceMap, pointMap))
            ++changed;
        if (channel->IsFlagSet(kChannelUnusable))
            ReleaseAt(i);
    }
    return changed;
}

// ---- forwarding -----------------------------------------------------------------------------------------

bool CDependentChannels::SwapCoordinates(unsigned int code, unsigned int mask) {
    if (code == 0)
        return false;
    bool changed = false;
    // The loop does not stop at the first change: each channel of the mask has to receive the
    // swap.
    for (int i = 0; i < GetSize(); ++i)
        if (inMask((*this)[i], mask) && (*this)[i]->SwapCoordinates(code))
            changed = true;
    return changed;
}

bool CDependentChannels::MatrixTransform(C4x4TMatrix<float> const& matrix, unsigned int mask, _POINT_PROPERTIES bits,
                                         bool with) {
    // An identity matrix ends the call before any channel is asked, and the result is then false.
    if (matrix.IsIdentity())
        return false;
    bool changed = false;
    for (int i = 0; i < GetSize(); ++i)
        if (inMask((*this)[i], mask) && (*this)[i]->MatrixTransform(matrix, bits, with, 0, -1))
            changed = true;
    return changed;
}

bool CDependentChannels::Weld(CGeomInfo const* context, double tolerance, unsigned int mask) {
    bool changed = false;
    for (int i = 0; i < GetSize(); ++i)
        if (inMask((*this)[i], mask) && (*this)[i]->Weld(context, tolerance))
            changed = true;
    return changed;
}

bool CDependentChannels::InvalidateChannels(unsigned int mask) {
    bool changed = false;
    for (int i = 0; i < GetSize(); ++i) {
        CChannel* channel = (*this)[i];
        // Channels that cannot be recomputed are left alone. One already stale still makes the
        // result true, so true means that a recomputable channel was there, not that its state
        // changed.
        if (inMask(channel, mask) && channel->IsFlagSet(kChannelRecomputable)) {
            channel->SetFlag(kChannelStale, true);
            changed = true;
        }
    }
    return changed;
}

void CDependentChannels::SetFlag(unsigned int mask, unsigned int bits, bool on) {
    for (int i = 0; i < GetSize(); ++i)
        if (inMask((*this)[i], mask))
            (*this)[i]->SetFlag(bits, on);
}

bool CDependentChannels::InitBreakFlags(CGeomInfo const* context, unsigned int kinds, float uvTolerance,
                                        int colorTolerance, float normalAngle) {
    // Without a context, its source point list or a supported kind, the call returns before any
    // point flag is touched.
    CPointList* points = context ? context->GetSrcPointList() : nullptr;
    if (!(kinds & (kChannelUVW | kChannelVC | kChannelSpecNormal)) || !points)
        return false;
    // All three flags are cleared whichever kinds are asked for, so a call for UV alone also drops
    // the colour and normal marks. The clearing is done once, ahead of the loop, so that it cannot
    // wipe what an earlier channel has just marked.
    points->SetPointsFlags(kPointUVSeam | kPointVCSeam | kPointNormalBreak, false);
    bool processed = false;
    for (int i = 0; i < GetSize(); ++i) {
        CChannel* channel = (*this)[i];
        if (channel->IsFlagSet(kChannelUnusable))
            continue;
        // The exact type test in each branch is what allows the static casts to the channel
        // classes.
        if ((kinds & kChannelUVW) && channel->GetType() == kChannelUVW) {
            static_cast<CUVWChannel*>(channel)->InitShareUVFlag(context, uvTolerance, false);
            processed = true;
        } else if ((kinds & kChannelVC) && channel->GetType() == kChannelVC) {
            static_cast<CVCChannel*>(channel)->InitVCFrontierFlag(context, colorTolerance, false);
            processed = true;
        } else if ((kinds & kChannelSpecNormal) && channel->GetType() == kChannelSpecNormal) {
            static_cast<CSpecNormalChannel*>(channel)->InitNormalBreakFlag(context, double(normalAngle), false,
                                                                         kNormalSmoothArea);
            processed = true;
        }
    }
    return processed;
}

}  // namespace kelvane
