// Scene nodes: identity and flags, object holding and sharing, copies, the
// keyed matrices with their cache, and the geometry queries over a subtree.
#include "3DModule/3DSceneNode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"

namespace kelvane {

namespace {

// A node lets go of its object: the object hears of it once the node no
// longer holds it, so that it can tell which of its nodes is leaving.
void letGoOf(C3DBaseObject*& held) {
    C3DBaseObject* const object = held;
    held = nullptr;
    object->DeleteFromNode();
}

// newNodeID: nodes are made on parallel loops too, each with its own ID.
std::atomic<uint32_t> newNodeID{1};

// Moves on whenever a node that has children changes its keys or its place:
// a global matrix cached in an earlier generation may hold an ancestor's
// old matrix.
std::atomic<uint64_t> placementGeneration{1};

// Changes of any node's own matrix or place so far: with the trees' unlink
// count, the stamp of the answers kept along a node's parents.
std::atomic<uint64_t> matrixChanges{0};

uint64_t UpwardStamp() {
    return matrixChanges.load(std::memory_order_relaxed) + CTree::GetUnlinkCount();
}

// The keys of the node's own matrix, multiplied in this order.
constexpr uint64_t kLocalMatrixKeys[] = {kKeyMatrix, kKeyTranslate, kKeyRotate, kKeyScale};

// A pivot closer than this to the origin is no pivot.
constexpr double kPivotEpsilon = 1e-15;

// The next node after the given one in a preorder walk of top's subtree
// (top itself excluded); null at the end.
C3DSceneNode const* NextInSubtree(C3DSceneNode const* top, CTreeNode const* node) {
    if (CTreeNode const* child = CTree::GetConstChild(node))
        return static_cast<C3DSceneNode const*>(child);
    for (; node && node != top; node = CTree::GetConstParent(node))
        if (CTreeNode const* right = CTree::GetConstRight(node))
            return static_cast<C3DSceneNode const*>(right);
    return nullptr;
}

// Whether the identity times the matrix gives it back bit for bit: each
// entry is then the entry plus signed zeros, which changes nothing unless an
// entry is infinite or NaN (0 x inf is NaN) or a negative zero (which a +0
// term turns into +0).
bool isKeptByIdentity(C4x4TMatrix<float> const& matrix) {
    for (auto const& row : matrix.m)
        for (float const value : row)
            if (!std::isfinite(value) || (value == 0.0f && std::signbit(value)))
                return false;
    return true;
}

}  // namespace

C3DSceneNode::C3DSceneNode(C3DBaseObject* object)
    : m_object(object), m_nodeID(newNodeID.fetch_add(1, std::memory_order_relaxed)) {
    if (m_object)
        m_object->SetScene(nullptr);
}

C3DSceneNode::~C3DSceneNode() {
    if (m_scene && m_object)
        SceneObjectsChanged();
    if (m_object)
        letGoOf(m_object);
}

C3DSceneNode* C3DSceneNode::Create() { return new C3DSceneNode; }

unsigned int C3DSceneNode::GetNextNodeID() { return newNodeID.load(std::memory_order_relaxed); }

void C3DSceneNode::InitNode() {
    if (m_scene && m_object)
        SceneObjectsChanged();
    m_nodeID = newNodeID.fetch_add(1, std::memory_order_relaxed);
    m_flags = 0;
    m_updateFlags = 0;
    m_cacheBits = 0;
    m_object = nullptr;
    m_scene = nullptr;
}

bool C3DSceneNode::Delete() {
    delete this;
    return true;
}

C3DSceneNode& C3DSceneNode::operator=(C3DSceneNode const& other) {
    (void)other;
    return *this;
}

// ---- identity and state ---------------------------------------------------------------

void C3DSceneNode::SetFlags(unsigned int bits, bool set) {
    unsigned int const flags = set ? (m_flags | bits) : (m_flags & ~bits);
    // Hidden nodes are left out of the matrices' users: their caches go.
    if ((flags ^ m_flags) & kNodeHidden)
        DropMatrixCaches();
    m_flags = flags;
}

void C3DSceneNode::Invalidate(unsigned int flags, bool set) {
    (void)flags;
    if (set)
        DropMatrixCaches();
}

void C3DSceneNode::OnParentingChanged() { DropMatrixCaches(); }

void C3DSceneNode::OnKeyframesChanged(uint64_t keyID) const {
    (void)keyID;
    DropMatrixCaches();
}

void C3DSceneNode::DropMatrixCaches() const {
    m_cacheBits = 0;
    // A descendant's cached global matrix holds this node's matrix. Rather
    // than walking the subtree, the process-wide generation moves on and
    // every global matrix cached before it is recomputed when next asked
    // for. A leaf's change touches no other node's matrix, nor any answer
    // kept along another node's parents: its own caches are all it empties.
    if (CTree::GetConstChild(this)) {
        matrixChanges.fetch_add(1, std::memory_order_relaxed);
        placementGeneration.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- object ---------------------------------------------------------------------------

void C3DSceneNode::SetObject(C3DBaseObject* object, bool release) {
    // Setting the held object again must not release the reference it keeps.
    if (release && m_object && m_object != object)
        letGoOf(m_object);
    if (m_scene && m_object != object)
        SceneObjectsChanged();
    m_object = object;
    if (m_object)
        m_object->SetScene(m_scene);
}

void C3DSceneNode::SetScene(C3DScene* scene) {
    if (m_object && m_scene != scene)
        SceneObjectsChanged();
    m_scene = scene;
    if (m_object)
        m_object->SetScene(scene);
}

bool C3DSceneNode::IsGeomObject() const { return m_object && m_object->IsGeomObject(); }

C3DGeomObject* C3DSceneNode::GetGeomObject(int) const { return ObjectCast<C3DGeomObject>(m_object); }

C3DBaseObject* C3DSceneNode::GetFinalObject(int) const { return m_object ? m_object->GetFinalObject(false) : nullptr; }

unsigned int C3DSceneNode::GetObjectID() const { return m_object ? m_object->GetObjectID() : kNoObjectID; }

bool C3DSceneNode::IsObjectIntanciated(bool deep) const {
    if (m_object && m_object->IsInstanciated())
        return true;
    if (!deep)
        return false;
    for (C3DSceneNode const* node = NextInSubtree(this, this); node; node = NextInSubtree(this, node))
        if (node->m_object && node->m_object->IsInstanciated())
            return true;
    return false;
}

bool C3DSceneNode::DeleteObjectInstanciation() {
    if (!m_object || !m_object->IsInstanciated())
        return false;
    C3DBaseObject* const own = m_object->Copy(0, nullptr);
    if (!own)
        return false;
    letGoOf(m_object);
    m_object = own;
    return true;
}

// ---- copies ---------------------------------------------------------------------------

void C3DSceneNode::Inherit(C3DSceneNode const& source, int copyFlags) {
    if (&source == this)
        return;
    SetFlags(~0u, false);
    SetFlags(source.m_flags, true);
    m_name = source.m_name;
    m_customData = source.m_customData;
    C3DKeyframable::operator=(source);
    if (copyFlags & kCopyIdentity)
        m_nodeID = source.m_nodeID;
}

C3DSceneNode* C3DSceneNode::Copy(int copyFlags, C3DObjectCreator* creator) const {
    C3DSceneNode* const copy = new C3DSceneNode;
    try {
        if (m_object && !(copyFlags & kCopyNoObject)) {
            C3DBaseObject* const object = m_object->Copy(copyFlags, creator);
            if (!object) {
                copy->Delete();
                return nullptr;
            }
            // Held as it comes: a shared object keeps the scene it belongs to.
            copy->m_object = object;
        }
        copy->Inherit(*this, 0);
    } catch (...) {
        copy->Delete();
        throw;
    }
    return copy;
}

C3DSceneNode* C3DSceneNode::CopyBranch(C3DSceneNode* newParent, int copyFlags, C3DObjectCreator* creator) const {
    // Pre-order over a list of pending nodes, each with the copy it goes
    // under, rather than a call per level: a deep chain must not exhaust the
    // stack. A node's children are taken when the node is reached, before
    // its copy is linked: a copy placed under the node itself must not be
    // copied again.
    struct Pending {
        C3DSceneNode const* node;
        C3DSceneNode* parent;
    };
    std::vector<Pending> pending{{this, newParent}};
    std::vector<C3DSceneNode const*> children;
    C3DSceneNode* top = nullptr;
    try {
        while (!pending.empty()) {
            Pending const at = pending.back();
            pending.pop_back();
            children.clear();
            for (CTreeNode const* child = CTree::GetConstChild(at.node); child; child = CTree::GetConstRight(child))
                children.push_back(static_cast<C3DSceneNode const*>(child));
            C3DSceneNode* const copy = at.node->Copy(copyFlags, creator);
            if (!copy) {
                if (at.node == this)
                    return nullptr;
                continue;
            }
            if (at.node == this)
                top = copy;
            if (at.parent) {
                if (at.node->m_scene) {
                    at.node->m_scene->AddNode(at.parent, copy, false);
                } else {
                    // Outside any scene the copy is still linked under its parent.
                    CTree links;
                    links.AddChild(at.parent, copy, false);
                }
            }
            // The first child is taken next.
            for (auto child = children.rbegin(); child != children.rend(); ++child)
                pending.push_back({*child, copy});
        }
    } catch (...) {
        // Refused part-way: without a new parent the branch copied so far
        // is held by no one. Under a parent it stays there, linked.
        if (top && !newParent)
            CTree().DeleteNode(top);
        throw;
    }
    return top;
}

// ---- matrices -------------------------------------------------------------------------

bool C3DSceneNode::IsSceneRoot() const { return m_scene && m_scene->GetRoot() == this; }

void C3DSceneNode::ResetCacheForTime(int time) const {
    if (time != m_cacheTime)
        m_cacheBits = 0;
}

void C3DSceneNode::GetObjectLocalTM(int time, C4x4TMatrix<float>& matrix) const {
    ResetCacheForTime(time);
    if (m_cacheBits & kCachedLocal) {
        matrix = m_localTM;
        return;
    }
    matrix.SetIdentity();
    for (uint64_t keyID : kLocalMatrixKeys)
        if (C3DKeyframe const* key = Evaluate(time, keyID))
            matrix *= static_cast<C3DMatrixKey const*>(key)->ToMatrix();
    C4x4TMatrix<float> identity;
    identity.SetIdentity();
    m_cacheBits |= std::memcmp(matrix.m, identity.m, sizeof matrix.m) == 0 ? kCachedLocal | kCachedLocalIdentity
                                                                            : kCachedLocal;
    m_cacheTime = time;
    m_localTM = matrix;
}

bool C3DSceneNode::IsObjectLocalTMIdentity(int time) const {
    ResetCacheForTime(time);
    if (!(m_cacheBits & kCachedLocal)) {
        C4x4TMatrix<float> matrix;
        GetObjectLocalTM(time, matrix);
    }
    return (m_cacheBits & kCachedLocalIdentity) != 0;
}

C3DSceneNode const* C3DSceneNode::FirstMovedUpward(int time) const {
    uint64_t const stamp = UpwardStamp();
    // Up to the first node whose own matrix is not the identity or whose
    // answer is kept for this time and stamp.
    C3DSceneNode const* moved = nullptr;
    C3DSceneNode const* last = nullptr;
    for (CTreeNode const* at = this; at; at = CTree::GetConstParent(at)) {
        auto const* const node = static_cast<C3DSceneNode const*>(at);
        if (!node->IsObjectLocalTMIdentity(time)) {
            moved = node;
            last = node;
            break;
        }
        if ((node->m_cacheBits & kCachedUpward) && node->m_upwardStamp == stamp) {
            moved = node->m_upwardMoved;
            last = node;
            break;
        }
    }
    // Every node passed has the same answer; each holds this time's local
    // matrix, so its cache is this time's.
    for (CTreeNode const* at = this; at; at = CTree::GetConstParent(at)) {
        auto const* const node = static_cast<C3DSceneNode const*>(at);
        node->m_cacheBits |= kCachedUpward;
        node->m_upwardMoved = moved;
        node->m_upwardStamp = stamp;
        if (node == last)
            break;
    }
    return moved;
}

void C3DSceneNode::GetNodeTM(int time, C4x4TMatrix<float>& matrix, bool throughRoot) const {
    ResetCacheForTime(time);
    uint64_t const generation = placementGeneration.load(std::memory_order_relaxed);
    // The cache holds the through-root matrix alone: answering a query
    // without the root from it would depend on which query came first.
    if (throughRoot && (m_cacheBits & kCachedGlobal) && m_globalGeneration == generation) {
        matrix = m_globalTM;
        return;
    }
    GetObjectLocalTM(time, matrix);
    if (m_scene && !IsSceneRoot()) {
        CTreeNode const* const stop = throughRoot ? nullptr : m_scene->GetRoot();
        C4x4TMatrix<float> parentMatrix;
        // A parent whose matrix is exactly the identity is passed over while
        // that product would give the same bits (a long chain of such parents
        // cost a product per link for each node below it).
        bool keptByIdentity = isKeptByIdentity(matrix);
        // Passing over the parents up to the nearest one that moves is sound
        // only where the stop cannot lie among them: when it is the top.
        bool const leapsToMoved = !stop || !CTree::GetConstParent(stop);
        CTreeNode const* parent = CTree::GetConstParent(this);
        while (parent && parent != stop) {
            C3DSceneNode const* const above = static_cast<C3DSceneNode const*>(parent);
            if (keptByIdentity && above->IsObjectLocalTMIdentity(time)) {
                // Every node up to the nearest one that moves would be passed
                // over too; with none, the product is complete.
                C3DSceneNode const* const moved = above->FirstMovedUpward(time);
                if (!moved)
                    break;
                parent = leapsToMoved ? moved : CTree::GetConstParent(parent);
                continue;
            }
            above->GetObjectLocalTM(time, parentMatrix);
            matrix = parentMatrix * matrix;
            keptByIdentity = isKeptByIdentity(matrix);
            parent = CTree::GetConstParent(parent);
        }
        if (C3DKeyframe const* key = Evaluate(time, kKeyPivot)) {
            C3DTVector<float> const pivot = static_cast<C3DVectorKey const*>(key)->GetVector();
            C3DTPoint<float> moved(pivot.x, pivot.y, pivot.z);
            moved *= matrix;
            matrix.m[0][3] = moved.x;
            matrix.m[1][3] = moved.y;
            matrix.m[2][3] = moved.z;
            matrix.m[3][3] = 1.0f;
        }
    }
    if (throughRoot) {
        m_cacheBits |= kCachedGlobal;
        m_cacheTime = time;
        m_globalTM = matrix;
        m_globalGeneration = generation;
    }
}

void C3DSceneNode::GetNodeLocalTM(int time, C4x4TMatrix<float>& matrix) const {
    if (IsSceneRoot()) {
        GetObjectLocalTM(time, matrix);
        return;
    }
    C4x4TMatrix<float> global;
    GetNodeTM(time, global, true);
    C4x4TMatrix<float> inverse;
    CTreeNode const* const parent = CTree::GetConstParent(this);
    if (parent && !(m_scene && parent == m_scene->GetRoot())) {
        C4x4TMatrix<float> parentGlobal;
        static_cast<C3DSceneNode const*>(parent)->GetNodeTM(time, parentGlobal, true);
        parentGlobal.Inverse(inverse);  // a singular matrix leaves the identity
    }
    matrix = inverse * global;
}

// ---- geometry -------------------------------------------------------------------------

void C3DSceneNode::CenterPivotOnCG(C3DTVector<float> const& fraction, C3DTVector<float> const& offset) {
    C3DGeomObject* const object = GetGeomObject();
    C3DPointList* const points = object ? object->GetPointList() : nullptr;
    if (!points)
        return;
    C3DTBBox<float> box;
    object->GetBoundingBox(box, kBoxFromPoints, 0, false, nullptr);
    if (!box.IsValid())
        return;
    C3DTVector<float> const pivot(box.minimum.x + (box.maximum.x - box.minimum.x) * fraction.x + offset.x,
                                  box.minimum.y + (box.maximum.y - box.minimum.y) * fraction.y + offset.y,
                                  box.minimum.z + (box.maximum.z - box.minimum.z) * fraction.z + offset.z);
    if (std::fabs(pivot.x) < kPivotEpsilon && std::fabs(pivot.y) < kPivotEpsilon &&
        std::fabs(pivot.z) < kPivotEpsilon)
        return;
    // The pivot key places only this node: other nodes sharing the object
    // would see its points moved without it.
    DeleteObjectInstanciation();
    C3DGeomObject* const own = GetGeomObject();
    C4x4TMatrix<float> shift;
    shift.SetTranslation(-pivot.x, -pivot.y, -pivot.z);
    own->GetPointList()->MatrixTransform(shift, _POINT_PROPERTIES(0), true, 0, -1);
    own->Invalidate(kUpdatePoints, true);
    CreateKey(0, kKeyPivot, 0);
    uint32_t const count = GetKeyNbr(kKeyPivot);
    for (uint32_t i = 0; i < count; ++i)
        static_cast<C3DVectorKey*>(GetKeyByIndex(i, nullptr, kKeyPivot))->SetVector(pivot);
}

bool C3DSceneNode::ConvertToGlobalCoordinates(C4x4TMatrix<float> const& matrix) {
    if (matrix.IsIdentity())
        return false;
    DeleteObjectInstanciation();
    if (m_object)
        m_object->MatrixTransform(matrix);
    DeleteAllKeys();
    return true;
}

bool C3DSceneNode::ConvertToGlobalCoordinates(int time) {
    C4x4TMatrix<float> matrix;
    GetObjectLocalTM(time, matrix);
    return ConvertToGlobalCoordinates(matrix);
}

bool C3DSceneNode::SwapPoints(unsigned int mask) {
    C3DGeomObject* const object = GetGeomObject();
    if (!mask || !object)
        return false;
    if (object->GetPointList())
        object->GetPointList()->SwapCoordinates(mask);
    if (object->GetChannels())
        object->GetChannels()->SwapCoordinates(mask, 0xFFFF);
    return true;
}

bool C3DSceneNode::SwapTransformations(unsigned int mask) {
    if (!mask)
        return false;
    uint32_t const count = GetKeyNbr(0);
    for (uint32_t i = 0; i < count; ++i) {
        C3DKeyframe* const key = GetKeyByIndex(i, nullptr, 0);
        switch (key->GetClassID()) {
            case kKeyMatrix: static_cast<C3DMatrixKey*>(key)->SwapCoordinates(mask, true); break;
            case kKeyRotate: static_cast<C3DRotateKey*>(key)->SwapCoordinates(mask); break;
            // A scale has no sign to mirror: only the exchange applies.
            case kKeyScale:
                if (mask & 7)
                    static_cast<C3DVectorKey*>(key)->SwapCoordinates(mask & 7);
                break;
            case kKeyTranslate:
            case kKeyPivot: static_cast<C3DVectorKey*>(key)->SwapCoordinates(mask); break;
            default: break;
        }
    }
    if (m_object)
        m_object->Invalidate(kUpdateCopiedInto, true);
    return true;
}

bool C3DSceneNode::InternalGetBoundingBox(int time, C3DTPoint<float>& minimum, C3DTPoint<float>& maximum,
                                          unsigned int flags, unsigned int filter, bool invert) const {
    C3DGeomObject* const object = ObjectCast<C3DGeomObject>(GetFinalObject());
    if (!object || !object->GetBoundingBox(minimum, maximum, flags, filter, invert, this))
        return false;
    if (flags & kNodeBoxUntransformed)
        return true;
    C4x4TMatrix<float> matrix;
    GetNodeTM(time, matrix, true);
    C3DTPoint<float> const low = minimum;
    C3DTPoint<float> const high = maximum;
    for (int corner = 0; corner < 8; ++corner) {
        C3DTPoint<float> point((corner & 1) ? high.x : low.x, (corner & 2) ? high.y : low.y,
                               (corner & 4) ? high.z : low.z);
        point *= matrix;
        if (corner == 0)
            minimum = maximum = point;
        else
            C3DTBBox<float>::Include(minimum, maximum, point);
    }
    return true;
}

bool C3DSceneNode::GetBoundingBox(int time, C3DTPoint<float>& minimum, C3DTPoint<float>& maximum,
                                  unsigned int flags, unsigned int filter, unsigned int kinds) const {
    minimum = maximum = C3DTPoint<float>();
    if (!(flags & (kNodeBoxFaces | kNodeBoxPoints)))
        return false;
    unsigned int descendantFilter = filter;
    if (flags & kNodeBoxFlagFilter) {
        flags &= ~unsigned(kNodeBoxOwnOnly);
        descendantFilter = 0;
    }
    bool found = InternalGetBoundingBox(time, minimum, maximum, flags, filter, (flags & kNodeBoxOwnOnly) != 0);
    if (!(flags & kNodeBoxOwnOnly)) {
        unsigned int const kindMask =
            (flags & kNodeBoxKinds) ? kinds : ((flags & kNodeBoxOtherKinds) ? ~kinds : ~0u);
        unsigned int const required =
            ((flags & kNodeBoxSelectedOnly) ? unsigned(kNodeSelected) : 0u) | ((flags & kNodeBoxFlagFilter) ? filter : 0);
        for (C3DSceneNode const* node = NextInSubtree(this, this); node; node = NextInSubtree(this, node)) {
            if (!node->m_object || !(node->m_object->GetKindOf() & kindMask))
                continue;
            if (!node->IsFlagSet(required) || ((flags & kNodeBoxSkipHidden) && node->IsFlagSet(kNodeHidden)))
                continue;
            C3DTPoint<float> low, high;
            if (!node->InternalGetBoundingBox(time, low, high, flags, descendantFilter, false))
                continue;
            if (!found) {
                minimum = low;
                maximum = high;
                found = true;
            } else {
                C3DTBBox<float>::Include(minimum, maximum, low);
                C3DTBBox<float>::Include(minimum, maximum, high);
            }
        }
    }
    if (!found)
        minimum = maximum = C3DTPoint<float>();
    return found;
}

bool C3DSceneNode::InternalGetCG(int time, C3DTPoint<float>& centre) const {
    C3DGeomObject* const object = ObjectCast<C3DGeomObject>(GetFinalObject());
    if (!object || !object->GetCG(centre))
        return false;
    C4x4TMatrix<float> matrix;
    GetNodeTM(time, matrix, true);
    centre *= matrix;
    return true;
}

bool C3DSceneNode::GetCG(int time, C3DTPoint<float>& centre) const {
    double x = 0, y = 0, z = 0;
    int count = 0;
    for (C3DSceneNode const* node = this; node; node = NextInSubtree(this, node)) {
        C3DTPoint<float> one;
        if (!node->InternalGetCG(time, one))
            continue;
        x += one.x;
        y += one.y;
        z += one.z;
        ++count;
    }
    if (!count) {
        centre = C3DTPoint<float>();
        return false;
    }
    centre = C3DTPoint<float>(float(x / count), float(y / count), float(z / count));
    return true;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DSceneNode, CTreeNode, 2 | kSchemaVersionable)

}  // namespace kelvane
