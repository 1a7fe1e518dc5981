// The reduction object: geometry sets, binding, mode word and settings.
#include "Trelmor/Trelmor/3DExtObject.h"

#include <algorithm>
#include <cmath>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/PointGridMap.h"
#include "Trelmor/Trelmor/3DExtPoint.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"
#include "Trelmor/Trelmor/TrackInfo.h"

namespace kelvane {

namespace {

// Keeps two sets of geometry, the initial lists and the working lists a reduction changes, and
// moves the inherited displayed pointers from one set to the other. SetOptimizer makes the working
// set once; after that PrepareDisplayedObject and the Begin/End modify pair choose which set is
// seen. The mode and tolerance setters share one path: store the value, clear the ready bits it
// makes stale, and drop the working state through InvalidateOptimization. Mode changes then
// prepare a bound object again with InitOptimization, unless a lock puts that off until the
// outermost unlock. References are held by the initial and working pointers, so displayed pointers
// must not be released on their own.
constexpr double kRightAngle = 1.5707963267948966;
constexpr float kSmallestProgressiveThreshold = 0.0001f;

// One step of the whole-word mode setter: the first choice present in the
// word is set, else the group is switched off with offValue (0: left as it is).
struct ModeWordStep {
    // Tried from left to right, so the order is a priority when a word carries several values of a
    // group: 0x60 holds both border planes and border keep, and 0x20 wins because it is listed
    // first. Zeros are padding and are skipped.
    uint64_t choices[3];
    uint64_t offValue;
};

// In the order the whole word is applied.
constexpr ModeWordStep kModeWordSteps[] = {
    {{kOptimizeBorderSoft, kOptimizeBorderPlanes, kOptimizeBorderKeep}, 0},  // border: never switched off
    {{kOptimizeKeepSelected, kOptimizeOnlySelected, 0}, kOptimizeSelectionGroup},
    {{kOptimizeMaterial, 0, 0}, kOptimizeMaterial},
    {{kOptimizeMaterialPlanes, kOptimizeMaterialKeep, 0}, kOptimizeMaterialGroup},
    {{kOptimizeUVW, 0, 0}, kOptimizeUVW},
    {{kOptimizeUVWPlanes, kOptimizeUVWKeep, 0}, kOptimizeUVWGroup},
    {{kOptimizeVC, 0, 0}, kOptimizeVC},
    {{kOptimizeVCPlanes, kOptimizeVCKeep, 0}, kOptimizeVCGroup},
    {{kOptimizeNormals, 0, 0}, kOptimizeNormals},
    {{kOptimizeNormalPlanes, kOptimizeNormalKeep, 0}, kOptimizeNormalGroup},
    {{kOptimizeSymmetryZ, kOptimizeSymmetryY, kOptimizeSymmetryX}, kOptimizeSymmetryGroup},
    {{kOptimizeShapeCheck, 0, 0}, kOptimizeShapeCheck},
    {{kOptimizeFlipCheck, 0, 0}, kOptimizeFlipCheck},
    {{kOptimizeStrict, 0, 0}, kOptimizeStrict},
    {{kOptimizeFixedEnds, 0, 0}, kOptimizeFixedEnds},
    {{kOptimizeCornerSoft, kOptimizeCornerPlanes, kOptimizeCornerKeep}, kOptimizeCornerGroup},
};

// Ready bits a change of a seam group makes stale.
constexpr unsigned int kSeamGroupStale = C3DExtObject::kExtCallerReserved | C3DExtObject::kExtSelectionReady |
                                         C3DExtObject::kExtWorkingPointsStale;

void releaseList(CInstanciatedObject* list) { DeleteMe(list); }

// The initial list holds the object's reference: the displayed pointer may
// be the working list at this time, so the base setter never releases it.
template <class LIST>
void adoptInitial(LIST*& initial, LIST* list, bool releaseOld) {
    // Setting the list that is already held must not release it, as it is about to be stored
    // again. Without releaseOld the old pointer is simply overwritten, and its reference is left
    // to the caller.
    if (releaseOld && initial != list)
        releaseList(initial);
    initial = list;
    if (list)
        list->FreeExtra();
}

// A list shared by both sets is released once through each pointer in CleanObject, so the second
// holder needs a reference of its own.
template <class LIST>
void addReference(LIST* list) {
    if (list)
        list->AddRef();
}

}  // namespace

C3DExtObject::C3DExtObject() { InitObject(); }

// The delegated constructor runs InitObject first, so the setters find null initial faces and
// points and release nothing stale. Null channels leave in place those InitObject took from the
// base.
C3DExtObject::C3DExtObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels)
    : C3DExtObject() {
    SetFaceList(faces, true);
    SetPointList(points, true);
    if (channels)
        SetChannels(channels, true);
}

