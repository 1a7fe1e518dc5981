// ExchangerCallbacks: records in the bags of nodes and materials, and the
// per-item update decision both ends of an exchange share.
#include "Pallisk/DataExchanger.h"

#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"

namespace kelvane {

namespace {
// Runtime GUID flag that forces an update whatever the time stamps say.
constexpr unsigned int kForceUpdateFlag = 0x1;
}  // namespace

unsigned int ExchangerCallbacks::GetUpdateMode(CTandrel::DataType type, unsigned long long, CTandrel& incoming,
                                               const CTandrel& existing, bool inherit) const {
    // The target block of a target-based reduction belongs to the receiving side.
    if (inherit)
        incoming.InheritFromReceiverData(existing);
    bool const changed =
        (incoming.GetRuntimeGuidFlags() & kForceUpdateFlag) != 0 || incoming.CompareModifiedTime(existing) > 0;
    if (!changed)
        return CGuidActionBase::ActionNothing;
    switch (type) {
    case CTandrel::DataTypeMaterial:
        return CGuidActionBase::ActionUpdateMaterial;
    case CTandrel::DataTypeNode:
        return incoming.CompareChecksum(existing) && incoming.CompareOptimizationMethod(existing)
                   ? CGuidActionBase::ActionUpdateNode
                   : CGuidActionBase::ActionUpdateNodeAndGeometry;
    default:
        return CGuidActionBase::ActionNothing;
    }
}

bool ExchangerCallbacks::GetTandrel(const void* item, CTandrel::DataType type, CTandrel& record) {
    if (!item)
        return false;
    if (type == CTandrel::DataTypeNode)
        return GetTandrel(static_cast<const C3DSceneNode*>(item), record);
    if (type == CTandrel::DataTypeMaterial)
        return GetTandrel(static_cast<const C3DMaterial*>(item), record);
    return false;
}

bool ExchangerCallbacks::SetTandrel(void* item, CTandrel::DataType type, const CTandrel& record) {
    if (!item)
        return false;
    if (type == CTandrel::DataTypeNode)
        return record.SetTandrel(static_cast<C3DSceneNode*>(item)->GetCustomData());
    if (type == CTandrel::DataTypeMaterial)
        return record.SetTandrel(static_cast<C3DMaterial*>(item)->GetCustomData());
    return false;
}

bool ExchangerCallbacks::GetTandrel(const C3DSceneNode* node, CTandrel& record) {
    if (!node)
        return false;
    record.GetTandrel(node->GetCustomData());
    return true;
}

bool ExchangerCallbacks::GetTandrel(const C3DMaterial* material, CTandrel& record) {
    if (!material)
        return false;
    record.GetTandrel(material->GetCustomData());
    return true;
}

bool ExchangerCallbacks::SetTandrel(C3DSceneNode* node, const CTandrel& record) {
    // The caller's record is marked as a node record even when there is no node.
    const_cast<CTandrel&>(record).SetDataType(CTandrel::DataTypeNode);
    return node && record.SetTandrel(node->GetCustomData());
}

bool ExchangerCallbacks::SetTandrel(C3DMaterial* material, const CTandrel& record) {
    const_cast<CTandrel&>(record).SetDataType(CTandrel::DataTypeMaterial);
    return material && record.SetTandrel(material->GetCustomData());
}

}  // namespace kelvane
