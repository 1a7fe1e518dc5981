// Polygon objects whose level of detail moves cheaply and reversibly by
// replaying the collapses their reduction recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

// Forward declarations are enough because this header only stores and passes pointers to these
// types.
class C3DExtObject;
class C3DSceneNode;
class CFaceList;
class CPointList;
class CSceneOptimizer;
class CTrackContractions;

// Property bits of a multiresolution object.
enum _MROBJECT_PROPERTIES : unsigned int {
    // Read when a global ratio is converted without an optimizer.
    kMRProgressive = 0x1,
    kMRAutoUpdate = 0x100,
    kMRNewDataAvailable = 0x200,
    kMRComplete = 0x400,
    kMRDetailLimitReached = 0x800,
    kMRRatioLocked = 0x1000,
    // Set by PrepareGeometry together with kMRComplete, on both of its paths.
    kMRGeometryPrepared = 0x1000000,
    kMRGeometryAdjusted = 0x2000000,
};

// Flags of SetObjectRatio: the low byte is the mode, the rest modify it.
enum MultiresolutionRatioFlags : unsigned int {
    kMRModeGlobalPoints = 0x1,
    kMRModeCollapse = 0x4,
    // In the four modes from here, 0x10 counts faces and 0x20 counts points, while 0x1 takes a
    // ratio and 0x2 an explicit count; 0x12 is therefore faces by count.
    kMRModeFacesByRatio = 0x11,
    kMRModeFacesByCount = 0x12,
    kMRModePointsByRatio = 0x21,
    kMRModePointsByCount = 0x22,
    // Shares its value with kMRModeGlobalPoints and is contained in both by-ratio modes, so
    // passing one of those sets it too.
    kMRRealRatio = 0x1,
    // Lets a count mode end above its target instead of stepping one collapse back.
    kMRKeepOvershoot = 0x100,
    // The ratio already refers to this object, so no conversion from a global ratio is made.
    kMRObjectRatio = 0x200,
    kMRIgnoreLock = 0x400,
    // Recognised only when it is the whole flags value; combined with other bits it does not
    // select the predictive ratio.
    kMRPredictive = 0x800,
};

// Base for objects with adjustable detail: it holds the links to the source and the cached channel
// lists, and leaves counts and replay to the derived class. Copy construction is deleted; copies
// go through InternalCopy.
class KELVANE_API CMultiresolutionObject : public C3DObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CMultiresolutionObject)

public:
    CMultiresolutionObject();
    ~CMultiresolutionObject() override;
    CMultiresolutionObject(CMultiresolutionObject const&) = delete;
    CMultiresolutionObject& operator=(CMultiresolutionObject const&) = delete;

    virtual void Init();
    virtual double GetCurrentRatio() const = 0;
    virtual int GetRemovableFaceNbr() const = 0;
    virtual int GetRemovablePtNbr() const = 0;
    virtual void GetMinSize(int& faces, int& points) const = 0;
    virtual void GetMaxSize(int& faces, int& points) const = 0;
    virtual void GetCurrentSize(int& faces, int& points) const = 0;
    virtual int GetTargetCount(double ratio, unsigned int flags, bool& full) const = 0;
    virtual void SetMinSize(int faces, int points) = 0;
    virtual void SetMaxSize(int faces, int points) = 0;
    virtual void LockRatio(bool lock) = 0;
    virtual bool IsRatioLocked() const = 0;
    virtual bool IsMultiResFlagSet(unsigned int bits) const = 0;
    virtual void SetMultiResFlag(unsigned int bits, bool on) = 0;
    virtual void SetProgressive(bool on) = 0;
    virtual void SetProgressiveThreshold(double threshold) = 0;
    virtual double GetProgressiveThreshold() const = 0;
    virtual void ShowSelectedFaces(bool show) { (void)show; }
    // The ratio is used by the ratio modes and count by the count modes; the one not used is
    // ignored.
    virtual int SetObjectRatio(double ratio, int count, unsigned int flags) = 0;
    virtual void FreezeObject();
    virtual double GetLastKnownRatio(bool& unknown) const;

    void DetachOptimizer() { m_optimizer = nullptr; }
    // Forgets the reduction object and the node it came from, whose scene is going.
    void DetachSource() {
        m_extObject = nullptr;
        m_srcNode = nullptr;
    }
    // A null is ignored, so the link can be cleared only through DetachSource or Init.
    void SetExtObject(C3DExtObject* object) {
        if (object)
            m_extObject = object;
    }
    void SetSrcNode(C3DSceneNode* node) { m_srcNode = node; }
    C3DExtObject* GetExtObject() const { return m_extObject; }
    C3DSceneNode* GetSrcNode() const { return m_srcNode; }
    CSceneOptimizer* GetOptimizer() const { return m_optimizer; }