// CleanObject nulls the displayed pointers, so the base destructor that follows finds no list that
// was already released here.
C3DExtObject::~C3DExtObject() { CleanObject(); }

// Overwrites the owning pointers as they stand, so on an object that already holds lists
// CleanObject has to come first, or their references are lost.
void C3DExtObject::InitObject() {
    m_mode = 0;
    m_extMode = 0;
    m_optimizer = nullptr;
    m_node = nullptr;
    m_extFlags = 0;
    m_marksWithMode = 0;
    m_lastRatio = 1.0;
    m_secondRatio = 1.0;
    m_progressiveThreshold = 1.0;
    m_modifyDepth = 0;
    m_lockDepth = 0;
    m_severalMaterials = false;
    m_selectedPoints = false;
    m_removablePoints = m_removableFaces = m_removedPoints = m_removedFaces = 0;
    // Minus one lies outside the range each clamping setter can store, so the first value set
    // always counts as a change, even 0. The getters that depend on a mode also return it while
    // that mode is off.
    m_vcTolerance = -1;
    m_uvwTolerance = -1.0f;
    m_symmetryTolerance = -1.0f;
    m_normalThreshold = -1.0;
    m_constraintRatio = -1.0f;
    m_workingPoints = nullptr;
    m_workingFaces = nullptr;
    m_workingChannels = nullptr;
    m_initialFaces = nullptr;
    m_initialPoints = nullptr;
    // Channels that already exist at this point are adopted as the initial ones, which makes
    // CleanObject release them.
    m_initialChannels = m_channels;
    m_initialSymmetry = nullptr;
    m_workingSymmetry = nullptr;
    m_track = nullptr;
}

void C3DExtObject::CleanObject() {
    // The displayed lists are one of the two sets below: released through them.
    m_faceList = nullptr;
    m_pointList = nullptr;
    m_channels = nullptr;
    m_pairs.Free();
    m_heap.Free();
    releaseList(m_track);
    releaseList(m_initialSymmetry);
    releaseList(m_workingSymmetry);
    releaseList(m_initialFaces);
    releaseList(m_initialPoints);
    releaseList(m_initialChannels);
    releaseList(m_workingPoints);
    releaseList(m_workingFaces);
    releaseList(m_workingChannels);
    // Cleared so that the destructor, running after an explicit clean, does not release the same
    // objects a second time.
    m_track = nullptr;
    m_initialSymmetry = m_workingSymmetry = nullptr;
    m_initialFaces = nullptr;
    m_initialPoints = nullptr;
    m_initialChannels = nullptr;
    m_workingPoints = nullptr;
    m_workingFaces = nullptr;
    m_workingChannels = nullptr;
}

