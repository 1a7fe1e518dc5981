// LxoWriter and the composite writers of LxoWriteData (video stills,
// environment, materials).
#include "3DModule/IO/Lxo/LxoIo/LxoWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"

using kelvane::xFourCC;

namespace {

// Must stay at 2 or more: WriteCurvePieces advances by one point less than a piece holds, so
// pieces of one point would never advance.
constexpr uint32_t kMaxCurvePoints = 1023;
constexpr uint32_t kUvProjection = 1;
// Goes in the argument where WriteMaterial passes layer.effect, for both the plain colour
// environment and the black fallback.
constexpr uint32_t kEnvColorEffect = 15;

// Runs one step unless an earlier one failed; the status keeps the result.
#define LXO_STEP(status, expr)    \
    do {                          \
        if ((status) == kLxoOk)   \
            (status) = (expr);    \
    } while (0)

}  // namespace

// ---- composite writers of LxoWriteData ------------------------------------------------------

uint32_t LxoWriteData::WriteVideoStill(const char* path) {
    // A null path is treated as the empty path. The table makes layers that use the same image
    // share one still item.
    const std::string key = path ? path : "";
    const auto found = m_videoStills.find(key);
    // A hit leaves m_status and the item counter alone, whereas a miss overwrites m_status.
    // Callers therefore have to check earlier steps before they call.
    if (found != m_videoStills.end())
        return found->second;
    m_status = LxoVideostillItemChunk(this).Write(key.c_str());
    if (m_status != kLxoOk)
        return 0;
    // Entered only after a successful write, so a path that failed is tried again at the next
    // request. The counter still holds the id of the item just written.
    m_videoStills.emplace(key, m_itemCounter);
    return m_itemCounter;
}

namespace {

// A txtrLocator (long form), an imageMap under parent, and the locator's
// translation, rotation and scale.
LxResult WriteImageLayer(LxoWriteData& w, const LXtMaterialLayer& layer, uint32_t parent, uint32_t linkIndex,
                         const char* uvMap) {
    // The locator goes first because the image map and the three transforms all refer to its id.
    LxResult r = LxoTextureLocatorItemChunk(&w).Write(layer.tileU, layer.tileV, layer.projection,
                                                      layer.projectionAxis, layer.wrapU, layer.wrapV, uvMap);
    // Read before the next item moves the counter on. After a failure the value is unused, since
    // the steps below are then not evaluated at all.
    const uint32_t locator = w.ItemCounter();
    LXO_STEP(r, LxoImageMapItemChunk(&w).Write(layer, parent, linkIndex, locator));
    LXO_STEP(r, LxoTranslationItemChunk(&w).Write(locator, 0, layer.position, nullptr));
    LXO_STEP(r, LxoRotationItemChunk(&w).Write(locator, 0, layer.rotation, nullptr, nullptr));
    LXO_STEP(r, LxoScaleItemChunk(&w).Write(locator, 0, layer.scale, nullptr));
    return r;
}

}  // namespace

