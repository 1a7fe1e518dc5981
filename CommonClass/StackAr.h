// CStack: last-in first-out stack on an array that doubles when full, for the
// depth-first walks over faces and nodes.
#pragma once

#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

template <class T>
class AbsStack {
public:
    virtual ~AbsStack() = default;
    virtual void Push(T const& p_item) = 0;
    virtual void Pop() = 0;
    virtual void Pop(T& p_item) = 0;
    virtual T const& Top() const = 0;
    virtual bool IsEmpty() const = 0;
    virtual bool IsFull() const = 0;
    virtual void MakeEmpty() = 0;
};

template <class T>
void xDeleteItems(T* p_items, int p_count) {
    if (!p_items)
        return;
    xTDestroyArray(p_items, static_cast<unsigned long>(p_count));
    xdelete(p_items);
}

// Item storage shared by the stack and the queue: n default-constructed items
// in one block from the core's allocator. An item refused its memory takes
// the items made before it and the block with it.
template <class T>
T* xNewItems(int p_count) {
    T* items = static_cast<T*>(xnewOrThrow(size_t(p_count) * sizeof(T)));
    int made = 0;
    try {
        for (; made < p_count; ++made)
            ::new (static_cast<void*>(items + made)) T();
    } catch (...) {
        xDeleteItems(items, made);
        throw;
    }
    return items;
}

// Fills new storage of count items with fill(items); storage whose filling
// was refused memory goes, and the old storage stays the container's.
template <class T, class FILL>
T* xFilledItems(int p_count, FILL&& fill) {
    T* const items = xNewItems<T>(p_count);
    try {
        fill(items);
    } catch (...) {
        xDeleteItems(items, p_count);
        throw;
    }
    return items;
}

template <class T>
class CStack : public AbsStack<T> {
public:
    KELVANE_DECLARE_XALLOC

    CStack() { InitSize(5); }
    CStack(CStack const&) = delete;
    CStack& operator=(CStack const&) = delete;
    ~CStack() override { xDeleteItems(m_items, m_capacity); }

    // Room for at least 5 items; a new size empties the stack.
    void InitSize(int p_count) {
        if (p_count < 5)
            p_count = 5;
        if (m_items && p_count == m_capacity)
            return;
        T* const items = xNewItems<T>(p_count);
        xDeleteItems(m_items, m_capacity);
        m_items = items;
        m_capacity = p_count;
        m_top = -1;
    }

    void Push(T const& p_item) override {
        if (m_top + 1 == m_capacity) {
            int const capacity = 2 * m_top + 2;
            T* const items = xFilledItems<T>(capacity, [&](T* filled) {
                for (int i = 0; i <= m_top; ++i)
                    filled[i] = m_items[i];
                // The item may live in the old storage: store it before releasing that.
                filled[m_top + 1] = p_item;
            });
            xDeleteItems(m_items, m_capacity);
            m_items = items;
            m_capacity = capacity;
            ++m_top;
            return;
        }
        m_items[++m_top] = p_item;
    }

    // Reading or dropping from an empty stack is a bad index.
    void Pop() override {
        CheckNotEmpty();
        --m_top;
    }
    void Pop(T& p_item) override {
        CheckNotEmpty();
        p_item = m_items[m_top--];
    }
    T const& Top() const override {
        CheckNotEmpty();
        return m_items[m_top];
    }

    bool IsEmpty() const override { return m_top == -1; }
    bool IsFull() const override { return false; }  // the stack grows
    void MakeEmpty() override { m_top = -1; }

    int GetCapacity() const { return m_capacity; }

private:
    void CheckNotEmpty() const {
        if (m_top < 0)
            XThrow<CXInvalidArgException>();
    }

    int m_capacity = 0;
    int m_top = -1;
    T* m_items = nullptr;
};

}  // namespace kelvane