void C3DExtObject::Serialize(CXArchive& archive) {
    if (!archive.IsLoading()) {
        C3DObject::Serialize(archive);
        return;
    }
    // The base load releases the displayed lists and reads new ones straight
    // into them: hand it the initial set alone, so nothing is released twice.
    InvalidateOptimization();
    ShowSet(m_initialPoints, m_initialFaces, m_initialChannels);
    // The symmetry map belongs to the points being replaced, so it cannot outlive them.
    releaseList(m_initialSymmetry);
    releaseList(m_workingPoints);
    releaseList(m_workingFaces);
    releaseList(m_workingChannels);
    m_initialSymmetry = nullptr;
    m_workingPoints = nullptr;
    m_workingFaces = nullptr;
    m_workingChannels = nullptr;
    // Only forgotten, not released: the displayed pointers still name these lists, and the base
    // load releases them from there.
    m_initialFaces = nullptr;
    m_initialPoints = nullptr;
    m_initialChannels = nullptr;
    // With no optimizer, node or working points left, IsBound is false and SetOptimizer accepts a
    // new binding for the loaded geometry.
    m_optimizer = nullptr;
    m_node = nullptr;
    // Drops the ready bits and keeps the low half: 0x60100 becomes 0x100. This has to follow
    // InvalidateOptimization, which reads kExtWorkingCopyReady to decide whether the working lists
    // need emptying.
    m_extFlags &= 0xFFFFu;
    C3DObject::Serialize(archive);
    // No reference is added: the one that came with the loaded lists now belongs to the initial
    // pointers.
    m_initialFaces = m_faceList;
    m_initialPoints = m_pointList;
    m_initialChannels = m_channels;
}

// The base is told not to release, and adoptInitial does it on the initial pointer instead. No
// ready bit changes here; a bound object is prepared again by EndModifyInitialObject(true).
void C3DExtObject::SetFaceList(C3DFaceList* faces, bool releaseOld) {
    C3DObject::SetFaceList(faces, false);
    adoptInitial(m_initialFaces, faces, releaseOld);
}

void C3DExtObject::SetPointList(C3DPointList* points, bool releaseOld) {
    C3DObject::SetPointList(points, false);
    adoptInitial(m_initialPoints, points, releaseOld);
}

void C3DExtObject::SetChannels(CDependentChannels* channels, bool releaseOld) {
    C3DObject::SetChannels(channels, false);
    adoptInitial(m_initialChannels, channels, releaseOld);
}

bool C3DExtObject::DeleteFromNode() {
    // Nodes forget their object before telling it, so the bound node no
    // longer holds it when it is the one leaving (it may be deleted next).
    if (m_node && m_node->GetBaseObject() != this)
        m_node = nullptr;
    return C3DObject::DeleteFromNode();
}

void C3DExtObject::SetOptimizer(CSceneOptimizer* optimizer, C3DSceneNode* node) {
    // The rebinding case: the node has left but the optimizer is the same, so only the node is
    // replaced and the working set and ready bits stay as they are.
    if (optimizer && m_optimizer == optimizer && !m_node) {
        m_node = node;
        return;
    }
    // Testing the working points as well catches an object bound with neither optimizer nor node.
    // A second binding is ignored without notice.
    if (m_optimizer || m_node || m_workingPoints)
        return;
    m_optimizer = optimizer;
    m_node = node;
    // Until optimizers carry their flags, every binding keeps the initial
    // geometry apart; the in-place form shares the initial lists.
    constexpr bool keepInitialGeometry = true;
    if (keepInitialGeometry) {
        // The new lists are empty and the displayed pointers are not touched, so binding alone
        // does not change what is shown.
        m_workingFaces = new C3DFaceList;
        m_workingPoints = new CExtPointList;
        m_workingChannels = CDependentChannels::Create();
    } else {
        // With shared lists HasSeparateWorkingSet is false, which keeps InvalidateOptimization
        // from emptying them and PrepareDisplayedObject from switching.
        m_workingFaces = m_initialFaces;
        m_workingPoints = m_initialPoints;
        m_workingChannels = m_initialChannels;
        addReference(m_workingFaces);
        addReference(m_workingPoints);
        addReference(m_workingChannels);
    }
}

// The three pointers move together because faces and channels refer to the points of their own
// set. Comparing m_pointList with m_workingPoints is then enough to tell which set is shown.
void C3DExtObject::ShowSet(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels) {
    m_pointList = points;
    m_faceList = faces;
    m_channels = channels;
}

