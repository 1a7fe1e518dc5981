// Test helper: a host's locale with ',' as the decimal separator, set the two
// ways a host application may set it: for the whole process (setlocale, as
// setlocale(LC_ALL, "") does under LANG=de_DE.UTF-8) or for the calling
// thread alone (uselocale). The guard undoes it when it goes, also when the
// test fails; tests skip when de_DE.UTF-8 is not installed (scripts/deps.sh
// generates it):
//
//   if (!HostLocale::IsInstalled())
//       GTEST_SKIP() << HostLocale::kMissing;
//   for (HostLocale::Kind kind : HostLocale::kKinds) {
//       HostLocale const german(kind);
//       ...
//   }
#pragma once

#include <clocale>
#include <locale.h>

class HostLocale {
public:
    enum Kind { kProcess, kThread };
    static constexpr char const* kName = "de_DE.UTF-8";
    static constexpr char const* kMissing = "de_DE.UTF-8 is not installed (scripts/deps.sh generates it)";

    static constexpr Kind kKinds[] = {kProcess, kThread};

    static bool IsInstalled() {
        locale_t const probe = newlocale(LC_ALL_MASK, kName, nullptr);
        if (probe)
            freelocale(probe);
        return probe != nullptr;
    }

    explicit HostLocale(Kind kind) : m_kind(kind) {
        if (kind == kProcess) {
            m_set = std::setlocale(LC_ALL, kName) != nullptr;
            return;
        }
        m_thread = newlocale(LC_ALL_MASK, kName, nullptr);
        m_set = m_thread != nullptr;
        if (m_set)
            m_previous = uselocale(m_thread);
    }
    ~HostLocale() {
        if (!m_set)
            return;
        if (m_kind == kProcess) {
            std::setlocale(LC_ALL, "C");
            return;
        }
        uselocale(m_previous);
        freelocale(m_thread);
    }
    HostLocale(HostLocale const&) = delete;
    HostLocale& operator=(HostLocale const&) = delete;

    static char const* NameOf(Kind kind) { return kind == kProcess ? "process locale" : "thread locale"; }

private:
    Kind m_kind;
    bool m_set = false;
    locale_t m_thread = nullptr;
    locale_t m_previous = nullptr;
};
