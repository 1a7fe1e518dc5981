// LxoWriteRecords: the plain records that the LXO item writers take their
// values from (render settings, materials with texture layers and fur, and the
// camera, light and static-mesh records), with the defaults each initialiser
// gives. Strings are fixed arrays; only a material's layer array is owned.
#pragma once

#include <cstdint>
#include <vector>

// Visibility bits of st_LXpShadeFlags::visibility.
enum : uint32_t {
    // A surface that casts shadows and is seen by the camera has 0x110, bits 4 and 8. Bits 6 and 7
    // have no name here.
    kLxShadeCastShadows = 1u << 4,
    kLxShadeReceiveShadows = 1u << 5,
    kLxShadeVisibleCamera = 1u << 8,
    kLxShadeVisibleIndirect = 1u << 9,
    kLxShadeVisibleReflection = 1u << 10,
    kLxShadeVisibleRefraction = 1u << 11,
};

// Used at two levels: WriteRenderItems hands the render settings' copy to the default shader, and
// WriteMaterial hands each material's own copy to the shader that closes its mask.
struct st_LXpShadeFlags {
    float shadingRate;
    float directMultiplier;
    float indirectMultiplier;
    float indirectSaturation;
    uint32_t indirectType;  // index into s_indirectTypeNames
    uint32_t visibility;    // kLxShade* bits

    void Init();
};

// Bits of LXtRenderSettings::flags.
enum : uint32_t {
    kLxRenderToneByWhite = 1u << 0,
    kLxRenderCaustics = 1u << 1,
    kLxRenderRayShadow = 1u << 2,
    kLxRenderGlobalIllumination = 1u << 3,
    kLxRenderIrradianceCache = 1u << 4,
    kLxRenderGlobalSuper = 1u << 5,
    kLxRenderDisplacement = 1u << 6,
    kLxRenderDisplacementSmooth = 1u << 7,
    kLxRenderReflectionDepth = 1u << 8,
    kLxRenderRefractionDepth = 1u << 9,
    kLxRenderBloom = 1u << 10,
};

// Environment kinds (bits 0-2 of LXtRenderSettings::environment); bits 3-6 are
// the visibility of the environment item to camera, indirect, reflection and
// refraction rays.
enum : uint8_t {
    // WriteEnvironment masks the kind with 7, so a new kind must fit in three bits. It already
    // uses 5 internally for a sky without a sun, and 5 to 7 all end as a black environment.
    kLxEnvironmentSky = 0,
    kLxEnvironmentImage = 1,
    kLxEnvironmentColor = 2,
    kLxEnvironmentGradient2 = 3,
    kLxEnvironmentGradient4 = 4,
};

// Render output kinds.
enum : uint32_t {
    // These values index the kOutputs table in LxoWriter::WriteRenderItems, so their order and the
    // table's rows must change together. A value above 3 is written as the final colour.
    kLxOutputFinalColor = 0,
    kLxOutputOcclusion = 1,
    kLxOutputDepth = 2,
    kLxOutputShadow = 3,
};

// Declared ahead because the render settings hold a pointer to a layer before the layer type is
// defined.
struct LXtMaterialLayer;

struct LXtRenderSettings {
    uint32_t flags;
    st_LXpShadeFlags shading;
    // Kind and visibility share this byte: 0x79 is an image environment (1) with all four
    // visibility bits set (0x78).
    uint8_t environment;
    float environmentRadiance;
    float environmentColor[3];
    float zenithColor[3];
    float nadirColor[3];
    float skyColor[3];
    float groundColor[3];
    float skyExponent;
    float groundExponent;
    // Borrowed, not owned, so it must stay alive until the render items are written. It is read
    // only for kLxEnvironmentImage, where null makes WriteEnvironment return kLxoWriteError.
    const LXtMaterialLayer* environmentImage;
    float ambientColor[3];
    float ambientRadiance;
    uint32_t resolution[2];
    uint32_t bucketSize;
    uint32_t outputKind;
    uint32_t reflectionDepth;
    uint32_t refractionDepth;
    uint32_t globalRays;
    uint32_t globalLimit;
    uint32_t irradianceRays;
    uint32_t irradianceValues;
    uint32_t irradianceGradients;  // s_renderIrrGradNames
    uint32_t aaFilter;             // s_renderAAFilterNames
    uint32_t aaSamples;
    uint32_t caustics;             // s_renderCausticNames
    uint32_t subsurface;           // s_renderSubSurfNames
    uint32_t causticTotal;
    uint32_t causticLocal;
    float gamma;
    float rayThreshold;
    float fineRate;
    float fineThreshold;
    float displacementRate;
    float displacementRatio;
    float edgeMinimum;
    float globalRange;
    float irradianceRate;
    float irradianceRatio;
    float bloomThreshold;
    float bloomRadius;
    float depthMaximum;
    uint32_t occlusionRays;
    float occlusionRange;

