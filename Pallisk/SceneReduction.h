// The reduction step of the receiver: nodes whose sync record asks for it
// are welded, turned into reduction objects and reduced by the scene
// optimizer; the optimizer's multiresolution scene then replaces the
// received one, each object at the level its record asks for.
#pragma once

#include "Pallisk/SceneReceiver.h"
#include "Trelmor/Trelmor/TrelmorInterface.h"

namespace kelvane {

// Converts only the geometry of nodes whose event hands over geometry and
// whose record names a reduction method.
class KELVANE_API C3DPalliskQuennerCreator : public C3DTrelmorObjectCreator {
public:
    C3DPalliskQuennerCreator(C3DScene* scene, CBVSceneReceiver::EventMap* events)
        : C3DTrelmorObjectCreator(kTrelmorOwnPoints), m_scene(scene), m_events(events) {}

    bool CanProcess(C3DSceneNode* node, C3DBaseObject* object) override;
    // The scene being converted.
    C3DScene* GetScene() const { return m_scene; }

private:
    C3DScene* m_scene;
    CBVSceneReceiver::EventMap* m_events;
};

// The reduction on any scene, without a socket or a host: nodes whose record
// names a method use it, the others the given method at ratio 1.0. The
// scene to use from now on; when it is a new one, the caller owns both.
KELVANE_API C3DScene* DoOptimization(C3DScene* scene, unsigned int preprocessFlags,
                                     CTandrel::OptimizationMethod method);

}  // namespace kelvane