bool C3DExtObject::PrepareDisplayedObject(bool working) {
    if (!HasSeparateWorkingSet())
        return false;
    // Read before the switch, so a caller can show the initial set for a while and pass the result
    // back to restore what was displayed.
    bool const wasWorking = m_pointList == m_workingPoints;
    // Points without faces (a point cloud) give the reduction nothing to work
    // on, and a node the optimizer leaves out is not reduced: the working set
    // of either stays empty, so it shows its initial geometry.
    bool const pointsOnly = m_initialPoints && m_initialPoints->GetCount() > 0 &&
                            (!m_initialFaces || m_initialFaces->GetSize() == 0);
    // An object bound without an optimizer is never left out.
    bool const leftOut = m_optimizer && !m_optimizer->CanOptimizeNode(m_node);
    if (working && m_modifyDepth == 0 && !pointsOnly && !leftOut)
        ShowSet(m_workingPoints, m_workingFaces, m_workingChannels);
    else
        ShowSet(m_initialPoints, m_initialFaces, m_initialChannels);
    return wasWorking;
}

// Calls nest: after two begins and one end the depth is 1 and the working set still cannot be
// shown. The pair does not itself switch back to the working set; PrepareDisplayedObject(true)
// does.
void C3DExtObject::BeginModifyInitialObject() {
    ++m_modifyDepth;
    if (HasSeparateWorkingSet())
        ShowSet(m_initialPoints, m_initialFaces, m_initialChannels);
}

void C3DExtObject::EndModifyInitialObject(bool reinitialise) {
    // Held at 0 because an unmatched end would otherwise leave -1, and the next begin would reach
    // only 0 and not count as modifying.
    m_modifyDepth = std::max(0, m_modifyDepth - 1);
    // Only the outermost end acts on its argument; a true passed to an inner one has no effect.
    if (m_modifyDepth == 0 && reinitialise) {
        // Cleared whether bound or not, so a preparation made from the geometry before the change
        // is not taken as valid later.
        SetExtFlags(kExtPrepared, false);
        if (IsBound())
            InitOptimization(true);
    }
}

void C3DExtObject::UnlockInitialization() {
    // The depth before the decrement tells the outermost unlock: 2 means another lock remains, 1
    // means this was the last. The preparation is requested even when nothing changed under the
    // lock.
    int const was = m_lockDepth--;
    if (was <= 1 && m_modifyDepth <= 0 && m_mode != 0 && IsBound())
        InitOptimization(true);
}

// Emptying the working lists depends on kExtWorkingCopyReady, so repeated calls do it once; the
// symmetry map, pairs, heap and record are dropped on every call. The initial geometry and the
// other ready bits are left alone.
void C3DExtObject::InvalidateOptimization() {
    if (IsExtFlagSet(kExtWorkingCopyReady)) {
        SetExtFlags(kExtWorkingCopyReady, false);
        // What was removed went with the working copy.
        m_removedPoints = m_removedFaces = 0;
        // Shared lists are the initial geometry itself, and emptying them would destroy the mesh.
        if (HasSeparateWorkingSet()) {
            if (m_workingFaces)
                m_workingFaces->RemoveAll();
            m_workingPoints->RemoveAll();
            if (m_workingChannels)
                m_workingChannels->RemoveAll();
        }
    }
    releaseList(m_workingSymmetry);
    m_workingSymmetry = nullptr;
    // The index points into the pair array: both go together.
    m_pairIndex.Free();
    m_pairs.Free();
    m_heap.Free();
    releaseList(m_track);
    m_track = nullptr;
}

// The flags name the preparation steps to redo. With 0 those steps stay valid and only the state
// computed on the working copy goes, as for the shape and flip checks.
void C3DExtObject::InvalidateFor(unsigned int staleFlags) {
    SetExtFlags(staleFlags, false);
    InvalidateOptimization();
}

// ---- modes -------------------------------------------------------------------------

bool C3DExtObject::SetChannelGroupMode(uint64_t value, bool on, uint64_t enable, uint64_t group,
                                       unsigned int channelType) {
    if (!m_initialChannels || m_initialChannels->GetChannelsNumber(channelType, false) == 0) {
        // Asking for seams the object cannot have switches the group's base off.
        m_mode &= ~enable;
        return false;
    }
    // The enabling bit stands beside its group, so setting it leaves the group's choice alone,
    // while any other value first clears the group. With UVW planes on (0xC00), asking for keep
    // (0x1000) clears 0x1800 to leave 0x400, then gives 0x1400.
    if (value != enable)
        m_mode &= ~group;
    m_mode = on ? (m_mode | value) : (m_mode & ~value);
    return true;
}

