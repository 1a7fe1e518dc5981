// Doubly linked lists of the LightWave loader. Every record kept in a list
// begins with the two pointers next and prev; a list is a pointer to its
// first record, null when empty.
#pragma once

// The common head of every list record.
struct st_lwNode {
    st_lwNode* next;
    st_lwNode* prev;
};

// Appends item at the end of *list. The item's own links are not cleared:
// callers pass zero-filled records.
void lwListAdd(void** list, void* item);

// The last record of the list a run of appends last went to, so that a
// file with many chunks of one kind appends each in one step rather than
// walking from the head every time. Valid while only lwListAdd with this
// tail appends to that list.
struct LwListTail {
    void** list = nullptr;
    st_lwNode* last = nullptr;
};
// lwListAdd through tail: walks to the end only when the list differs from
// the one tail last appended to.
void lwListAdd(void** list, void* item, LwListTail* tail);
// Inserts item before the first record that compares greater than it, so
// records that compare equal keep the order in which they were inserted.
void lwListInsert(void** list, void* item, int (*compare)(void* record, void* item));
// Calls free on every record from the head.
void lwListFree(void* list, void (*release)(void*));
