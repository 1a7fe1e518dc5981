// A short delay line for loops that wait on scattered memory: each item is
// handed on a fixed number of items after it came in, in arrival order, so
// that what it reads, asked for (prefetched) on arrival, is there by then.
// The loop's outcome is that of handling the items at once.
#pragma once

namespace kelvane {

template <class ITEM, int DELAY>
class CDelayLine {
public:
    static_assert(DELAY > 1, "a delay of at least two items");

    // Takes the item in; hands the oldest on when the line is full. Returns
    // what `handle` returned, true when nothing left.
    template <class HANDLE>
    bool Push(ITEM const& item, HANDLE&& handle) {
        bool result = true;
        if (m_count == DELAY)
            result = handle(m_items[m_next]);
        else
            ++m_count;
        m_items[m_next] = item;
        m_next = m_next + 1 == DELAY ? 0 : m_next + 1;
        return result;
    }
    // The item that came in `age` items ago (0: the last one); null when the
    // line holds fewer.
    ITEM const* Back(int age) const {
        if (age >= m_count)
            return nullptr;
        int const at = m_next - 1 - age;
        return &m_items[at < 0 ? at + DELAY : at];
    }
    // Hands on every item still in the line, oldest first, until `handle`
    // returns false; returns false then.
    template <class HANDLE>
    bool Drain(HANDLE&& handle) {
        int at = m_count == DELAY ? m_next : 0;
        for (; m_count > 0; --m_count) {
            if (!handle(m_items[at])) {
                --m_count;
                return false;
            }
            at = at + 1 == DELAY ? 0 : at + 1;
        }
        m_next = 0;
        return true;
    }

private:
    ITEM m_items[DELAY];
    int m_count = 0;
    int m_next = 0;
};

}  // namespace kelvane
