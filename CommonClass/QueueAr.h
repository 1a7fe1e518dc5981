// CQueue: first-in first-out queue on a ring buffer that doubles (and unwraps)
// when full, for the breadth-first walks that grow groups of faces.
#pragma once

#include "CommonClass/StackAr.h"

template <class T>
class AbsQueue {
public:
    virtual ~AbsQueue() = default;
    virtual void Enqueue(T const& p_item) = 0;
    virtual void Dequeue() = 0;
    virtual T const& GetFront() const = 0;
    virtual bool IsEmpty() const = 0;
    virtual bool IsFull() const = 0;
    virtual void MakeEmpty() = 0;
};

namespace kelvane {

template <class T>
class CQueue : public ::AbsQueue<T> {
public:
    KELVANE_DECLARE_XALLOC

    CQueue() : m_items(xNewItems<T>(3)) {}
    CQueue(CQueue const&) = delete;
    CQueue& operator=(CQueue const&) = delete;
    ~CQueue() override { xDeleteItems(m_items, m_capacity); }

    void Enqueue(T const& p_item) override {
        if (m_count == m_capacity) {
            // The item may live in the ring about to be released.
            T const item(p_item);
            DoubleQueue();
            Store(item);
            return;
        }
        Store(p_item);
    }

private:
    // The back moves once the item is in: an item refused its memory leaves
    // the queue as it was.
    void Store(T const& p_item) {
        int const back = Advance(m_back);
        m_items[back] = p_item;
        m_back = back;
        ++m_count;
    }

public:
    // Dropping from or reading an empty queue is a bad index.
    void Dequeue() override {
        CheckNotEmpty();
        --m_count;
        m_front = Advance(m_front);
    }
    T const& GetFront() const override {
        CheckNotEmpty();
        return m_items[m_front];
    }

    bool IsEmpty() const override { return m_count == 0; }
    bool IsFull() const override { return false; }  // the queue grows
    void MakeEmpty() override {
        m_count = 0;
        m_front = 0;
        m_back = -1;
    }

    // Twice the room, items copied oldest first from index 0.
    void DoubleQueue() {
        int const capacity = 2 * m_capacity;
        T* const items = xFilledItems<T>(capacity, [&](T* filled) {
            for (int i = 0, from = m_front; i < m_count; ++i, from = Advance(from))
                filled[i] = m_items[from];
        });
        xDeleteItems(m_items, m_capacity);
        m_items = items;
        m_capacity = capacity;
        m_front = 0;
        m_back = m_count - 1;
    }

    int GetCapacity() const { return m_capacity; }
    int GetFrontIndex() const { return m_front; }
    int GetBackIndex() const { return m_back; }

private:
    int Advance(int p_index) const { return p_index + 1 == m_capacity ? 0 : p_index + 1; }
    void CheckNotEmpty() const {
        if (m_count == 0)
            XThrow<CXInvalidArgException>();
    }

    int m_capacity = 3;
    int m_count = 0;
    int m_front = 0;
    int m_back = -1;
    T* m_items;
};

}  // namespace kelvane