    void Init();
};

// One record serves two sorts of layer: with an empty imagePath WriteMaterial writes a constant
// colour item from color, otherwise an image map with its own texture locator.
struct LXtMaterialLayer {
    uint32_t effect;  // s_materialMapNames
    // Room for any path the system takes (PATH_MAX): a cut path names
    // another file.
    char imagePath[4096];
    // Item id of the still that holds the image, with 0 meaning not written yet. WriteMaterial
    // then writes or looks up the still and stores the id in its own copy of the layer, so the
    // caller's record stays unchanged.
    uint32_t videoStillItem;
    float color[3];
    uint32_t blend;       // s_blendNames
    uint32_t alpha;       // s_alphaModeNames
    uint32_t projection;  // s_projectionNames, 1 is "uv"
    uint32_t tileU;       // s_tileModeNames
    uint32_t tileV;
    uint32_t projectionAxis;
    float wrapU;
    float wrapV;
    float position[3];
    float rotation[3];
    float scale[3];
    uint8_t invert;
    uint8_t invertColors;
    float opacity;
    float minimum;
    float maximum;

    // Sets nothing by itself: a plain local variable has indeterminate fields, while
    // value-initialisation with empty braces zeroes them.
    LXtMaterialLayer() = default;
    LXtMaterialLayer(uint32_t effect, const char* path, uint32_t projection, uint32_t tileU, uint32_t tileV);
    LXtMaterialLayer(uint32_t effect, const float color[3]);
    void Init(uint32_t effect, uint32_t projection, uint32_t tileU, uint32_t tileV);

private:
    void SetDefaults();
};

struct st_LXpFurParms {
    float spacing;
    float length;
    float width;
    float flex;
    float density;
    float display;
    float bumpAmplitude;
    float curls;
    float clumps;
    float clumpSize;
    float taper;
    float yOffset;
    float stripRotation;
    float rootBend;
    float rate;
    float angle;
    float guideBlend;
    float positionJitter;
    float scaleJitter;
    float normalJitter;
    float growthJitter;
    uint32_t maxSegments;
    uint32_t type;  // s_furTypeNames
    uint32_t furOnly;
    uint32_t seed;
    uint32_t adaptive;
    uint32_t autoFade;
    uint32_t guides;  // s_furGuideNames
    float guideRange;
    float guideLength;
    // Nonzero makes WriteMaterial add a fur item at link 1 of the material's mask, which moves the
    // texture layers on to start at link 2.
    uint32_t enabled;
    uint32_t tangentShading;

    void Init();
};

// Option bits of LXtMaterial::options.
enum : uint8_t {
    kLxMaterialPhysical = 1u << 0,
    kLxMaterialReflectionBlur = 1u << 2,
    kLxMaterialSameSurface = 1u << 3,
};

