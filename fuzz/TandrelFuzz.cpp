// Reads sync records from arbitrary bytes, both as a saved record (Load) and
// as a message bag holding one (GetTandrel), then decodes everything a record
// carries: GUID-action arrays, layers, merged nodes, GUID lists, BIM topics.
// Bad input must fail cleanly: no crash, no leak, no huge allocation. A record
// that loaded saves and loads again.
#include <cstddef>
#include <cstdint>

#include "Pallisk/Tandrel.h"
#include "ToolsModule/CustomData.h"

using namespace kelvane;

namespace {

void decodeAll(CTandrel& record) {
    CGuidActionArrayBase actions;
    record.GetQueryGuids(actions);
    for (int i = 0; i < actions.GetSize(); ++i) {
        CXArray<unsigned long long> members;
        actions[i].m_record.GetNodeGuids(members, true);
    }
    CXArray<CTandrel::Layers> layers;
    record.GetLayers(layers);
    CXArray<unsigned long long> guids;
    record.GetGuids(guids);
    record.GetDeletedGuids(guids);
    record.GetQueryGroupsCollapsedKeys(guids);
    record.GetNodeGuids(guids, true);
    record.LoadBimMap();
    CXArray<CXTString<char> > topics;
    record.GetRuntimeBimTopics(topics);
    for (int i = 0; i < topics.GetSize(); ++i) {
        CXArray<CTandrel::BimInfo> entries;
        record.GetRuntimeBimKeyByTopic(topics[i], entries);
    }
    record.FlushBim();
    double ratio = 0;
    CTandrel::OptimisationInfo info;
    record.GetOptimisationMethod(ratio, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    CTandrel record;
    if (record.Load(data, static_cast<unsigned int>(size))) {
        decodeAll(record);
        void* saved = nullptr;
        unsigned int savedSize = 0;
        if (!record.Save(saved, savedSize))
            __builtin_trap();
        CTandrel again;
        bool const reloaded = again.Load(saved, savedSize);
        CCustomData::Free(saved);
        if (!reloaded)
            __builtin_trap();
    } else {
        decodeAll(record);
    }
    CCustomData bag;
    if (CCustomData::SerializeFromData(bag, data, size)) {
        CTandrel message;
        message.GetTandrel(bag);
        decodeAll(message);
    }
    return 0;
}
