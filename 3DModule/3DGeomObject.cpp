// Geometry objects: list lifetime, settings, boxes, invalidation, copies,
// checksum and the geometry archive; the polygon-mesh object's Init.
#include "3DModule/3DGeomObject.h"

#include "3DModule/3DFaceList.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

// Held in double for the degree conversion in SetSmoothAngle, and rounded to float only when that
// method stores it as the upper limit.
constexpr double kPi = 3.14159265358979323846;
// Point-normal and specified-normal channels: what a smoothing change stales.
constexpr unsigned int kSmoothedNormalChannels = kChannelPointNormal | kChannelSpecNormal;
// Channels with either bit are left out of checksums and usable lookups.
constexpr unsigned int kUnusableChannelBits = kChannelUnusable | kChannelGenerated;

// A polygon mesh or patch fits a mesh or patch, a curve a curve, a group a
// group; other kinds copy into anything.
bool kindsFit(_OBJECT_KINDOF source, _OBJECT_KINDOF target) {
    // The test is made on the source kind, so it is not symmetric: a curve does not fit a polygon
    // mesh, while a source kind without a case here fits a curve. InternalCopy refuses the copy
    // when this returns false.
    switch (source) {
        case kObjectPolygon:
        case kObjectPatch: return target == kObjectPolygon || target == kObjectPatch;
        case kObjectCurve: return target == kObjectCurve;
        case kObjectGroup: return target == kObjectGroup;
        default: return true;
    }
}

// Reads a class record that must name a creatable class derived from base,
// and creates the object.
CXObject* createFromClassRecord(CXArchive& archive, CXRuntimeClass const* base) {
    // An unreadable class record and a class that yields no object both end as a null object and
    // meet in the one throw below, so LoadLists can use the result without a null test.
    CXRuntimeClass const* const runtimeClass = archive.ReadClass(base);
    CXObject* const object = runtimeClass ? runtimeClass->CreateObject() : nullptr;
    if (!object)
        XThrow<CXArchiveException>(kArchiveBadClass, "");
    // The new object belongs to the caller, which stores it in a member at once.
    return object;
}

}  // namespace

// A new object has a channel set but neither points nor faces, so channels can be added before any
// list exists, and methods that use the two lists have to allow for null.
C3DGeomObject::C3DGeomObject() : m_channels(CDependentChannels::Create()) {}

// The object takes ownership of what it is given, since the destructor deletes it. Null point and
// face lists stay null, whereas a null channel set is replaced by a new one.
C3DGeomObject::C3DGeomObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels)
    : m_faceList(faces), m_pointList(points), m_channels(channels ? channels : CDependentChannels::Create()) {}

C3DGeomObject::~C3DGeomObject() { ReleaseLists(); }

// The pointers are cleared after deletion because the object can live on: Serialize calls this
// before loading and again after a failed load, and the destructor would otherwise delete the same
// lists a second time.
void C3DGeomObject::ReleaseLists() {
    DeleteMe(m_pointList);
    DeleteMe(m_faceList);
    DeleteMe(m_channels);
    m_pointList = nullptr;
    m_faceList = nullptr;
    m_channels = nullptr;
}

// A missing list counts as zero faces, which is also the face count that
// IsLoadedGeometryConsistent then demands of the channels.
int C3DGeomObject::GetFaceNbr() const { return m_faceList ? m_faceList->GetSize() : 0; }

int C3DGeomObject::GetPointNbr() const { return m_pointList ? m_pointList->GetCount() : 0; }

// ---- setters ----------------------------------------------------------------------

void C3DGeomObject::SetFaceList(C3DFaceList* faces, bool releaseOld) {
    // Without this test, passing the present list with releaseOld would delete it and then store
    // the dangling pointer.
    if (faces == m_faceList)
        return;
    // With releaseOld false the old list is only detached, and deleting it is then up to the
    // caller.
    if (releaseOld)
        DeleteMe(m_faceList);
    m_faceList = faces;
    // This has to follow the assignment, because Invalidate sets the changed flag on whatever list
    // the member points to by then.
    Invalidate(kUpdateFaces, true);
}