// Everything in a material except the owning layer array. It has no constructor of its own, so
// value-initialising it zeroes every field, which the default constructor of LXtMaterial relies
// on.
struct LXtMaterialFixed {
    // Number of UV maps that static meshes have written for this material. The writer keeps it in
    // its table's copy, and a count above 1 makes WriteMaterial repeat the UV-projected image
    // layers once for each map.
    uint32_t uvMapCount;
    // Key of the writer's material table and text of the MATR tag. Materials with equal names
    // share one entry, filled from the first one entered.
    char name[256];
    // When not empty, WriteMaterial passes the whole material to WriteMaterialPreset and writes no
    // mask, layers or shader itself.
    char presetPath[256];
    float diffuseColor[3];
    float specularColor[3];
    float reflectionColor[3];
    float transparencyColor[3];
    float subsurfaceColor[3];
    float luminousColor[3];
    float exitColor[3];
    float diffuseAmount;
    float specularAmount;
    float reflectionAmount;
    float transparencyAmount;
    float subsurfaceAmount;
    float luminousIntensity;
    float clearcoatAmount;
    float dissolve;
    float bump;
    float roughness;
    float anisotropy;
    float specularFresnel;
    float reflectionFresnel;
    float refractiveIndex;
    float dispersion;
    float transparentRoughness;
    float transparentDistance;
    float subsurfaceDistance;
    float subsurfacePhase;
    uint32_t reflectionType;
    uint32_t reflectionRays;
    uint32_t transparencyRays;
    uint32_t subsurfaceSamples;
    uint8_t options;  // kLxMaterial* bits
    st_LXpShadeFlags shading;
    float displacement;
    uint32_t doubleSided;
    st_LXpFurParms fur;
};

// Copying a material copies its layers too, so the writer's table does not depend on the caller's
// object after it has been entered.
struct LXtMaterial : LXtMaterialFixed {
    std::vector<LXtMaterialLayer> layers;

    // The explicit base initialiser zeroes all fixed fields; without it they would be
    // indeterminate.
    LXtMaterial() : LXtMaterialFixed() {}
    // colour: red in the top byte, then green and blue; the alpha byte is unused.
    LXtMaterial(const char* name, uint32_t color);
    void Init(const char* name, float red, float green, float blue);
    void Init(const char* name, const char* presetPath);
};

// Has no initialiser, so the caller must fill every field before passing it to WriteCamera.
struct LXtCamera {
    uint32_t projectionType;  // s_cameraTypeNames
    float position[3];
    float rotation[3];
    float focusDistance;
    float focalLength;
    float apertureX;
    float apertureY;
    float offsetX;
    float offsetY;
    float fStop;
    float distortion;
};

// Option bits of LXtLightInfo::options.
enum : uint8_t {
    kLxLightVisible = 1u << 0,
    kLxLightShadows = 1u << 1,
    kLxLightVolumetrics = 1u << 2,
    // The two transform bits decide which items WriteLight adds after the light; with a bit clear,
    // the matching array gets no transform item.
    kLxLightHasPosition = 1u << 3,
    kLxLightHasRotation = 1u << 4,
};

struct LXtLightInfo {
    uint8_t options;
    // Types 5 and 6 also make the light the sun that a sky environment refers to.
    uint32_t type;  // s_lightTypeNames
    char name[256];
    float color[3];
    float position[3];
    float rotation[3];
    float intensity;
    float density;
    float scatteringColor[3];
    float scattering;
    float attenuation;
    float shift;
    uint32_t volumetricSamples;
    float volumetricRadius;
    float base;
    float height;
    float coneAngle;
    float edgeAngle;
    float width;
    float areaHeight;
    float length;
    float longitude;
    float latitude;
    float time;
    uint16_t day[2];
    float timeZone;
    float north;
    float haze;
    // Share of overcast sky for a sun light: 0 gives only the clear sky item, 1 only the overcast
    // one, and values between give both.
    float overcast;
    uint32_t samples;
    // For a sun light this is also kept as the disc size handed to the sky environment items.
    float size;
    char fileName[512];
};

// All pointers are borrowed and need to live only for the WriteStaticMesh call. Vertices, normals
// and UVs run in parallel with vertexCount entries each; normals, uvs and material may be null.
struct LXtStaticMesh {
    const float (*vertices)[3];
    const float (*normals)[3];
    // Written only when material is set too, because the map's name is built from the material's
    // name.
    const float (*uvs)[2];
    uint32_t vertexCount;
    const uint32_t (*triangles)[3];
    uint32_t triangleCount;
    const LXtMaterial* material;
    uint32_t layerIndex;
    uint32_t parentItem;
    uint32_t parentLinkIndex;
};