protected:
    bool InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const override;

    // This and the next two are plain links that this class does not release; the Detach methods
    // clear them when their targets go away.
    C3DSceneNode* m_srcNode = nullptr;
    C3DExtObject* m_extObject = nullptr;
    CSceneOptimizer* m_optimizer = nullptr;
    // Parallel to m_uvPointLists: the same index is the same channel. Filled only by
    // PrepareGeometry, so it has to run again if the channels are replaced.
    std::vector<CFaceList*> m_uvFaceLists;
    std::vector<CPointList*> m_uvPointLists;
    bool m_ratioUnknown = true;
    double m_lastKnownRatio = 1.0;
};

// Implements the level of detail with a record of edge collapses and holds one reference to that
// record.
class KELVANE_API CMultiresolutionObject1 : public CMultiresolutionObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CMultiresolutionObject1)

public:
    CMultiresolutionObject1(CSceneOptimizer* optimizer, C3DExtObject* object, C3DSceneNode* node);
    ~CMultiresolutionObject1() override;

    void Init() override;
    // Takes over a record on which the caller already holds a reference.
    void SetTrackInfo(CTrackContractions* track);
    // Adds no reference; the pointer may be null and does not outlast FreezeObject unless the
    // caller holds its own.
    CTrackContractions* GetTrackInfo() const { return m_track; }
    bool PrepareGeometry(bool full);

    void SetMinSize(int faces, int points) override;
    void SetMaxSize(int faces, int points) override;
    void GetMinSize(int& faces, int& points) const override;
    void GetMaxSize(int& faces, int& points) const override;
    void GetCurrentSize(int& faces, int& points) const override;
    int GetRemovableFaceNbr() const override { return m_maxFaces - m_minFaces; }
    int GetRemovablePtNbr() const override { return m_maxPoints - m_minPoints; }
    double GetCurrentRatio() const override;
    int GetTargetCount(double ratio, unsigned int flags, bool& full) const override;
    void SetMultiResFlag(unsigned int bits, bool on) override;
    // True only when all the given bits are set, not just one of them.
    bool IsMultiResFlagSet(unsigned int bits) const override { return (m_properties & bits) == bits; }
    void SetProgressive(bool on) override { SetMultiResFlag(kMRProgressive, on); }
    void LockRatio(bool lock) override { SetMultiResFlag(kMRRatioLocked, lock); }
    bool IsRatioLocked() const override { return IsMultiResFlagSet(kMRRatioLocked); }
    void SetProgressiveThreshold(double threshold) override;
    double GetProgressiveThreshold() const override { return m_progressiveThreshold; }
    int SetObjectRatio(double ratio, int count, unsigned int flags) override;
    void ShowSelectedFaces(bool show) override;
    void FreezeObject() override;
    // Does nothing while a record is held, because replay still needs the hidden elements.
    void Clean() override;

private:
    // Global ratio to object ratio, through the optimizer when there is one.
    double ToObjectRatio(double ratio, bool& full) const;
    // Applies or undoes collapse b; cells collects the collapse's cell pointers.
    void ReplayCollapse(int b, bool adding, std::vector<void*>& cells);
    int GoToCollapse(int number);

    CTrackContractions* m_track = nullptr;
    double m_progressiveThreshold = 1.0;
    unsigned int m_properties = 0;
    // Minimum and maximum are the counts at the coarsest and the full level; the current ones
    // follow each replayed collapse and leave out hidden faces.
    int m_maxFaces = 0;
    int m_minFaces = 0;
    int m_currentFaces = 0;
    int m_maxPoints = 0;
    int m_minPoints = 0;
    int m_currentPoints = 0;
    bool m_notPrepared = true;
    // Set during the nested call that takes back an overshoot, so that call cannot start another
    // one.
    bool m_reentered = false;
    // True when the last step added detail, or right after preparation. It decides whether the
    // record's current collapse counts as applied, so it must change together with that position.
    bool m_direction = true;
};

}  // namespace kelvane