void C3DGeomObject::SetPointList(C3DPointList* points, bool releaseOld) {
    if (points == m_pointList)
        return;
    if (releaseOld)
        DeleteMe(m_pointList);
    m_pointList = points;
    // Marks the new list as changed, drops both cached boxes and makes the channels stale, as they
    // were made for the old points.
    Invalidate(kUpdatePoints, true);
}

void C3DGeomObject::SetChannels(CDependentChannels* channels, bool releaseOld) {
    if (channels == m_channels)
        return;
    if (releaseOld)
        DeleteMe(m_channels);
    m_channels = channels;
    // Only the channel flag is raised: the cached boxes depend on points and faces and stay
    // usable.
    Invalidate(kUpdateChannels, true);
}

void C3DGeomObject::SetGlobalUVWChannel(unsigned int id) {
    m_globalUVWChannel = id;
    // There is no comparison with the old ID, so setting the same one again still invalidates.
    Invalidate(kUpdateChannels, true);
}

void C3DGeomObject::SetGlobalVCChannel(unsigned int id, float value) {
    m_globalVCChannel = id;
    m_vcValue = value;
    Invalidate(kUpdateChannels, true);
}

void C3DGeomObject::SetFaceMode(_faceModeEnum mode) {
    m_faceMode = mode;
    Invalidate(kUpdateChannels, true);
}

void C3DGeomObject::SetSmoothAngle(float radians) {
    float angle = radians;
    // The scene marker is stored untouched, bypassing the clamp, because GetSmoothAngle recognises
    // it by exact comparison.
    if (radians != kSceneSmoothAngle) {
        // The limits are tested in degrees, but the stored value stays in radians. For example,
        // 4.0 is about 229 degrees and is stored as pi, -0.1 becomes 0, and 1.0 (about 57 degrees)
        // is kept as given.
        double const degrees = double(radians) * 180.0 / kPi;
        if (degrees < 0.0)
            angle = 0.0f;
        else if (degrees > 180.0)
            angle = float(kPi);
    }
    // Compared after clamping, so passing 4.0 to an object already at pi leaves its normals alone.
    if (angle == m_smoothAngle)
        return;
    m_smoothAngle = angle;
    // Only the normals that depend on smoothing go stale. Points, faces, boxes and the other
    // channels are untouched.
    InvalidateChannels(kSmoothedNormalChannels);
}

float C3DGeomObject::GetSmoothAngle(bool* fromScene) const {
    // The marker is resolved at each call and never overwritten by the scene's angle, so the
    // object keeps following its scene. The fromScene output is optional.
    bool const scene = m_smoothAngle == kSceneSmoothAngle;
    if (fromScene)
        *fromScene = scene;
    return scene ? C3DScene::SmoothAngleOf(m_scene) : m_smoothAngle;
}

void C3DGeomObject::SetSmoothMode(_NormalSmoothMode mode) {
    if (mode == m_smoothMode)
        return;
    m_smoothMode = mode;
    // Uses the same channel mask as a change of angle, since both settings shape the same normals.
    InvalidateChannels(kSmoothedNormalChannels);
}

_NormalSmoothMode C3DGeomObject::GetSmoothMode(bool* fromScene) const {
    // Works like GetSmoothAngle: the stored mode may be the scene marker, and callers get the mode
    // it stands for.
    bool const scene = m_smoothMode == kNormalSmoothScene;
    if (fromScene)
        *fromScene = scene;
    return scene ? C3DScene::SmoothModeOf(m_scene) : m_smoothMode;
}

// ---- materials --------------------------------------------------------------------

unsigned int C3DGeomObject::GetMaterialsHashMap(CMaterialCountMap& output, bool withBack, bool clear) {
    // This return comes before the face list could act on clear, so without faces the output keeps
    // whatever entries it had.
    if (!m_faceList)
        return 0;
    CGeomInfo context(this);
    return m_faceList->GetMaterialsHashMap(&context, output, withBack, clear);
}

bool C3DGeomObject::HasDifferentFrontAndBackUVChannel(CGeomInfo const* context, MapType type) const {
    return m_faceList && m_faceList->HasDifferentFrontAndBackUVChannel(context, type);
}

CFBMaterialHashMap* C3DGeomObject::GetFBMaterialsHashMap() {
    if (!m_faceList)
        return nullptr;
    CGeomInfo context(this);
    // The map is the face list's own cache, not a copy, so the caller must not delete it or keep
    // it beyond the list's next rebuild. The context lives only for this call.
    return m_faceList->GetFBMaterialsHashMap(&context);
}