// The switch works out the new word and the ready bits it makes stale; the common end then
// compares, invalidates and prepares. Cases differ in how a group is cleared and in which steps
// they make stale.
bool C3DExtObject::SetOptimizeMode(OPTIMIZE_MODE value, bool on) {
    uint64_t const before = m_mode;
    uint64_t const v = value;
    unsigned int stale = 0;
    auto setOrClear = [&](uint64_t bits) { m_mode = on ? (m_mode | bits) : (m_mode & ~bits); };
    switch (v) {
        case kOptimizeKeepSelected:
        case kOptimizeOnlySelected:
        case kOptimizeSelectionGroup:
            // Switching off either value empties the whole group, whichever of the two was set.
            m_mode = (m_mode & ~uint64_t(kOptimizeSelectionGroup)) | (on ? v : 0);
            stale = kExtSelectionReady;
            break;
        case kOptimizeBorderSoft:
        case kOptimizeBorderPlanes:
        case kOptimizeBorderKeep:
            // The border always has one of its values: on is not read here.
            m_mode = (m_mode & ~uint64_t(kOptimizeBorderGroup)) | v;
            stale = kExtSelectionReady;
            break;
        case kOptimizeMaterial:
            setOrClear(v);
            stale = kExtSelectionReady;
            break;
        case kOptimizeShapeCheck:
        case kOptimizeFlipCheck:
        case kOptimizeStrict:
        case kOptimizeFixedEnds:
        case kOptimizeTriangulateAll:
            // These bits leave stale at 0: the selection and seam marks do not depend on them, so
            // only the working state is dropped.
            setOrClear(v);
            break;
        case kOptimizeMaterialPlanes:
        case kOptimizeMaterialKeep:
        case kOptimizeMaterialGroup:
            // The group is emptied even when a value is being switched off, so turning keep off
            // also removes planes. The enabling bit 0x80 is separate and stays.
            m_mode &= ~uint64_t(kOptimizeMaterialGroup);
            setOrClear(v);
            stale = kExtSelectionReady;
            break;
        case kOptimizeUVW:
        case kOptimizeUVWPlanes:
        case kOptimizeUVWKeep:
        case kOptimizeUVWGroup:
            if (!SetChannelGroupMode(v, on, kOptimizeUVW, kOptimizeUVWGroup, kChannelUVW))
                return false;
            stale = kSeamGroupStale;
            break;
        case kOptimizeVC:
        case kOptimizeVCPlanes:
        case kOptimizeVCKeep:
        case kOptimizeVCGroup:
            if (!SetChannelGroupMode(v, on, kOptimizeVC, kOptimizeVCGroup, kChannelVC))
                return false;
            stale = kSeamGroupStale;
            break;
        case kOptimizeNormals:
        case kOptimizeNormalPlanes:
        case kOptimizeNormalKeep:
        case kOptimizeNormalGroup:
            if (!SetChannelGroupMode(v, on, kOptimizeNormals, kOptimizeNormalGroup, kChannelSpecNormal))
                return false;
            stale = kSeamGroupStale;
            break;
        case kOptimizeSymmetryZ:
        case kOptimizeSymmetryY:
        case kOptimizeSymmetryX:
        case kOptimizeSymmetryGroup:
            if ((m_mode & kOptimizeSymmetryGroup) == v)
                return false;
            m_mode = (m_mode & ~uint64_t(kOptimizeSymmetryGroup)) | (on ? v : 0);
            stale = kExtSymmetryReady;
            break;
        case kOptimizeCornerSoft:
        case kOptimizeCornerPlanes:
        case kOptimizeCornerKeep:
        case kOptimizeCornerGroup:
            m_mode &= ~uint64_t(kOptimizeCornerGroup);
            setOrClear(v);
            stale = kExtSelectionReady;
            break;
        default:
            return false;
    }
    // Setting what is already set must not throw away a finished working copy.
    if (m_mode == before)
        return false;
    // Stale state goes before the new preparation, and goes even under a lock; the lock delays
    // only InitOptimization, which UnlockInitialization then runs.
    InvalidateFor(stale);
    if (!IsInitializationLocked() && IsBound())
        InitOptimization(true);
    return true;
}

