// Normal unification: CUnifyTagger, the group walk callbacks with which
// C3DFaceList::UnifyNormals turns the faces of every connected piece the
// same way (through shared edges, then through points where two faces have
// an edge along the same line) and then the whole piece outwards, judged by
// the face that lies closest to a side of the mesh's box and faces it.
#pragma once

#include <vector>

#include "3DModule/3DPointList.h"
#include "3DModule/FaceList.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API CUnifyTagger : public CFaceTagger {
public:
    // The bit set receives one bit per face: set when the face ends up
    // reversed. Not owned.
    explicit CUnifyTagger(CBitArray* flipped) : m_flipped(flipped) {}
    ~CUnifyTagger() override = default;

    bool InitProcess(CGeomInfo* context) override;
    void EndProcess(unsigned int groupCount) override;
    void ProcessGroup(int const* faces, unsigned int count) override;
    // Reverses the whole group when its outermost face points inwards.
    void DefineGroupOrientation(int const* faces, unsigned int count);

protected:
    CBitArray* m_flipped = nullptr;
    // Set once the walk had to build the edge-to-face graph.
    bool m_edgeGraphBuilt = false;
    // Between InitProcess and EndProcess: scratch kept for every group.
    bool m_inProcess = false;
    bool m_boxReady = false;
    C3DTBBox<float> m_box;
    CBitArray m_visited;
    std::vector<unsigned int> m_touched;
    // Place of each face in the group being processed, -1 outside it.
    std::vector<int> m_position;
};

}  // namespace kelvane