bool C3DGeomObject::ReplaceMaterial(unsigned int oldID, unsigned int newID) {
    // When the face list reports no change, nothing is invalidated and the cached state stays as
    // it is.
    if (!m_faceList || !m_faceList->ReplaceMaterial(oldID, newID))
        return false;
    Invalidate(kUpdateMaterials, true);
    return true;
}

bool C3DGeomObject::ReplaceMaterials(CMaterialCountMap const& map) {
    if (map.GetCount() == 0)
        return false;
    CMaterialCountMap used;
    // The materials are gathered into a local map first, because the replacements below alter the
    // face list while the loop runs. Back materials are included, so one used only on back sides
    // is found too.
    GetMaterialsHashMap(used, true, true);
    bool changed = false;
    // GetNext moves the position forward, which is why the loop header has no step. An empty map
    // gives kHashNoPosition at once.
    for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int id = 0;
        unsigned int faces = 0;
        used.GetNext(pos, id, faces);
        unsigned int newID = 0;
        if (map.Find(id, newID) && ReplaceMaterial(id, newID))
            changed = true;
    }
    // Each successful ReplaceMaterial has already raised the material flag. The channel flag is
    // added once, after the loop.
    if (changed)
        Invalidate(kUpdateChannels, true);
    return changed;
}

// ---- channels ---------------------------------------------------------------------

void C3DGeomObject::ChangeChannelID(C3DScene* scene, CChannelInfoMap const& map) {
    CChannelInfo mapped;
    // The lookup key is the ID together with the channel type, so UVW channel 2 and vertex-colour
    // channel 2 can be mapped to different IDs.
    if (map.Find(CChannelInfo(m_globalUVWChannel, kChannelUVW), mapped)) {
        m_globalUVWChannel = mapped.m_channelID;
        Invalidate(kUpdateChannels, true);
    }
    if (map.Find(CChannelInfo(m_globalVCChannel, kChannelVC), mapped)) {
        m_globalVCChannel = mapped.m_channelID;
        // A remapped channel starts again at full value. The old value is not carried over.
        m_vcValue = 1.0f;
        Invalidate(kUpdateChannels, true);
    }
    // Runs even when neither global channel was in the map, since the materials hold channel IDs
    // of their own.
    ChangeMaterialsChannelID(scene, map);
}

void C3DGeomObject::ChangeMaterialsChannelID(C3DScene* scene, CChannelInfoMap const& map) {
    if (!scene || map.GetCount() == 0)
        return;
    CMaterialCountMap used;
    GetMaterialsHashMap(used, true, true);
    for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int id = 0;
        unsigned int faces = 0;
        used.GetNext(pos, id, faces);
        // The material is looked up in the scene, so the change reaches other objects using the
        // same ID. IDs with no material in the scene are passed over.
        if (C3DMaterial* const material = scene->GetMaterialByID(id))
            material->ChangeChannelID(map);
    }
}

CChannel* C3DGeomObject::GetChannelByID(unsigned int id, unsigned int type) const {
    return m_channels ? m_channels->GetChannelByID(id, type) : nullptr;
}

CChannel* C3DGeomObject::GetChannelByIndex(int index, unsigned int type, bool usableOnly) const {
    return m_channels ? m_channels->GetChannelByIndex(index, type, usableOnly) : nullptr;
}

int C3DGeomObject::AddChannel(CChannel* channel) {
    // On this -1 the channel has not been taken, and the caller still owns it.
    if (!channel || !m_channels)
        return -1;
    return m_channels->AddChannel(channel);
}

CFaceNormalChannel* C3DGeomObject::GetFaceNormalChannel() {
    // The kind is tested as bits, so one mask rules out both curves and groups, which get no
    // normals here.
    if ((m_kind & (kObjectCurve | kObjectGroup)) || !m_channels)
        return nullptr;
    CFaceNormalChannel* const channel = m_channels->GetFaceNormalChannel();
    if (channel) {
        CGeomInfo context(this);
        // The channel is asked to initialise on every access, so callers should fetch normals
        // through this method rather than from the channel set.
        channel->InitNormals(&context);
    }
    return channel;
}