// Depends on state left by WriteLight (sun item, overcast share, disc size), so the lights must be
// written before the render items.
LxResult LxoWriteData::WriteEnvironment(const LXtRenderSettings& s) {
    static const float kBlack[3] = {0, 0, 0};
    m_status = LxoEnvironmentItemChunk(this).Write(s);
    // Parent id for the items below, saved before they advance the counter.
    const uint32_t environment = m_itemCounter;
    // Drops the visibility bits: 0x79 gives 1, the image kind.
    uint32_t kind = s.environment & 7;
    if (kind == kLxEnvironmentSky && m_sunItem == 0)
        kind = 5;  // no sun to light a sky: black, as the unknown kinds
    switch (kind) {
    case kLxEnvironmentSky: {
        uint32_t link = 0;
        // The final arguments of the two sky items add up to 1. An overcast of 0.25 writes an
        // overcast item with 0.25 at link 0 and a clear one with 0.75 at link 1; an overcast of 0
        // writes only the clear item, at link 0.
        if (m_overcast > 0.0f) {
            LXO_STEP(m_status, LxoSkyEnvironmentItemChunk(this).Write(environment, 0, m_sunItem, m_sunDiscSize,
                                                                      "Overcast Environment", m_overcast, m_overcast));
            link = 1;
        }
        if (m_overcast < 1.0f)
            LXO_STEP(m_status, LxoSkyEnvironmentItemChunk(this).Write(environment, link, m_sunItem, m_sunDiscSize,
                                                                      "Clear Sky Environment", 0.0f,
                                                                      1.0f - m_overcast));
        break;
    }
    case kLxEnvironmentImage: {
        // WriteVideoStill may overwrite m_status, which would hide a failure of the environment
        // item.
        if (m_status != kLxoOk)
            break;
        if (!s.environmentImage)
            return m_status = kLxoWriteError;
        // The settings are const, so the still's id is stored in a copy.
        LXtMaterialLayer layer = *s.environmentImage;
        layer.videoStillItem = WriteVideoStill(layer.imagePath);
        if (layer.videoStillItem == 0)
            return m_status = kLxoWriteError;
        // This shorter call passes no projection axis, wrap counts or UV map name, and unlike
        // WriteImageLayer no transform items follow it.
        m_status = LxoTextureLocatorItemChunk(this).Write(layer.tileU, layer.tileV, layer.projection, nullptr);
        const uint32_t locator = m_itemCounter;
        LXO_STEP(m_status, LxoImageMapItemChunk(this).Write(layer, environment, 0, locator));
        break;
    }
    case kLxEnvironmentColor:
        LXO_STEP(m_status, LxoConstantColorItemChunk(this).Write(environment, 0, s.environmentColor, kEnvColorEffect,
                                                                 0, 1.0f, 0));
        break;
    case kLxEnvironmentGradient2:
        LXO_STEP(m_status,
                 LxoGradientEnvironmentItemChunk(this).Write(environment, 0, s.zenithColor, s.nadirColor));
        break;
    case kLxEnvironmentGradient4:
        LXO_STEP(m_status, LxoGradientEnvironmentItemChunk(this).Write(environment, 0, s.zenithColor, s.nadirColor,
                                                                       s.skyColor, s.groundColor, s.skyExponent,
                                                                       s.groundExponent));
        break;
    // Reached by the kinds 5 to 7 and by a sky without a sun.
    default:
        LXO_STEP(m_status,
                 LxoConstantColorItemChunk(this).Write(environment, 0, kBlack, kEnvColorEffect, 0, 1.0f, 0));
        break;
    }
    return m_status;
}

// Builds one mask under the shader root and numbers its children by link: the material at 0, fur
// at 1 if enabled, then the layers, the part masks and finally the shader. Without fur, two image
// layers and a single UV map give links 1 and 2 to the layers and 3 to the shader.
LxResult LxoWriteData::WriteMaterial(const LXtMaterial& material) {
    if (material.presetPath[0])
        return WriteMaterialPreset(material);
    char uvName[300];
    // The link number comes from the counter that WriteRenderItems also uses for the default
    // shader, so siblings under the root get different numbers.
    m_status = LxoMaskItemChunk(this).Write(material.name, m_shaderRoot, m_shaderLink++, "Material");
    const uint32_t mask = m_itemCounter;
    LXO_STEP(m_status, LxoMaterialItemChunk(this).Write(material, mask, 0));
    uint32_t link = 1;
    if (material.fur.enabled) {
        LXO_STEP(m_status, LxoFurMaterialItemChunk(this).Write(material.fur, material.name, mask, 1));
        link = 2;
    }
    // A working copy, because still ids are filled in here and read again by the part loop below.
    std::vector<LXtMaterialLayer> layers = material.layers;
    bool perUvLayers = false;
    for (LXtMaterialLayer& layer : layers) {
        // Stops on a failure of the previous layer; the plain assignments to m_status below would
        // otherwise overwrite it.
        if (m_status != kLxoOk)
            return m_status;
        if (!layer.imagePath[0]) {
            m_status = LxoConstantColorItemChunk(this).Write(mask, link++, layer.color, layer.effect, 0, 1.0f, 0);
            continue;
        }
        // A layer that already has a still id keeps it; only an id of 0 leads to a write or a
        // lookup.
        if (layer.videoStillItem == 0 && (layer.videoStillItem = WriteVideoStill(layer.imagePath)) == 0)
            return m_status = kLxoWriteError;
        // With several UV maps no single map name fits all meshes, so the layer is put off to the
        // part masks. It takes no link number here.
        if (layer.projection == kUvProjection && material.uvMapCount > 1) {
            perUvLayers = true;
            continue;
        }
        // At this point the layer either has another projection or the material has at most one UV
        // map, so the name of map 1 is used.
        GetUvMapName(uvName, sizeof uvName, material.name, 1);
        m_status = WriteImageLayer(*this, layer, mask, link++, uvName);
    }
    if (perUvLayers) {
        // Map numbers start at 1, as WriteStaticMesh counts them. Three maps and two UV-projected
        // image layers give three part masks with two image maps each, all using the same stills.
        for (uint32_t k = 1; k <= material.uvMapCount && m_status == kLxoOk; ++k) {
            GetUvMapName(uvName, sizeof uvName, material.name, int(k));
            // The mask gets the same name as the PART tag that WriteStaticMesh gives the mesh,
            // which ties each UV map to the mesh it was written for.
            m_status = LxoMaskItemChunk(this).Write(uvName, mask, link++, "Part");
            const uint32_t part = m_itemCounter;
            uint32_t partLink = 0;
            // Constant colour layers were written once above; the tests on the still id and the
            // projection pick out the layers that were put off.
            for (const LXtMaterialLayer& layer : layers)
                if (m_status == kLxoOk && layer.videoStillItem != 0 && layer.projection == kUvProjection)
                    m_status = WriteImageLayer(*this, layer, part, partLink++, uvName);
        }
    }
    // Uses the next free link, after all layers and part masks.
    LXO_STEP(m_status, LxoShaderItemChunk(this).Write("MatShader", mask, link, &material.shading));
    return m_status;
}

