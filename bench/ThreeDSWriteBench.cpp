// Writing a .3ds file of a chain of nested groups: N groups, each under the
// one before and moved a step along X, a cube under the deepest. Every group
// is a dummy of the keyframer section and carries the box of all below it.
// Arg 0 is N. One iteration is one save of the same scene.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/Io3dmgrConfig.h"

using namespace kelvane;

namespace {

C3DScene* nestedGroups(int levels) {
    C3DScene* const scene = new C3DScene;
    C3DObjectCreator creator;
    C3DSceneNode* parent = nullptr;
    for (int level = 0; level < levels; ++level) {
        C3DSceneNode* const group = new C3DSceneNode(creator.GetNewGroupObject());
        group->SetName(("Group" + std::to_string(level)).c_str());
        C4x4TMatrix<float> matrix;
        matrix.SetTranslation(1.0f, 0.0f, 0.0f);
        static_cast<C3DMatrixKey*>(group->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
        group->KeyframesChanged(kKeyMatrix);
        scene->AddNode(parent, group, true);
        parent = group;
    }
    scene->AddNode(parent, CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, true, 1, kNewChannelID), true);
    return scene;
}

void BM_Write3dsNestedGroups(benchmark::State& state) {
    int const levels = int(state.range(0));
    C3DScene* const scene = nestedGroups(levels);
    std::string const path = "/tmp/ThreeDSWriteBench-" + std::to_string(levels) + ".3ds";
    for (auto _ : state) {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
        C3DStudioIo parser(io);
        CSceneExportOptions options;
        if (!parser.Save(path.c_str(), scene, options))
            state.SkipWithError("save failed");
    }
    std::remove(path.c_str());
    DeleteMe(scene);
    state.SetItemsProcessed(state.iterations() * levels);
}
BENCHMARK(BM_Write3dsNestedGroups)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