CPointNormalChannel* C3DGeomObject::GetPointNormalChannel() {
    if ((m_kind & (kObjectCurve | kObjectGroup)) || !m_channels)
        return nullptr;
    CPointNormalChannel* const channel = m_channels->GetPointNormalChannel();
    if (channel) {
        CGeomInfo context(this);
        // GetSmoothAngle turns the scene marker into the scene's angle first, so the channel works
        // with the resolved value.
        channel->InitNormals(&context, GetSmoothAngle());
    }
    return channel;
}

// ---- boxes ------------------------------------------------------------------------

// The face box and the point box of every point (mask 0) are cached
// without a transform. A box of masked points, or through the node's
// transform, is computed every time.
bool C3DGeomObject::GetBoundingBox(C3DTBBox<float>& box, unsigned int source, unsigned int pointMask, bool invert,
                                   C3DSceneNode const* node) {
    // Done before any early return, so a false result from the checks below leaves a reset box and
    // not the caller's old values.
    box.Reset();
    if (IsFlagSet(kObjectEmpty) || !(source & (kBoxFromFaces | kBoxFromPoints)))
        return false;
    // Faces take precedence when both source bits are set.
    bool const fromFaces = (source & kBoxFromFaces) != 0;
    C4x4TMatrix<float> nodeMatrix;
    C4x4TMatrix<float> const* matrix = nullptr;
    C3DTBBox<float>* cache = nullptr;
    if (source & kBoxWithNodeTM) {
        // Asking for the node's transform without giving a node is a failure, not a request for
        // the untransformed box.
        if (!node)
            return false;
        node->GetNodeTM(0, nodeMatrix, true);
        matrix = &nodeMatrix;
    } else if (pointMask == 0) {
        // Only full boxes are cached: a box of the masked points must neither
        // answer a full-box request nor be answered by one.
        cache = fromFaces ? &m_faceBox : &m_pointBox;
        if (cache->IsValid()) {
            box = *cache;
            return !box.IsPoint();
        }
    }
    if (fromFaces) {
        if (m_faceList) {
            CGeomInfo context(this);
            m_faceList->GetBoundingBox(&context, box, pointMask, invert, matrix);
        } else {
            // Without faces the point box serves, cached and untransformed.
            GetBoundingBox(box, kBoxFromPoints, pointMask, invert, node);
        }
    } else if (m_pointList) {
        m_pointList->GetBoundingBox(box, pointMask, invert, matrix);
    }
    // Without faces the nested call has filled the point cache and this fills the face cache with
    // the same box. Invalidate resets the two together, so neither outlives the other.
    if (cache)
        *cache = box;
    // A box that is just a point counts as a failure, although the box itself is still handed
    // back.
    return !box.IsPoint();
}

bool C3DGeomObject::GetBoundingBox(C3DTPoint<float>& minimum, C3DTPoint<float>& maximum, unsigned int source,
                                   unsigned int pointMask, bool invert, C3DSceneNode const* node) {
    C3DTBBox<float> box;
    bool const result = GetBoundingBox(box, source, pointMask, invert, node);
    // Both corners are written even when the result is false, so the result has to be tested
    // before they are used.
    minimum = box.minimum;
    maximum = box.maximum;
    return result;
}

bool C3DGeomObject::GetCG(C3DTPoint<float>& centre) const {
    if (!m_pointList)
        return false;
    C3DTBBox<float> box;
    m_pointList->GetBoundingBox(box, 0, false);
    // This is the middle of the box of all points, not their average: x values 0, 0, 0 and 10 give
    // 5, not 2.5.
    centre = box.GetCenter();
    return true;
}

// ---- update -----------------------------------------------------------------------

// The UVW regeneration request (kUpdateUVW) rebuilds the generated UVW
// channels of a final object.
bool C3DGeomObject::Update(C3DScene* scene, unsigned int flags) {
    bool generated = false;
    if ((flags & kUpdateUVW) && IsFinalObject())
        generated = GenerateUVW(scene, 0);
    // The base result goes into a variable first, so the base update runs even when UVW channels
    // were generated and the OR below would stop early.
    bool const base = C3DBaseObject::Update(scene, flags);
    return generated || base;
}