// Ends at the first material that fails and returns its status. It resets m_status at the start,
// so WriteRenderItems calls it only when the earlier steps succeeded.
LxResult LxoWriteData::WriteMaterials() {
    m_status = kLxoOk;
    for (auto it = m_materials.begin(); it != m_materials.end() && m_status == kLxoOk; ++it) {
        const LXtMaterial material = it->second;  // WriteMaterial may grow the table's neighbours
        m_status = WriteMaterial(material);
    }
    return m_status;
}

// ---- LxoWriter ----------------------------------------------------------------------------

std::string LxoWriter::ColorTag(uint32_t color) {
    // The longest text is 20 characters plus the terminator, so it fits.
    char text[32];
    // The shift removes the alpha byte: 0xFF800040 gives "_SolidColor 0xff8000".
    std::snprintf(text, sizeof text, "_SolidColor 0x%06x", color >> 8);
    return text;
}

// The tag list is written out here, so AddMaterialTag must already have been called for the
// colours and materials used later. EnterColorMaterial and EnterMaterial fill only the material
// table and add no tag.
LxResult LxoWriter::WriteFileHeader(const char* text) {
    m_status = LxoFileChunk(this).Write();
    LXO_STEP(m_status, LxoVersionChunk(this).Write(2, 1, text));
    LXO_STEP(m_status, BeginChunk(xFourCC("TAGS")));
    LXO_STEP(m_status, WriteTags());
    LXO_STEP(m_status, EndChunk());
    LXO_STEP(m_status, BeginChunk(xFourCC("CHNM")));
    LXO_STEP(m_status, WriteChannels());
    LXO_STEP(m_status, EndChunk());
    return m_status;
}

