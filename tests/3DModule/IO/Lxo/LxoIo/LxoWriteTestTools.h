// Test helper for the LXO writers: writes a file through an LxoWriteData that
// knows every channel the item writers set, and reads files back either as
// bytes or as a log of items and sub-chunks through an LxoReader.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"
#include "3DModule/IO/Lxo/LxoIo/LxoReader.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriteData.h"

namespace lxowrite {

// Every channel name that the item writers set.
inline std::vector<std::string> AllChannels() {
    // The adjacent literals join into one string that is split at whitespace, so a line that is
    // continued has to end in a space; without it, the names on both sides of the break would
    // merge into one. A name missing from this table gets index 0 when looked up, and the
    // sub-chunk that would set it is refused.
    std::istringstream in(
        "aa aaFilter adaptive alpha ambRad angle aniso apertureX apertureY attenuate autoFade base blend bloom "
        "bloomRad bloomThr blueInv bucketX bucketY bump bumpAmp causEnable causLocal causTotal clamp clumpSize "
        "clumps coatAmt cone curls currentE currentS curves day dblSided density depthMax diffAmt dirMult disc "
        "dispEnable dispRate dispRatio dispSmooth disperse displace display dissolve dist distort drawSize edge "
        "edgeMin enable fStop fast filename fineRate fineThresh flex focalLen focusDist fps furOnly gamma globCaus "
        "globEnable globLimit globRange globRays globSubs globSuper gndExp greenInv growthJitter guideBlend "
        "guideLength guideRange guides haze height indMult indSat indType invert irrCache irrGrads irrRate "
        "irrRatio irrRays irrVals lat length lon max maxSegment min normalize north nrmJitter occlRange occlRays "
        "offsetX offsetY opacity order physical posJitter projAxis projType radiance radius rate rayShadow "
        "rayThresh redInv refIndex reflAmt reflBlur reflDepth reflFres reflRays reflType refrDepth render resX "
        "resY rootBend rough sameSurf samples scattering sceneE sceneS sclJitter seed shadCast shadRecv shadType "
        "shadeRate shift skyExp specAmt specFres spread stripRot subsAmt subsDist subsPhase subsSmps sunPos "
        "tanShade taper tileU tileV time timeSys timeZone toneAmt tranAmt tranDist tranRays tranRough type "
        "visCam visInd visRefl visRefr visible volumetrics vrad vsamples white width wrapU wrapV yOffset");
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Binary mode keeps line-end translation from changing the byte counts on Windows. A file that
// cannot be opened gives an empty string and no error, so the caller's comparison has to notice
// it.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes 'FORM' 'LXOB' and a 'CHNM' of all channels, then whatever body writes.
inline LxResult WriteLxo(const std::string& path, const std::function<LxResult(LxoWriteData&)>& body) {
    // The pointers below point into these strings, so the list must not change while they are in
    // use. Being declared before the writer, it also outlives it.
    const std::vector<std::string> names = AllChannels();
    std::vector<const char*> pointers;
    for (const std::string& n : names)
        pointers.push_back(n.c_str());
    LxoWriteData writer(path.c_str(), pointers.data(), uint32_t(pointers.size()));
    LxResult r = LxoFileChunk(&writer).Write();
    if (r == kLxoOk) {
        // The channel table goes out before body runs, because the items refer to channels by
        // their index in it.
        r = writer.BeginChunk(kelvane::xFourCC("CHNM"));
        if (r == kLxoOk)
            r = writer.WriteChannels();
        if (r == kLxoOk)
            r = writer.EndChunk();
    }
    // The writer is still open while body runs and is destroyed on return, so the file should be
    // read only after WriteLxo has returned. If the header or table failed, body is not called.
    return r == kLxoOk ? body(writer) : r;
}

inline std::string Num(float v) {
    char text[32];
    // %g gives six significant digits and drops trailing zeros: 0.5f becomes "0.5" and 1.0f
    // becomes "1". Small rounding errors therefore do not show in the log.
    std::snprintf(text, sizeof text, "%g", double(v));
    return text;
}

// Logs items and their sub-chunks as text lines: "ITEM type 'name'",
// "LINK name target index", "name=I 5" / "name=F 0.5" / "name=S text",
// "CHNS name value", "CHNV name a b c", "LAYR a b c", "UNIQ text".
class ItemLog : public LxoReader {
public:
    using LxoReader::LxoReader;
    std::vector<std::string> log;
    // Runs parallel to the ITEM lines of the log, which leave the id out.
    std::vector<uint32_t> ids;

    LxResult ProcessItem(const char* type, const char* name, uint32_t id) override {
        ids.push_back(id);
        return Add("ITEM " + std::string(type) + " '" + name + "'");
    }
    LxResult ProcessItemLink(const char* name, uint32_t target, uint32_t index) override {
        return Add("LINK " + std::string(name) + " " + std::to_string(target) + " " + std::to_string(index));
    }
    LxResult ProcessItemLayer(uint32_t a, uint32_t b, uint32_t c) override {
        return Add("LAYR " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    }
    LxResult ProcessItemId(const char* text) override { return Add("UNIQ " + std::string(text)); }
    LxResult ProcessItemChannelGeneral(uint32_t channel, uint16_t type, uint32_t, int32_t i, float f,
                                       const char* s) override {
        std::string value;
        // The low four bits choose which argument holds the value. The default case builds a
        // string from s, so s must not be null there.
        switch (type & 0xF) {
        case 1: value = "I " + std::to_string(i); break;
        case 2: value = "F " + Num(f); break;
        default: value = "S " + std::string(s); break;
        }
        return Add(std::string(GetChannelName(channel)) + "=" + value);
    }
    LxResult ProcessItemChannelString(const char* name, const char* value) override {
        return Add("CHNS " + std::string(name) + " " + value);
    }
    LxResult ProcessItemChannelVector(const char* name, uint16_t, uint16_t) override {
        // Starts the line without values; ProcessItemChannelVectorValue appends them to it.
        return Add("CHNV " + std::string(name));
    }
    LxResult ProcessItemChannelVectorValue(const char*, uint16_t, int32_t, float f, const char*) override {
        // Needs a line to extend, since back() on an empty log is undefined, so the vector has to
        // be announced first. Values 0, 0.5 and 1 turn "CHNV x" into "CHNV x 0 0.5 1".
        log.back() += " " + Num(f);
        return kLxoOk;
    }
    LxResult ProcessItemGradient(const char* name, uint32_t envelope, uint32_t value, const char* a,
                                 const char* b) override {
        // A null string is logged as '-', which keeps it apart from an empty one and avoids
        // building a string from null.
        return Add("GRAD " + std::string(name) + " " + std::to_string(envelope) + " " + std::to_string(value) +
                   " '" + (a ? a : "-") + "' '" + (b ? b : "-") + "'");
    }
    LxResult ProcessEnvelope(uint32_t index, uint32_t type) override {
        return Add("ENVL " + std::to_string(index) + " " + std::to_string(type));
    }

private:
    // Returns kLxoOk so that a handler can log and report success in one statement.
    LxResult Add(const std::string& line) {
        log.push_back(line);
        return kLxoOk;
    }
};

}  // namespace lxowrite
