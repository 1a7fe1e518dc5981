// Doubly linked lists of the LightWave loader (see list.h).
#include "3DModule/IO/Lightwave/list.h"

void lwListAdd(void** list, void* item) {
    LwListTail tail;
    lwListAdd(list, item, &tail);
}

void lwListAdd(void** list, void* item, LwListTail* tail) {
    st_lwNode* const node = static_cast<st_lwNode*>(item);
    // Walked again for another list, an empty one (a new layer's maps may
    // sit where a freed layer's did) or one appended to without the tail.
    if (tail->list != list || !tail->last || !*list || tail->last->next) {
        tail->list = list;
        tail->last = static_cast<st_lwNode*>(*list);
        while (tail->last && tail->last->next)
            tail->last = tail->last->next;
    }
    if (!tail->last)
        *list = node;
    else {
        tail->last->next = node;
        node->prev = tail->last;
    }
    tail->last = node;
}

void lwListInsert(void** list, void* item, int (*compare)(void* record, void* item)) {
    st_lwNode* const node = static_cast<st_lwNode*>(item);
    if (!*list) {
        *list = node;
        return;
    }
    st_lwNode* record = static_cast<st_lwNode*>(*list);
    st_lwNode* last = nullptr;
    for (; record; last = record, record = record->next)
        if (compare(record, node) > 0)
            break;
    if (!record) {
        last->next = node;
        node->prev = last;
        return;
    }
    node->next = record;
    node->prev = record->prev;
    if (record->prev)
        record->prev->next = node;
    else
        *list = node;
    record->prev = node;
}

void lwListFree(void* list, void (*release)(void*)) {
    st_lwNode* record = static_cast<st_lwNode*>(list);
    while (record) {
        st_lwNode* const next = record->next;
        release(record);
        record = next;
    }
}
