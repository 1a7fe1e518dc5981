// Names for export and after import: CheckNames makes a node or material
// name fit a format's name rule (length, allowed characters, a default for
// empty names, uniqueness), SetDefaultName gives unnamed nodes a numbered
// name after their object's type.
#include "3DModule/3DBaseObject.h"
#include "3DModule/3DScene.h"
#include "CommonClass/IntMap.h"

namespace kelvane {

namespace {

bool IsIdentifierCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

CXTString<char> CheckNames(CXTString<char> const& name, CXStringHashSet& taken, unsigned int maxLength,
                           unsigned int flags, CXTString<char> const& defaultName, CUniqueNameHints* hints) {
    CXTString<char> result = name;
    if ((flags & kNameEmptyTakesDefault) && result.IsEmpty())
        result = defaultName;
    if (flags & kNameIdentifierOnly) {
        // Only the given name's own characters: a default name stays as it is.
        for (int i = 0; i < name.GetLength() && i < result.GetLength(); ++i)
            if (!IsIdentifierCharacter(result[i]))
                result.SetAt(i, '_');
    } else if (flags & kNameBlanksToUnderscore) {
        result.Replace(" ", "_");
    }
    int const length = maxLength == 0 ? -1 : int(maxLength & kNameRuleLengthMask);
    return GetUniqueName(taken, result, length, true, hints);
}

void SetDefaultName(C3DScene* scene) {
    if (!scene)
        return;
    CIntMap counters;
    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const node = scene->GetNextNode(object, cursor)) {
        if (!object || !node->GetName().IsEmpty())
            continue;
        int counter = 0;
        counters.Find(int(object->GetKindOf()), counter);
        counters.Insert(int(object->GetKindOf()), ++counter);
        CXTString<char> text;
        text.Format("%s %d", object->GetTypeString().GetString(), counter);
        node->SetName(text);
    }
}

}  // namespace kelvane
