// Test helper: refuses the Nth block as CountedMemoryRefusal does and counts
// the blocks of the core's allocator not yet released, so that a test can
// show that an operation refused its memory keeps nothing it took.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "3DModule/3DAnimatable.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "CountedMemoryRefusal.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XApp.h"
#include "ToolsModule/XException.h"

namespace kelvane {

// The thread exceptions' registry is made at the first exception raised and
// lives on: a count of the blocks kept makes it before the count starts.
inline void MakeThreadExceptionRegistry() {
    try {
        xThrowMemoryException();
    } catch (...) {
    }
    XDeleteThreadException();
}

// What the library makes once and keeps for good, made before a count of
// kept blocks starts: the thread exceptions' registry (with the table of
// exit callbacks it registers in); the application object that files ask
// for; the registry of file kinds, made at the first look-up of a file's
// kind; the index of key classes that every
// keyframable object shares, made by the first one constructed, with its
// entries made at the first key evaluated; and the index maps this thread
// keeps from one cleaning of a face list to the next. Nothing else: a block
// kept by the first run of an operation and not by later ones still counts.
inline void MakeOncePerProcessBlocks() {
    MakeThreadExceptionRegistry();
    XGetApp();
    fileRegisterFiles();
    C3DKeyframable keyframable;
    keyframable.AddKey(0, new C3DFloatKey(kKeyDiffuseFactor));
    keyframable.Evaluate(0, kKeyDiffuseFactor);
    std::unique_ptr<C3DSceneNode> const cube(CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 0, 0));
    cube->GetGeomObject()->Clean();
}

// Runs operation() with its first block refused, then its second, and so
// on until a run is refused none, which must end well (operation answers
// whether it did; a thrown exception of the system counts as not, any other
// fails the test). No run may leave a block behind.
template <class OPERATION>
void ExpectEachRefusalKeepsNothing(OPERATION operation) {
    RefuseEachBlock([&](uint64_t refused) {
        MakeThreadExceptionRegistry();
        bool done = false;
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { done = operation(); });
        EXPECT_FALSE(run.foreign) << "an exception not of the system";
        EXPECT_EQ(CountedMemoryRefusal::live, 0);
        if (run.blocks < refused) {
            EXPECT_TRUE(done);
        }
    });
}

// Both sweeps over `run` on a fresh object that `fill` sets up: each refusal
// leaves the object sound (ExpectEachRefusalLeavesItSound) and keeps no
// block.
template <class Object, class Fill, class Operation, class State>
void ExpectEachRefusalLeavesItSoundAndKeepsNothing(Fill fill, Operation run, State state, bool keptOnThrow) {
    ExpectEachRefusalLeavesItSound<Object>(fill, run, state, keptOnThrow);
    ExpectEachRefusalKeepsNothing([&] {
        Object object;
        fill(object);
        run(object);
        return true;
    });
}

}  // namespace kelvane
