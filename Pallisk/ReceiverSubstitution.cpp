// Substitution files: per sending application, text files that map the
// substitution names senders put on their items to the host's own assets.
//
// Layout, one item per line (each line trimmed first):
//   [MATERIALS] | [VEGETATIONS] | [CHARACTERS] | [VEHICULES]   section header, any case
//   source <=> target                                            an entry
//   source <=> target || alt1 alt2 ...                           with alternative names
// Before the first header the section is the one the file was asked for.
// Source and target are lower-cased; alternatives keep their case. A line
// without "<=>", or with nothing before or after it, is ignored (comments too).
#include <cctype>

#include "Pallisk/ReceiverCallbacks.h"
#include "ToolsModule/StdioFileEx.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/posix/XFileTools.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

struct SectionHeader {
    const char* text;
    CTandrel::SubstitutionType type;
};

constexpr SectionHeader kSectionHeaders[] = {
    {"[MATERIALS]", CTandrel::SubstitutionMaterials},
    {"[VEGETATIONS]", CTandrel::SubstitutionVegetations},
    {"[CHARACTERS]", CTandrel::SubstitutionCharacters},
    {"[VEHICULES]", CTandrel::SubstitutionVehicles},
};

// The order in which a sender's files are asked for: a file named for several
// sections starts in the first of them.
constexpr CTandrel::SubstitutionType kFileOrder[] = {
    CTandrel::SubstitutionMaterials,
    CTandrel::SubstitutionCharacters,
    CTandrel::SubstitutionVegetations,
    CTandrel::SubstitutionVehicles,
};

// A key of type -1 may name any asset but a material.
constexpr CTandrel::SubstitutionType kAnyAssetOrder[] = {
    CTandrel::SubstitutionVegetations,
    CTandrel::SubstitutionCharacters,
    CTandrel::SubstitutionVehicles,
};

constexpr CTandrel::SubstitutionType kAnyAsset = CTandrel::SubstitutionType(0xFFFFFFFFu);

// Opened for reading as text; the encoding and line ends are the file class's.
constexpr uint32_t kSubstitutionOpenFlags = kXFileRead | kXFileText;

bool sectionOf(const CXTString<char>& line, CTandrel::SubstitutionType& type) {
    for (const SectionHeader& header : kSectionHeaders) {
        if (line.CompareNoCase(header.text) == 0) {
            type = header.type;
            return true;
        }
    }
    return false;
}

// Alternatives split at spaces; a run of spaces is one separator.
CXArray<CXTString<char> >* splitAlternatives(const CXTString<char>& text) {
    CXArray<CXTString<char> >* names = nullptr;
    int start = 0;
    const int length = text.GetLength();
    while (start < length) {
        while (start < length && text[start] == ' ')
            ++start;
        int end = start;
        while (end < length && text[end] != ' ')
            ++end;
        if (end > start) {
            if (!names)
                names = new CXArray<CXTString<char> >();
            names->Add(text.Mid(start, end - start));
        }
        start = end;
    }
    return names;
}

// The next line of the file; a read error (a folder named as the file, a
// failing disk) ends the file there, so that the receiver starts all the same.
bool readLine(CStdioFileEx& file, CXTString<char>& line) {
    bool read = false;
    try {
        read = file.ReadString(line);
    } catch (...) {
        read = false;
    }
    XDeleteThreadException();
    return read;
}

}  // namespace

void ReceiverCallbacks::FreeSubstitutions() {
    if (!m_substitutions)
        return;
    for (unsigned int pos = m_substitutions->GetFirstPos(); pos != kHashNoPosition;) {
        SubstitutionKey key;
        SubstitutionTarget target;
        m_substitutions->GetNext(pos, key, target);
        delete target.m_alternatives;
    }
    delete m_substitutions;
    m_substitutions = nullptr;
}

void ReceiverCallbacks::ParseSubstitutionFile(const CXTString<char>& path, CTandrel::SoftwareID software,
                                              CTandrel::SubstitutionType type) {
    if (!m_substitutions)
        return;
    CStdioFileEx file;
    if (!file.Open(path.GetString(), kSubstitutionOpenFlags))
        return;
    CTandrel::SubstitutionType section = type;
    CXTString<char> line;
    while (readLine(file, line)) {
        line.Trim();
        if (sectionOf(line, section))
            continue;
        const int arrow = line.Find("<=>");
        if (arrow < 0)
            continue;
        CXTString<char> source = line.Left(arrow);
        CXTString<char> rest = line.Mid(arrow + 3);
        source.Trim();
        rest.Trim();
        if (source.IsEmpty() || rest.IsEmpty())
            continue;
        CXTString<char> target = rest;
        CXArray<CXTString<char> >* alternatives = nullptr;
        const int bars = rest.Find("||");
        if (bars >= 0) {
            target = rest.Left(bars);
            target.TrimRight();
            CXTString<char> names = rest.Mid(bars + 2);
            names.TrimLeft();
            alternatives = splitAlternatives(names);
        }
        // "a <=> || b" leaves no target: nothing to substitute with.
        if (target.IsEmpty()) {
            delete alternatives;
            continue;
        }
        source.MakeLower();
        target.MakeLower();
        const SubstitutionKey key(source, section, software);
        SubstitutionTarget replaced;
        // A later entry for the same key replaces the earlier one.
        if (m_substitutions->Find(key, replaced))
            delete replaced.m_alternatives;
        m_substitutions->Insert(key, SubstitutionTarget(target, alternatives));
    }
    file.Close();
}

void ReceiverCallbacks::InitSubstitutionFiles() {
    for (uint32_t software = 1; software <= 4; ++software) {
        // Paths compared without regard to case: the strings hold lower case.
        CHashTable<CExLCString, CHashMethods<CXTString<char> > > done;
        for (CTandrel::SubstitutionType type : kFileOrder) {
            const CXTString<char> path = GetSubstitutionFile(CTandrel::SoftwareID(software), type);
            if (!path.IsEmpty() && done.Insert(CExLCString(path)))
                ParseSubstitutionFile(path, CTandrel::SoftwareID(software), type);
        }
    }
}

int ReceiverCallbacks::IsSubstituted(const CTandrel& record, CXTString<char>& target,
                                     const CXArray<CXTString<char> >*& alternatives) const {
    target = CXTString<char>();
    alternatives = nullptr;
    CXTString<char> name;
    const CTandrel::SubstitutionType type = record.GetRuntimeSubstitutionKey(name);
    if (name.IsEmpty() || type == CTandrel::SubstitutionNone || !m_substitutions)
        return 0;
    const CTandrel::SubstitutionType* sections = &type;
    size_t count = 1;
    if (type == kAnyAsset) {
        sections = kAnyAssetOrder;
        count = sizeof kAnyAssetOrder / sizeof kAnyAssetOrder[0];
    }
    for (size_t i = 0; i < count; ++i) {
        SubstitutionTarget found;
        if (m_substitutions->Find(SubstitutionKey(name, sections[i], CTandrel::SoftwareID(m_senderSoftware)), found)) {
            target = found.m_name;
            alternatives = found.m_alternatives;
            return int(type);
        }
    }
    return 0;
}

}  // namespace kelvane
