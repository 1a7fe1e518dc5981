// The chunk ids of 3D Studio files, shared by the reader and the writer.
#pragma once

#include <cstdint>

namespace kelvane {
namespace chunk3ds {

enum ChunkId : uint16_t {
    kMain = 0x4D4D,
    kEditor = 0x3D3D,
    kProject = 0xC23D,
    kMasterScale = 0x0100,
    kMaterialBlock = 0xAFFF,
    kNamedObject = 0x4000,
    kTriMesh = 0x4100,
    kPointArray = 0x4110,
    kFaceArray = 0x4120,
    kMaterialGroup = 0x4130,
    kUVArray = 0x4140,
    kMeshMatrix = 0x4160,
    kShapes = 0x2D2D,
    kShapeOrigin = 0x5020,
    kPolyline = 0x5000,
    kKeyframer = 0xB000,
    kObjectNode = 0xB002,
    kLastNodeKind = 0xB007,
    kNodeId = 0xB030,
    kNodeHeader = 0xB010,
    kInstanceName = 0xB011,
    kPivot = 0xB013,
    kPositionTrack = 0xB020,
    kRotationTrack = 0xB021,
    kScaleTrack = 0xB022,
    kColorFloat = 0x0010,
    kColorBytes = 0x0011,
    kColorLinear = 0x0012,
    kPercentInt = 0x0030,
    kPercentFloat = 0x0031,
    kMaterialName = 0xA000,
    kAmbient = 0xA010,
    kDiffuse = 0xA020,
    kSpecular = 0xA030,
    kShininess = 0xA040,
    kTransparency = 0xA050,
    kMapFileName = 0xA300,
    kMapTiling = 0xA351,
    kMapTilingOld = 0xA350,
    kMapUScale = 0xA354,
    kMapVScale = 0xA356,
    kMapUOffset = 0xA358,
    kMapVOffset = 0xA35A,
    kMapAngle = 0xA35C,
    kVersion = 0x0002,
    kMeshVersion = 0x3D3E,
    kDiffuseMap = 0xA200,
    kKeyframerHeader = 0xB00A,
    kSegment = 0xB008,
    kCurrentTime = 0xB009,
    kBoundingBox = 0xB014,
};

// Keyframer node names that name no object: a dummy (a node of the
// hierarchy holding no geometry), its older spelling, and a node to leave
// out. An object of one of these names could not be placed by its node.
constexpr char kDummyNodeName[] = "$$$DUMMY";
constexpr char kOldDummyNodeName[] = "DUMMY";
constexpr char kSkippedNodeName[] = "$_$_$_$";

}  // namespace chunk3ds
}  // namespace kelvane