// Comes after all geometry and lights, because the environment needs the sun and the material
// table must be complete before WriteMaterials walks it.
LxResult LxoWriter::WriteRenderItems(const LXtRenderSettings& s, uint32_t shadingItem, bool shortForm) {
    struct OutputName {
        const char* name;
        const char* effect;
    };
    // Indexed by outputKind, so the rows must keep the order of the kLxOutput* values.
    static const OutputName kOutputs[] = {
        {"renderOutFinal", "shade.color"},  // final colour, and any unknown kind
        {"", "occl.ambient"},              // ambient occlusion
        {"renderOutDepth", "depth"},       // depth
        {"", "shadow"},                    // shadow
    };
    m_status = LxoPolyRenderItemChunk(this).Write(s, shadingItem, 0, shortForm);
    if (m_status != kLxoOk)
        return m_status;
    // The counter still holds the render item's id here. The root must be set before the default
    // shader and the material masks, which attach to m_shaderRoot.
    SetShaderTreeRoot(m_itemCounter);
    const OutputName& output = kOutputs[s.outputKind < 4 ? s.outputKind : 0];
    m_status = LxoRenderOutputItemChunk(this).Write(s, output.name, output.effect);
    // A depth output gets no alpha output beside it; every other kind does.
    if (s.outputKind != kLxOutputDepth)
        LXO_STEP(m_status, LxoRenderOutputItemChunk(this).Write(s, "renderOutAlpha", "shade.alpha"));
    LXO_STEP(m_status, LxoSceneItemChunk(this).Write());
    LXO_STEP(m_status, WriteEnvironment(s));
    // Takes its link number before the material masks, which draw theirs from the same counter.
    if (m_status == kLxoOk)
        m_status = LxoShaderItemChunk(this).Write("DefaultShader", m_shaderRoot, m_shaderLink++, &s.shading);
    LXO_STEP(m_status, WriteMaterials());
    return m_status;
}

// Returns the tag by value, and callers keep it in a local string so that the pointer they pass on
// stays valid during the write.
std::string LxoWriter::EnterColorMaterial(uint32_t color) {
    const std::string tag = ColorTag(color);
    if (m_materials.count(tag) == 0) {
        LXtMaterial material;
        // Init runs first and the assignments below then replace some of its values, so the order
        // matters.
        material.Init(tag.c_str(), float(color >> 24) / 255.0f, float((color >> 16) & 0xFF) / 255.0f,
                      float((color >> 8) & 0xFF) / 255.0f);
        const float alpha = float(color & 0xFF) / 255.0f;
        material.specularAmount = 0.0f;
        std::copy(material.diffuseColor, material.diffuseColor + 3, material.transparencyColor);
        // Alpha is shared out between diffuse and transparency so that the two add up to 1: an
        // alpha byte of 0x80 gives about 0.502 diffuse and 0.498 transparency.
        material.diffuseAmount = alpha;
        material.transparencyAmount = 1.0f - alpha;
        m_materials.emplace(tag, material);
    }
    return tag;
}

std::string LxoWriter::EnterMaterial(const LXtMaterial& material) {
    if (m_materials.count(material.name) == 0) {
        LXtMaterial copy = material;
        // The count starts at 0 because curves bring no UV maps. A static mesh with UVs that uses
        // the same material later raises it to 1.
        copy.uvMapCount = 0;
        m_materials.emplace(material.name, copy);
    }
    return material.name;
}

LxResult LxoWriter::WriteCurvePieces(const float (*points)[3], uint32_t count, float radius, const char* tag) {
    // Short curves, including those of 0 or 1 points, go through unchanged as a single call.
    if (count <= kMaxCurvePoints)
        return WriteCurveData(points, count, radius, tag);
    // Each piece starts on the last point of the one before.
    for (uint32_t start = 0; start + 1 < count;) {
        // For 2,000 points the first piece takes points 0 to 1022 and the second, starting at
        // 1022, takes the remaining 978. The loop condition leaves at least two points, so n is
        // never below 2.
        const uint32_t n = std::min(kMaxCurvePoints, count - start);
        const LxResult r = WriteCurveData(points + start, n, radius, tag);
        if (r != kLxoOk)
            return r;
        // Steps back one point to share the joint, and ends the loop when start reaches the last
        // point.
        start += n - 1;
    }
    return kLxoOk;
}

LxResult LxoWriter::WriteCurve(const float (*points)[3], uint32_t count, float radius, uint32_t color) {
    const std::string tag = EnterColorMaterial(color);
    return WriteCurvePieces(points, count, radius, tag.c_str());
}

LxResult LxoWriter::WriteCurve(const float (*points)[3], uint32_t count, float radius, const LXtMaterial& material) {
    const std::string tag = EnterMaterial(material);
    return WriteCurvePieces(points, count, radius, tag.c_str());
}