void C3DGeomObject::Invalidate(unsigned int flags, bool mark) {
    // A material change marks the point list as well, not just a change of the points themselves.
    if ((flags & (kUpdatePoints | kUpdateMaterials)) && m_pointList)
        m_pointList->SetFlag(kPointListChanged, true);
    if ((flags & kUpdateFaces) && m_faceList)
        m_faceList->SetFlag(kFaceListFacesChanged, true);
    // Both boxes go on either change, because a face box depends on the points and may also have
    // been taken from them.
    if (flags & (kUpdatePoints | kUpdateFaces)) {
        m_pointBox.Reset();
        m_faceBox.Reset();
    }
    // Channels are derived from the geometry, so a change to it stales them all and asks for new
    // UVWs. InvalidateChannels calls back into this method, but with kUpdateChannels alone, which
    // none of these tests names, so the recursion ends there.
    if ((flags & (kUpdatePoints | kUpdateFaces | kUpdateCopiedInto)) && m_channels) {
        SetUpdateFlags(kUpdateUVW, true);
        InvalidateChannels(kChannelAllTypes);
    }
    C3DBaseObject::Invalidate(flags, mark);
}

bool C3DGeomObject::InvalidateChannels(unsigned int typeMask) {
    // When the channel set reports nothing to invalidate, the object is not marked, which spares
    // its users a needless update.
    if (!m_channels || !m_channels->InvalidateChannels(typeMask))
        return false;
    Invalidate(kUpdateChannels, true);
    return true;
}

// ---- copies -----------------------------------------------------------------------

void C3DGeomObject::InheritFlags(C3DBaseObject const& source, int copyFlags) {
    // A source of another kind has none of these settings, so only the base flags are taken from
    // it.
    if (C3DGeomObject const* const geom = dynamic_cast<C3DGeomObject const*>(&source)) {
        m_updateState = geom->m_updateState;
        // The cached boxes are copied without a check, so they hold only if this object's lists
        // match the source's. Inherit therefore brings over the lists first.
        m_pointBox = geom->m_pointBox;
        m_faceBox = geom->m_faceBox;
        m_smoothAngle = geom->m_smoothAngle;
        m_smoothMode = geom->m_smoothMode;
        m_faceMode = geom->m_faceMode;
        m_globalUVWChannel = geom->m_globalUVWChannel;
        m_globalVCChannel = geom->m_globalVCChannel;
        m_vcValue = geom->m_vcValue;
    }
    C3DBaseObject::InheritFlags(source, copyFlags);
}

void C3DGeomObject::Inherit(C3DGeomObject const& source, unsigned int channelMask, unsigned int channelCopyFlags) {
    // Each part is inherited only when both objects have it. Unlike InternalCopy, nothing is
    // created for a missing one.
    if (m_pointList && source.m_pointList)
        m_pointList->Inherit(*source.m_pointList);
    if (m_faceList && source.m_faceList)
        m_faceList->Inherit(*source.m_faceList);
    if (m_channels && source.m_channels)
        m_channels->CopyChannels(*source.m_channels, channelMask, channelCopyFlags, nullptr);
    // Comes last, and no Invalidate follows: the source's update state and boxes are taken over as
    // they stand.
    InheritFlags(source, 0);
}

bool C3DGeomObject::InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const {
    // Declared at function level because the base call at the end may still use it.
    C3DObjectCreator defaultCreator;
    if (!creator)
        creator = &defaultCreator;
    // An instance copy leaves the geometry alone and is handled by the base class entirely.
    if (copyFlags & kCopyInstance)
        return C3DBaseObject::InternalCopy(target, copyFlags, creator);
    bool ok = true;
    // A target passed in is reused, and the creator is asked only when there is none.
    if (!target)
        target = creator->GetNewObjectFrom(this, ok);
    if (ok && target) {
        if (!kindsFit(m_kind, target->GetKindOf()))
            return false;
        if (target->IsGeomObject()) {
            C3DGeomObject* const geom = static_cast<C3DGeomObject*>(target);
            // A target without lists gets its own before the copy, rather
            // than the copy writing through a null list.
            if (m_pointList) {
                if (!geom->m_pointList)
                    geom->m_pointList = C3DPointList::Create(nullptr);
                *geom->m_pointList = *m_pointList;
            }
            if (m_faceList) {
                if (!geom->m_faceList)
                    geom->m_faceList = C3DFaceList::Create(nullptr);
                *geom->m_faceList = *m_faceList;
            }
            if (!geom->m_channels)
                geom->m_channels = CDependentChannels::Create();
            // Generated channels are left out here. The invalidation below requests UVWs again,
            // and Update rebuilds them for a final object.
            geom->m_channels->CopyChannels(*m_channels, kChannelAllTypes,
                                           kChannelCopyKeepID | kChannelCopySkipGenerated, nullptr);
            geom->Invalidate(kUpdateCopiedInto, true);
        }
    }
    return C3DBaseObject::InternalCopy(target, copyFlags, creator);
}