bool C3DExtObject::SetOptimizeMode(uint64_t mode, bool unused) {
    (void)unused;
    // Each group below may change the mode, and without the lock each change would prepare a bound
    // object again. With it there is one preparation, at the unlock.
    LockInitialization();
    bool changed = false;
    // For 0xC00020 the border step picks planes, the shape and flip steps set their bits, and
    // every other step switches its group off. kOptimizeTriangulateAll has no step, so the whole
    // word neither sets nor clears it.
    for (ModeWordStep const& step : kModeWordSteps) {
        uint64_t chosen = 0;
        for (uint64_t const choice : step.choices) {
            if (choice && (mode & choice)) {
                chosen = choice;
                break;
            }
        }
        // The compound assignment calls the setter for every group, even once changed is true; a
        // short-circuiting form would skip the remaining groups.
        if (chosen)
            changed |= SetOptimizeMode(static_cast<OPTIMIZE_MODE>(chosen), true);
        else if (step.offValue)
            changed |= SetOptimizeMode(static_cast<OPTIMIZE_MODE>(step.offValue), false);
    }
    UnlockInitialization();
    return changed;
}

// Unlike the main mode word, a change here invalidates nothing and starts no preparation.
bool C3DExtObject::SetOptimizeExtMode(uint64_t bits, bool unused) {
    (void)unused;
    uint64_t const before = m_extMode;
    m_extMode |= bits;
    return m_extMode != before;
}

// ---- tolerances --------------------------------------------------------------------

bool C3DExtObject::SetUVWTolerance(float tolerance) {
    // Clamping lets a NaN through, and as it equals nothing, every later call would look like a
    // change.
    if (std::isnan(tolerance))
        return false;
    tolerance = std::clamp(tolerance, 0.0f, 1.0f);
    if (tolerance == m_uvwTolerance)
        return false;
    // Stored before the mode is tested, so a tolerance given while the UVW mode is off is already
    // there when the mode is switched on. The call then returns false because nothing computed was
    // affected.
    m_uvwTolerance = tolerance;
    if (!(m_mode & kOptimizeUVW))
        return false;
    // Only the UVW marks and the working state go. The tolerance setters do not start a
    // preparation themselves, so several can be changed in a row at little cost.
    InvalidateFor(kExtUVWMarksReady);
    return true;
}

float C3DExtObject::GetUVWTolerance() const { return (m_mode & kOptimizeUVW) ? m_uvwTolerance : -1.0f; }

bool C3DExtObject::SetVCTolerance(int tolerance) {
    // Colour tolerances are whole steps from 0 to 255: 300 is stored as 255 and -5 as 0.
    tolerance = std::clamp(tolerance, 0, 255);
    if (tolerance == m_vcTolerance)
        return false;
    m_vcTolerance = tolerance;
    if (!(m_mode & kOptimizeVC))
        return false;
    InvalidateFor(kExtVCMarksReady);
    return true;
}

int C3DExtObject::GetVCTolerance() const { return (m_mode & kOptimizeVC) ? m_vcTolerance : -1; }

bool C3DExtObject::SetNormalThreshold(double angle) {
    if (std::isnan(angle))
        return false;
    // The angle is in radians and stops at a right angle, so 2.0 is stored as about 1.5708.
    angle = std::clamp(angle, 0.0, kRightAngle);
    if (angle == m_normalThreshold)
        return false;
    m_normalThreshold = angle;
    if (!(m_mode & kOptimizeNormals))
        return false;
    InvalidateFor(kExtNormalMarksReady);
    return true;
}

double C3DExtObject::GetNormalThreshold() const { return (m_mode & kOptimizeNormals) ? m_normalThreshold : -1.0; }

bool C3DExtObject::SetSymetryTolerance(float tolerance) {
    if (std::isnan(tolerance))
        return false;
    tolerance = std::clamp(tolerance, 0.0f, 1.0f);
    if (tolerance == m_symmetryTolerance)
        return false;
    m_symmetryTolerance = tolerance;
    // Any one of the three axis bits makes the tolerance matter; with none set the value is only
    // stored.
    if (!(m_mode & kOptimizeSymmetryGroup))
        return false;
    InvalidateFor(kExtSymmetryReady);
    return true;
}

