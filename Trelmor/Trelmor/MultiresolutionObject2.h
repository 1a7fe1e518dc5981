// The multiresolution object fed by a stream: the CMRBaseObject part holds
// the stream and applies its atoms, and this class is the geometry sink that
// writes them into its own point list, face list and texture channels.
#pragma once

#include "ToolsModule/XExport.h"
#include "Trelmor/Trelmor/MRBaseObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"

namespace kelvane {

// Both bases declare parts of the same interface, so the forwarding methods below settle which one
// answers: ratio, sizes, flags and progressive state live in CMRBaseObject. The qualified calls
// are required, since an unqualified one would call the override itself without end.
class KELVANE_API CMultiresolutionObject2 : public CMultiresolutionObject, public CMRBaseObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CMultiresolutionObject2)

public:
    explicit CMultiresolutionObject2(CSceneOptimizer* optimizer = nullptr);
    ~CMultiresolutionObject2() override;

    bool NeedUpdate() const override;
    bool Update(C3DScene* scene, unsigned int flags) override;
    void Clean() override;

    double GetCurrentRatio() const override { return CMRBaseObject::GetCurrentRatio(); }
    int GetRemovableFaceNbr() const override { return CMRBaseObject::GetRemovableFaceNbr(); }
    int GetRemovablePtNbr() const override { return CMRBaseObject::GetRemovablePtNbr(); }
    void GetMinSize(int& faces, int& points) const override { CMRBaseObject::GetMinSize(faces, points); }
    void GetMaxSize(int& faces, int& points) const override { CMRBaseObject::GetMaxSize(faces, points); }
    void GetCurrentSize(int& faces, int& points) const override { CMRBaseObject::GetCurrentSize(faces, points); }
    // Computed here rather than forwarded, from the point counts alone; flags is ignored and full
    // is left as the caller set it.
    int GetTargetCount(double ratio, unsigned int flags, bool& full) const override;
    void SetMinSize(int faces, int points) override { CMRBaseObject::SetMinSize(faces, points); }
    void SetMaxSize(int faces, int points) override { CMRBaseObject::SetMaxSize(faces, points); }
    void LockRatio(bool lock) override { CMRBaseObject::LockRatio(lock); }
    bool IsRatioLocked() const override { return CMRBaseObject::IsRatioLocked(); }
    bool IsMultiResFlagSet(unsigned int bits) const override { return CMRBaseObject::IsMultiResFlagSet(bits); }
    void SetMultiResFlag(unsigned int bits, bool on) override { CMRBaseObject::SetMultiResFlag(bits, on); }
    void SetProgressive(bool on) override { CMRBaseObject::SetProgressive(on); }
    void SetProgressiveThreshold(double threshold) override { CMRBaseObject::SetProgressiveThreshold(threshold); }
    double GetProgressiveThreshold() const override { return CMRBaseObject::GetProgressiveThreshold(); }
    int SetObjectRatio(double ratio, int count, unsigned int flags) override {
        return CMRBaseObject::SetObjectRatio(ratio, count, flags);
    }
    void FreezeObject() override;

    // True when the geometry stands ready, also on a repeated call; false without a stream or a
    // readable header.
    bool PrepareGeometry() override;
    bool AdjustGeometry() override;
    // Opens a pass and must precede the Add calls, which do not grow the lists themselves.
    void PrepareChanges(_ParsingInfo& info, uint32_t target, bool restart) override;
    void ReleaseChanges(_ParsingInfo& info) override;
    void MaterialChanged(uint32_t material) override;
    // The pointers given by this and the following accessors lead into the lists' own arrays.
    // PrepareChanges and ReleaseChanges resize those arrays and may move them, so do not keep a
    // pointer across either call.
    uint32_t* AddFace(uint32_t face) override;
    uint32_t* GetFaceIndexes(uint32_t face) override;
    void SetFaceMaterial(uint32_t face, uint16_t slot) override;
    // Gives -1 when the face has no usable material, so test the sign before taking it as an id.
    int GetFaceMaterial(uint32_t face) override;
    float* AddPoint(uint32_t point) override;
    float* GetPoint(uint32_t point) override;
    uint32_t* AddUVFace(uint8_t channel, uint32_t face, bool noUV) override;
    uint32_t* GetUVIndexes(uint8_t channel, uint32_t face) override;
    float* AddUVPoint(uint8_t channel, uint32_t point) override;
    float* GetUVPoint(uint8_t channel, uint32_t point) override;
};

}  // namespace kelvane