// ---- checksum ---------------------------------------------------------------------

unsigned int C3DGeomObject::GetChecksum(unsigned int flags) const {
    unsigned int sum = 0;
    if (m_pointList)
        sum += m_pointList->GetChecksum(flags);
    if (m_faceList)
        sum += m_faceList->GetChecksum(flags);
    if ((flags & kChecksumWithChannels) && m_channels) {
        for (int i = 0; i < m_channels->GetSize(); ++i) {
            // Channels that cannot be used or were generated are skipped, so rebuilding generated
            // UVWs does not alter the checksum. The parts are added with unsigned wraparound, so
            // the order of the channels has no effect.
            CChannel const* const channel = (*m_channels)[i];
            if (!channel || channel->IsOneFlagSet(kUnusableChannelBits))
                continue;
            if (channel->GetFaceList())
                sum += channel->GetFaceList()->GetChecksum(flags);
            if (channel->GetPointList())
                sum += channel->GetPointList()->GetChecksum(flags);
        }
    }
    return sum;
}

// ---- archive ----------------------------------------------------------------------

void C3DGeomObject::Serialize(CXArchive& archive) {
    C3DBaseObject::Serialize(archive);
    if (archive.IsStoring()) {
        // The class names are fixed whatever the held lists' classes are.
        archive << uint32_t(m_faceList ? 1 : 0);
        if (m_faceList) {
            archive.WriteClass(C3DFaceList::GetThisRuntimeClassDescriptor());
            // The qualified call writes the plain face list layout even if the held list is of a
            // derived class, matching the class name just written.
            m_faceList->CFaceList::Serialize(archive);
        }
        archive << uint32_t(m_pointList ? 1 : 0);
        if (m_pointList) {
            archive.WriteClass(C3DPointList::GetThisRuntimeClassDescriptor());
            // Records of a wider kind (a reduction object's points carry
            // their quadric) go out as the plain points the class names:
            // a reader refuses any other record type under it.
            if (m_pointList->GetMethods()->GetRuntimeClassDescriptor() !=
                C3DPointMethods::GetThisRuntimeClassDescriptor()) {
                C3DPointList plain;
                plain = *m_pointList;
                plain.CPointList::Serialize(archive);
            } else {
                m_pointList->CPointList::Serialize(archive);
            }
        }
        if (m_channels) {
            m_channels->Serialize(archive);
        } else {
            // LoadLists reads a channel set unconditionally, so an empty one is written to keep
            // the fields after it in step.
            CDependentChannels none;
            none.Serialize(archive);
        }
        // The order and the 32-bit width of the two enumerations must match the reads in
        // LoadLists.
        archive << m_smoothAngle << uint32_t(m_faceMode) << uint32_t(m_smoothMode) << m_globalUVWChannel
                << m_globalVCChannel << m_vcValue;
        return;
    }

    ReleaseLists();
    // LoadLists reads into this set without testing for null, so it must exist before the call.
    m_channels = CDependentChannels::Create();
    try {
        LoadLists(archive);
    } catch (...) {
        // A refused archive leaves an empty object: lists read before the
        // failure may index values that never arrived.
        ReleaseLists();
        m_channels = CDependentChannels::Create();
        // The caller still learns of the failure. The object is only brought into a usable empty
        // state first.
        throw;
    }
}

