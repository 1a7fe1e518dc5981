// Test helpers of the DXF reader and writer: DXF text from a compact form,
// a file read by the parser itself, and a scene told as text (one line per
// node under a group node) so that a case states its whole result.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/DXF/DxfIo.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/Io3dmgrConfig.h"

namespace kelvane {
namespace dxftest {

// "0 SECTION|2 ENTITIES|..." to DXF text: each item is a group code, one
// blank, and the value line (which may be empty or hold blanks).
inline std::string Dxf(std::string const& compact) {
    std::string text;
    std::istringstream items(compact);
    std::string item;
    while (std::getline(items, item, '|')) {
        size_t const blank = item.find(' ');
        text += item.substr(0, blank) + "\n" + (blank == std::string::npos ? "" : item.substr(blank + 1)) + "\n";
    }
    return text;
}

using format_testing::ReadResult;

inline ReadResult ReadDxf(std::string const& path) { return format_testing::ReadScene<CDxfIo>(path); }

inline std::string PointText(C3DTPoint<float> const& p) {
    char text[128];
    std::snprintf(text, sizeof text, "(%g,%g,%g)", double(p.x), double(p.y), double(p.z));
    return text;
}

inline std::string MaterialText(C3DScene const& scene, unsigned int id) {
    C3DMaterial const* const material = scene.GetMaterialByID(id);
    if (!material)
        return "none";
    CRGBColor const c = material->GetDiffuseColor(0, false);
    return std::string(material->GetName()) + "(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," +
           std::to_string(c.blue) + ")";
}

// One line per node below a group node, in scene order:
//   GROUP/NODE mesh p=<points> f=[corners][corners] m=<material>(r,g,b)
//     (no m= without faces)
//   GROUP/NODE curve p=<points> m=...
// with the points listed up to four, else counted ("p=6").
inline std::string Describe(C3DScene& scene) {
    std::string text;
    for (C3DSceneNode* group = scene.GetChildNode(nullptr); group; group = C3DScene::GetRightNode(group)) {
        if (!dynamic_cast<C3DGroup*>(group->GetBaseObject()))
            text += "not a group: ";
        for (C3DSceneNode* node = scene.GetChildNode(group); node; node = C3DScene::GetRightNode(node)) {
            text += std::string(group->GetName()) + "/" + std::string(node->GetName());
            C3DGeomObject* const object = node->GetGeomObject();
            C3DPointList const* const points = object ? object->GetPointList() : nullptr;
            C3DCurve* const curve = dynamic_cast<C3DCurve*>(object);
            text += curve ? " curve p=" : " mesh p=";
            int const count = points ? points->GetCount() : 0;
            if (count <= 4)
                for (int i = 0; i < count; ++i)
                    text += PointText((*points)[i]);
            else
                text += std::to_string(count);
            // The material of the curve, or of the mesh's last face.
            unsigned int material = curve ? curve->GetMaterialID() : kNoObjectID;
            if (!curve && object && object->GetFaceList()) {
                C3DFaceList const& faces = *object->GetFaceList();
                text += " f=";
                for (int f = 0; f < faces.GetSize(); ++f) {
                    int corners = 0;
                    int const* const indexes = faces.GetFaceIndexes(unsigned(f), corners);
                    text += "[";
                    for (int c = 0; c < corners; ++c)
                        text += (c ? "," : "") + std::to_string(indexes[c]);
                    text += "]";
                    material = faces.GetFrontMaterial(unsigned(f));
                }
            }
            text += (material != kNoObjectID ? " m=" + MaterialText(scene, material) : std::string()) + "\n";
        }
    }
    return text;
}

}  // namespace dxftest
}  // namespace kelvane