// Writes one curve as a layer of its own: layer, points, a single polygon over all the points, its
// material tag, then the mesh item.
LxResult LxoWriter::WriteCurveData(const float (*points)[3], uint32_t count, float radius, const char* tag) {
    uint32_t layerIndex = 0;
    if ((m_status = NextLayerIndex(layerIndex)) != kLxoOk)
        return m_status;
    // The layer chunk must name its mesh item before that item exists, so the id is predicted.
    // This holds only while no other item is written between here and the mesh item.
    const uint32_t itemId = m_itemCounter + 1;
    LXtLayerChunk layer(uint16_t(layerIndex), itemId);
    std::snprintf(layer.name, sizeof layer.name, "Curve %u", itemId);
    m_status = LxoLayerChunk(this).Write(layer);
    LXO_STEP(m_status, LxoPointsChunk(this).Write(points, count));
    LXO_STEP(m_status, LxoPolygonsChunk(this).Write(count));
    LXO_STEP(m_status, LxoPolyTagChunk(this).Write(xFourCC("MATR"), 0, tag));
    LXO_STEP(m_status, LxoMeshItemChunk(this).Write(layerIndex, layer.name, radius));
    return m_status;
}

// Turns each pair of neighbouring points into a separate two-point curve with its own layer and
// mesh item: 4 points give 3 curves. With 0 or 1 points nothing is written and the result is
// kLxoOk.
LxResult LxoWriter::WriteSegments(const float (*points)[3], uint32_t count, float radius, const char* tag) {
    m_status = kLxoOk;
    for (uint32_t k = 0; k + 1 < count && m_status == kLxoOk; ++k)
        m_status = WriteCurveData(points + k, 2, radius, tag);
    return m_status;
}

// Differs from WriteCurve in the geometry: the points are joined by independent straight pieces
// instead of forming one curve.
LxResult LxoWriter::WriteLineString(const float (*points)[3], uint32_t count, float radius, uint32_t color) {
    const std::string tag = EnterColorMaterial(color);
    return WriteSegments(points, count, radius, tag.c_str());
}

LxResult LxoWriter::WriteLineString(const float (*points)[3], uint32_t count, float radius,
                                    const LXtMaterial& material) {
    const std::string tag = EnterMaterial(material);
    return WriteSegments(points, count, radius, tag.c_str());
}

LxResult LxoWriter::WriteStaticMesh(const LXtStaticMesh& mesh) {
    // The group gets the id that the surface item at the end will take, so no other item may be
    // written in between.
    m_status = Lxo3dGroupChunk(this).Write(1, m_itemCounter + 1, 0);
    LXO_STEP(m_status, Lxo3dSurfaceChunk(this).Write(mesh.vertexCount, mesh.triangleCount, 2, 1, 0));
    LXO_STEP(m_status, LxoVertexChunk(this).Write(mesh.vertices, mesh.vertexCount));
    // Without normals the pointer is null and the count 0, which avoids indexing a null array.
    LXO_STEP(m_status, LxoVectorChunk(this).Write(xFourCC("NORM"), "Params", mesh.normals ? mesh.normals[0] : nullptr,
                                                  3, mesh.normals ? mesh.vertexCount : 0));
    LXO_STEP(m_status, LxoTrianglesChunk(this).Write(mesh.triangles, mesh.triangleCount));
    // The status is tested here because the block assigns m_status directly instead of going
    // through LXO_STEP.
    if (mesh.material && m_status == kLxoOk) {
        const std::string name = mesh.material->name;
        auto found = m_materials.find(name);
        if (found == m_materials.end()) {
            LXtMaterial copy = *mesh.material;
            // The entry's count also serves as the number of the latest map: three meshes with UVs
            // that share a material get maps 1, 2 and 3. A mesh without UVs leaves the count as it
            // is.
            copy.uvMapCount = mesh.uvs ? 1 : 0;
            found = m_materials.emplace(name, copy).first;
        } else if (mesh.uvs) {
            ++found->second.uvMapCount;
        }
        if (mesh.uvs) {
            char uvName[300];
            // Must build the same name as WriteMaterial does for this number, or the material's
            // layers would refer to a map that no mesh has.
            GetUvMapName(uvName, sizeof uvName, name.c_str(), int(found->second.uvMapCount));
            m_status = LxoTextTagChunk(this).Write(xFourCC("PART"), uvName);
            LXO_STEP(m_status,
                     LxoVectorChunk(this).Write(xFourCC("TXUV"), uvName, mesh.uvs[0], 2, mesh.vertexCount));
        }
        LXO_STEP(m_status, LxoTextTagChunk(this).Write(xFourCC("MATR"), name.c_str()));
    }
    LXO_STEP(m_status, LxoSurfaceItemChunk(this).Write(mesh.layerIndex, mesh.parentItem, mesh.parentLinkIndex));
    return m_status;
}