void C3DGeomObject::LoadLists(CXArchive& archive) {
    uint32_t present = 0;
    archive >> present;
    if (present) {
        // Held before reading so that a failed read leaves nothing to leak.
        m_faceList = static_cast<C3DFaceList*>(
            createFromClassRecord(archive, C3DFaceList::GetThisRuntimeClassDescriptor()));
        m_faceList->Serialize(archive);
    }
    archive >> present;
    if (present) {
        m_pointList = static_cast<C3DPointList*>(
            createFromClassRecord(archive, C3DPointList::GetThisRuntimeClassDescriptor()));
        m_pointList->Serialize(archive);
    }
    m_channels->Serialize(archive);
    uint32_t faceMode = 0;
    uint32_t smoothMode = 0;
    // Stored as read: no clamp of the smoothing angle.
    archive >> m_smoothAngle >> faceMode >> smoothMode >> m_globalUVWChannel >> m_globalVCChannel >> m_vcValue;
    m_faceMode = _faceModeEnum(faceMode);
    m_smoothMode = _NormalSmoothMode(smoothMode);
    // Checked once everything has been read, as the test compares faces, points and channels with
    // each other. The throw lands in Serialize, which then empties the object.
    if (!IsLoadedGeometryConsistent())
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
}

bool C3DGeomObject::IsLoadedGeometryConsistent() const {
    int const faceCount = GetFaceNbr();
    // Without a point list the count is 0, so no corner index can be below it.
    if (m_faceList && !m_faceList->IndexesBelowAsLoaded(GetPointNbr(), false))
        return false;
    for (int i = 0; i < m_channels->GetSize(); ++i) {
        CChannel const* const channel = (*m_channels)[i];
        CFaceList const* const faces = channel ? channel->GetFaceList() : nullptr;
        if (!faces)
            continue;
        // A channel's faces index its own values, not the object's points: a mesh of 8 points may
        // have a UVW channel with 36 values.
        int const values = channel->GetPointList() ? channel->GetPointList()->GetCount() : 0;
        // Channel faces run parallel to the geometry's, one for one. With 12 faces in the mesh, a
        // channel holding 10 is refused.
        if (faces->GetSize() != faceCount || !faces->IndexesBelowAsLoaded(values, false))
            return false;
    }
    return true;
}

// ---- polygon mesh -----------------------------------------------------------------

C3DObject::C3DObject() { m_kind = kObjectPolygon; }

C3DObject::C3DObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels)
    : C3DGeomObject(points, faces, channels) {
    // The base constructor does not set the kind, on which kindsFit and the normal getters depend.
    m_kind = kObjectPolygon;
}

bool C3DObject::Init(int points, int faces, int cornersPerFace, unsigned int withUVW, int uvwPoints,
                     unsigned int uvwChannelID) {
    // Every part is held until the object takes it, and the object takes
    // nothing until all are made: a refused block leaves it as it was.
    PartHolder<C3DFaceList> faceList(new C3DFaceList);
    PartHolder<C3DPointList> pointList(new C3DPointList);
    faceList->SetSize(faces, cornersPerFace, kSetSizeDefault, -1);
    pointList->SetSize(points, false, -1);
    // Both a request and a non-zero count are needed. Otherwise the object's channels are left as
    // they are.
    if (withUVW && uvwPoints != 0) {
        // The channel's faces parallel the geometry's, corner room alike.
        PartHolder<CUVWChannel> channel(new CUVWChannel(uvwChannelID));
        channel->GetUVWFaceList()->SetSize(faces, cornersPerFace, kSetSizeDefault, -1);
        channel->GetUVWPointList()->SetSize(uvwPoints, false, -1);
        m_channels->AddChannel(channel.get());
        // The holder lets go only after the channel set has taken the channel, so an exception
        // from AddChannel still frees it.
        channel.release();
    }
    // The old lists are deleted only now, when nothing is left to allocate. The releases below
    // then pass ownership to the object.
    DeleteMe(m_faceList);
    DeleteMe(m_pointList);
    m_faceList = faceList.release();
    m_pointList = pointList.release();
    // Comes after the new lists are in place, so they receive the changed flags, both boxes are
    // dropped and the existing channels go stale.
    Invalidate(kUpdatePoints | kUpdateFaces | kUpdateCopiedInto, true);
    return true;
}


KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DGeomObject, C3DBaseObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DObject, C3DGeomObject, 1)

}  // namespace kelvane