bool C3DExtObject::SetConstraintRatio(float ratio) {
    // Neither clamped nor tied to a mode bit, so any new number other than NaN drops the working
    // state.
    if (std::isnan(ratio) || ratio == m_constraintRatio)
        return false;
    m_constraintRatio = ratio;
    InvalidateOptimization();
    return true;
}

void C3DExtObject::SetProgressiveThreshold(double threshold) {
    if (std::isnan(threshold))
        return;
    // A threshold of 0 (or less) would never let a progressive run advance.
    if (threshold <= 0.0)
        threshold = kSmallestProgressiveThreshold;
    // Values end up above 0 and at most 1: 0 becomes 0.0001, 0.5 stays and 3 becomes 1. A tiny
    // positive value is kept as given, since only 0 and below are replaced.
    m_progressiveThreshold = std::min(threshold, 1.0);
}

bool C3DExtObject::SelectMaterial(unsigned int materialID, bool select) {
    // The map lists the excluded materials, so selecting removes an entry and deselecting adds
    // one. Selecting when no map exists is no change and does not create one.
    bool const changed = select ? (m_excludedMaterials && m_excludedMaterials->Remove(materialID))
                                : GetExcludedMaterials()->Insert(materialID, 0);
    if (!changed)
        return false;
    InvalidateFor(kExtSelectionReady);
    return true;
}

bool C3DExtObject::SelectAllMaterials() {
    if (!m_excludedMaterials || m_excludedMaterials->GetCount() == 0)
        return false;
    m_excludedMaterials->Free();
    InvalidateOptimization();
    return true;
}

// The hash table is set up together with the map, so callers get one ready for use and not null.
// The object keeps ownership.
CHashMap<unsigned int, unsigned int, unsigned int>* C3DExtObject::GetExcludedMaterials() {
    if (!m_excludedMaterials) {
        m_excludedMaterials = std::make_unique<CHashMap<unsigned int, unsigned int, unsigned int> >();
        m_excludedMaterials->InitHashTable(23);
    }
    return m_excludedMaterials.get();
}

// ---- queries -----------------------------------------------------------------------

int C3DExtObject::GetInitialRemovablePointsNumber() const {
    // The stored count outlives the selection it was made from, so the ready bit decides: after a
    // change that clears it, the answer is 0 instead of an outdated number.
    return IsExtFlagSet(kExtSelectionReady) ? m_removablePoints : 0;
}

int C3DExtObject::GetInitialRemovableFacesNumber() const {
    return IsExtFlagSet(kExtSelectionReady) ? m_removableFaces : 0;
}

int C3DExtObject::GetRemovedPointsNumber() const { return IsExtFlagSet(kExtSelectionReady) ? m_removedPoints : 0; }

int C3DExtObject::GetRemovedFacesNumber() const { return IsExtFlagSet(kExtSelectionReady) ? m_removedFaces : 0; }

bool C3DExtObject::ContainUVWInfo() const {
    if (!m_initialChannels)
        return false;
    // Walks the UVW channels until the index runs out. Generated channels do not count, so an
    // object with only those answers false here, although SetChannelGroupMode, which goes by the
    // channel count, may still accept the UVW modes.
    for (int n = 0;; ++n) {
        CChannel const* const channel = m_initialChannels->GetChannelByIndex(n, kChannelUVW, false);
        if (!channel)
            return false;
        if (!(channel->GetFlags() & kChannelGenerated))
            return true;
    }
}

bool C3DExtObject::ContainVCInfo() const {
    // Read from the initial channels, so the answer does not depend on which set is displayed.
    return m_initialChannels && m_initialChannels->GetChannelsNumber(kChannelVC, false) > 0;
}

bool C3DExtObject::ContainNormalInfo() const {
    return m_initialChannels && m_initialChannels->GetSpecNormalChannel() != nullptr;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DExtObject, C3DObject, 1)

}  // namespace kelvane