// Two items follow the layer: with the counter at 10, the replicator becomes item 11 and the mesh
// that carries its points item 12. The layer refers to 12 and the mesh item is given 11, so the
// replicator must be written first.
LxResult LxoWriter::WriteReplicator(uint32_t sourceItem, uint32_t count, const float (*points)[3],
                                    const float (*matrices)[9]) {
    const uint32_t c = m_itemCounter;
    uint32_t layerIndex = 0;
    if ((m_status = NextLayerIndex(layerIndex)) != kLxoOk)
        return m_status;
    LXtLayerChunk layer(uint16_t(layerIndex), c + 2);
    std::snprintf(layer.name, sizeof layer.name, "ReplicatorMesh %u -> %u", sourceItem, c + 1);
    char replicatorName[64];
    std::snprintf(replicatorName, sizeof replicatorName, "Replicate %u -> %u", sourceItem, c + 1);
    m_status = LxoLayerChunk(this).Write(layer);
    LXO_STEP(m_status, LxoPointsChunk(this).Write(points, count));
    // The matrices are passed as one flat run of floats, nine for each point.
    LXO_STEP(m_status, LxoVertexMapChunk(this).Write(matrices ? matrices[0] : nullptr, count, 9, xFourCC("XFRM"),
                                                     "Transform"));
    LXO_STEP(m_status, LxoReplicatorItemChunk(this).Write(sourceItem, replicatorName));
    LXO_STEP(m_status, LxoMeshItemChunk(this).Write(layerIndex, layer.name, c + 1));
    return m_status;
}

LxResult LxoWriter::WriteCamera(const LXtCamera& camera, const char* name, uint32_t* itemId) {
    m_status = LxoCameraItemChunk(this).Write(camera, name);
    // Saved before the transforms advance the counter.
    const uint32_t id = m_itemCounter;
    // Set as soon as the camera item is written, so the caller may hold an id even when a
    // transform below fails; the returned status decides.
    if (itemId && m_status == kLxoOk)
        *itemId = id;
    LXO_STEP(m_status, LxoRotationItemChunk(this).Write(id, 0, camera.rotation, name, nullptr));
    LXO_STEP(m_status, LxoTranslationItemChunk(this).Write(id, 1, camera.position, name));
    return m_status;
}

LxResult LxoWriter::WriteLight(const LXtLightInfo& light) {
    char name[sizeof light.name];
    // The bounded copy with a forced terminator keeps the string uses below inside the array even
    // when the name fills all 256 bytes.
    std::memcpy(name, light.name, sizeof name);
    name[sizeof name - 1] = 0;
    const std::string materialName = std::string("Mat-") + name;
    m_status = LxoLightMaterialItemChunk(this).Write(materialName.c_str(), light);
    LXO_STEP(m_status, LxoLightItemChunk(this).Write(light));
    // Read after the light item, not after its material, so the transforms attach to the light.
    const uint32_t id = m_itemCounter;
    // Links stay without gaps: the position takes 1 after a rotation, and 0 when there is none.
    uint32_t link = 0;
    if (light.options & kLxLightHasRotation) {
        LXO_STEP(m_status, LxoRotationItemChunk(this).Write(id, 0, light.rotation, name, nullptr));
        link = 1;
    }
    if (light.options & kLxLightHasPosition)
        LXO_STEP(m_status, LxoTranslationItemChunk(this).Write(id, link, light.position, name));
    if (m_status != kLxoOk)
        return m_status;
    // The shared light state changes only once all items of this light have been written.
    m_brightestLight = std::max(m_brightestLight, light.intensity);
    // Remembers the sun for WriteEnvironment. With several such lights, the last one written
    // counts.
    if (light.type == 5 || light.type == 6) {
        m_sunItem = id;
        m_overcast = light.overcast;
        m_sunDiscSize = light.size;
    }
    return m_status;
}
