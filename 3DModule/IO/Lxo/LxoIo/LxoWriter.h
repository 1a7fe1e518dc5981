// LxoWriter: whole LXO files from the chunk and item writers. The order of a
// file: tags entered (AddMaterialTag), the header (FORM, VRSN, TAGS, CHNM),
// geometry and items, then the render items, which also write the materials
// collected in the table; the destructor completes the FORM size.
#pragma once

#include <cstdint>
#include <string>

#include "3DModule/IO/Lxo/LxoIo/LxoWriteData.h"

class LxoWriter : public LxoWriteData {
public:
    LxoWriter(const char* path, const char* const* channelNames, uint32_t count)
        : LxoWriteData(path, channelNames, count) {}

    bool IsLxoValid() const { return IsOpen(); }

    // "_SolidColor 0x%06x" of an RGBA word (red in the top byte).
    static std::string ColorTag(uint32_t color);

    void AddMaterialTag(const char* name) { AddTag(name); }
    void AddMaterialTag(uint32_t color) { AddTag(ColorTag(color).c_str()); }

    LxResult WriteFileHeader(const char* text);
    LxResult WriteRenderItems(const LXtRenderSettings& settings, uint32_t shadingItem, bool shortForm);

    // Curves of 1,024 points or more are written as consecutive curves that
    // share their end points, since one 'CURV' holds at most 1,023.
    LxResult WriteCurve(const float (*points)[3], uint32_t count, float radius, uint32_t color);
    LxResult WriteCurve(const float (*points)[3], uint32_t count, float radius, const LXtMaterial& material);
    LxResult WriteCurveData(const float (*points)[3], uint32_t count, float radius, const char* tag);
    LxResult WriteLineString(const float (*points)[3], uint32_t count, float radius, uint32_t color);
    LxResult WriteLineString(const float (*points)[3], uint32_t count, float radius, const LXtMaterial& material);
    LxResult WriteStaticMesh(const LXtStaticMesh& mesh);
    LxResult WriteReplicator(uint32_t sourceItem, uint32_t count, const float (*points)[3],
                             const float (*matrices)[9]);
    LxResult WriteCamera(const LXtCamera& camera, const char* name, uint32_t* itemId);
    LxResult WriteLight(const LXtLightInfo& light);

private:
    // Enters the material of a colour tag (or a copy of material) unless the table has it.
    std::string EnterColorMaterial(uint32_t color);
    std::string EnterMaterial(const LXtMaterial& material);
    LxResult WriteCurvePieces(const float (*points)[3], uint32_t count, float radius, const char* tag);
    LxResult WriteSegments(const float (*points)[3], uint32_t count, float radius, const char* tag);
};
