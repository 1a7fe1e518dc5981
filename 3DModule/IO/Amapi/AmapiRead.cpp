/*
 * Walks the tagged blocks of an Amapi file with one shared file cursor and builds scene nodes from
 * them. ReadFile checks the header and loops over the top-level blocks; LoadAmapiObject gathers
 * one object's sub-blocks and calls itself for group children and, through ReadControlInfos, for
 * control objects. The methods rely on where the previous one left the cursor, so each early exit
 * must leave it where its caller expects. m_scene, m_length and m_objectCounter must be set before
 * any object is loaded. m_truncated, once set, stops the loops at each level and makes ReadFile
 * throw the whole scene away.
 */
#include <cstring>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/Amapi/AmapiIo.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr uint32_t kMagic = xFourCC("AMAP");
// Top-level and nested blocks differ only by letter case, so the tags must be compared exactly.
constexpr uint32_t kBlock = xFourCC("BLOK");
constexpr uint32_t kSubBlock = xFourCC("blok");
constexpr uint32_t kShape = xFourCC("SHAP");
constexpr uint32_t kName = xFourCC("name");
constexpr uint32_t kColor = xFourCC("colr");
constexpr uint32_t kGeometry = xFourCC("geom");
constexpr uint32_t kGroupBlock = xFourCC("grup");
constexpr uint32_t kControl = xFourCC("ctrl");

constexpr unsigned int kObjectTextID = 327;
constexpr int kNameSize = 20;
// Flag byte, curve byte, visible byte, eight counts, eight unused bytes.
constexpr int64_t kGeometryInfoSize = 3 + 8 * 4 + 8;

}  // namespace

CAmapiIo::CAmapiIo(CFileIo& owner) : C3DParser(owner) {}

CAmapiIo::~CAmapiIo() = default;

// With no file behind the reader the position is m_length, so the room checks see nothing left to
// read.
int64_t CAmapiIo::Position(IoFile& file) const { return file.GetFile() ? file.GetFile()->GetPosition() : m_length; }

// A target past the end of the file is clamped to m_length.
void CAmapiIo::SeekTo(IoFile& file, int64_t position) {
    if (file.GetFile())
        file.GetFile()->Seek(position < m_length ? position : m_length, CXFile::begin);
}

// Takes 4 bytes only when they lie wholly before end. When they do not, the cursor stays where it
// was, so a caller can tell the normal end of a block from a foreign tag that was consumed.
bool CAmapiIo::ReadU32(IoFile& file, uint32_t& value, int64_t end) {
    if (end - Position(file) < 4)
        return false;
    return file.FileReverseRead(&value, 4);
}

// Both words are checked against the file's length, not against an enclosing block, so this suits
// top-level blocks only. The position returned is the first payload byte, from which size is
// counted.
int64_t CAmapiIo::StartChunk(IoFile& file, uint32_t& type, uint32_t& size) {
    if (!ReadU32(file, type, m_length) || !ReadU32(file, size, m_length))
        return -1;
    return Position(file);
}

// The target is counted from the payload's start, not from the cursor, so it holds however much of
// the block was read or left.
void CAmapiIo::FinishChunk(IoFile& file, int64_t start, uint32_t size) {
    int64_t const target = start + int64_t(size);
    if (Position(file) != target)
        SeekTo(file, target);
}

// Reads the fixed 43 bytes that open a 'geom' and leaves the cursor on the first point. A flag
// byte of 0x09, for instance, sets open and hiddenBit and clears bit1 and bit2.
bool CAmapiIo::ReadObjectInfo(IoFile& file, FileDescription& description) {
    uint8_t bytes[3] = {};
    if (!file.FileRead(bytes, 3))
        return false;
    description.open = bytes[0] & 0x1;
    description.bit1 = (bytes[0] >> 1) & 0x1;
    description.bit2 = (bytes[0] >> 2) & 0x1;
    description.hiddenBit = (bytes[0] >> 3) & 0x1;
    description.curve = bytes[1] != 0;
    description.hidden = bytes[2] == 0;
    for (uint32_t& count : description.counts)
        if (!file.FileReverseRead(&count, 4))
            return false;
    uint8_t unused[8];
    // The eight bytes have to be consumed: the caller measures the room for points and faces from
    // here.
    return file.FileRead(unused, sizeof unused);
}

// The three bytes are taken in reverse: 10, 20, 30 in the file become the colour (30, 20, 10). A
// new material is made at each call, so with two 'colr' sub-blocks the object uses the later one.
void CAmapiIo::LoadObjectColor(IoFile& file, FileDescription& description) {
    uint8_t bytes[3] = {};
    file.FileRead(bytes, 3);
    description.color[0] = bytes[2];
    description.color[1] = bytes[1];
    description.color[2] = bytes[0];
    C3DMaterial* const material = m_scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    material->SetDiffuseColor(0, CRGBColor(int(bytes[2]), int(bytes[1]), int(bytes[0])));
    description.materialID = material->GetMaterialID();
}

void CAmapiIo::LoadObjectName(IoFile& file, FileDescription& description) {
    // The name field has a fixed 20 bytes and need not end in a zero. The extra byte and the
    // bounded length keep a name that fills the field whole.
    char bytes[kNameSize + 1] = {};
    file.FileRead(bytes, kNameSize);
    description.name = CXTString<char>(bytes, int(::strnlen(bytes, kNameSize)));
    // A blank name becomes the object text and the running count, such as "Object 3". The counter
    // moves on when a node is added, not here.
    if (description.name.IsEmpty())
        description.name = LoadResourceString(kObjectTextID, "Object") + FormatString(" %d", m_objectCounter);
}

// Loads the control object inside the block, then looks for the marker that closes it in the bytes
// between the block's end and end, the limit of the object that holds it.
void CAmapiIo::ReadControlInfos(IoFile& file, C3DSceneNode* parent, FileDescription& description, int64_t start,
                                uint32_t size, int64_t end, int depth) {
    (void)description;
    bool ended = false;
    int64_t const blockEnd = start + int64_t(size);
    if (PartHolder<C3DSceneNode> node = LoadAmapiObject(file, ended, parent, blockEnd, depth + 1)) {
        // The holder lets go only after the scene has taken the node, so an exception in AddNode
        // still frees it.
        m_scene->AddNode(parent ? parent : m_scene->GetRoot(), node.get(), false);
        node.release();
        ++m_objectCounter;
    }
    SeekTo(file, blockEnd);
    // Whatever follows the control object up to its "eof " marker is not
    // ours; the scan stops at the end of the block that holds it.
    int64_t position = Position(file);
    char window[4];
    while (position + 4 <= end) {
        if (!file.FileRead(window, 4))
            break;
        if (std::memcmp(window, "eof ", 4) == 0)
            break;
        // The marker may start at any byte, so the window moves one byte at a time. Reading it
        // advanced the cursor by four, hence the seek back. For a marker 2 bytes past the block,
        // offsets 0 and 1 fail and 2 matches.
        ++position;
        SeekTo(file, position);
    }
    // The cursor is left on the marker, not after it: the calling loop reads it as a tag other
    // than 'blok' and ends its object. With no marker the cursor goes to end, which ends that loop
    // too.
    SeekTo(file, position + 4 <= end ? position : end);
}

// Collects the sub-blocks in whatever order they come and builds the geometry node only after the
// loop, when name, colour, points and faces are known. Groups and control objects are added to the
// scene as they are met, under parent, so they are siblings of the geometry node returned. A null
// result may thus still mean that nodes were added.
PartHolder<C3DSceneNode> CAmapiIo::LoadAmapiObject(IoFile& file, bool& ended, C3DSceneNode* parent, int64_t end,
                                                   int depth) {
    FileDescription description;
    // Each part is held until the next one owns it: any allocation may throw.
    PartHolder<C3DPointList> points;
    // The face data of the last 'geom' that had faces: its words, and where
    // each face that fits in them starts. The faces are checked against the
    // points once all sub-blocks are read, since a later 'geom' may bring a
    // point list of its own.
    bool hasFaces = false;
    std::vector<int32_t> faceWords;
    std::vector<size_t> faceStarts;
    // Of those faces, how many name a negative point, and how many of the F
    // the 'geom' declares its K words do not hold.
    uint64_t negativeFaces = 0, unheldFaces = 0;
    C3DSceneNode* group = nullptr;
    bool cancelled = false;
    while (!m_truncated) {
        if (ShouldCancelThread(0)) {
            cancelled = true;
            break;
        }
        uint32_t tag = 0, type = 0, size = 0;
        // Running out of room or meeting another tag is the normal end of an object. The foreign
        // tag has been consumed by then, so a group's next child is read from just after it.
        if (!ReadU32(file, tag, end) || tag != kSubBlock)
            break;
        // Once a 'blok' tag has been seen its type and size must follow, so missing ones count as
        // a cut file, unlike a missing tag.
        if (!ReadU32(file, type, end) || !ReadU32(file, size, end)) {
            m_truncated = true;
            break;
        }
        // The cursor now stands short of the holder's end, so ended tells the caller to jump there
        // itself.
        if (size == 0) {
            ended = true;
            break;
        }
        int64_t const start = Position(file);
        // A sub-block must lie inside what holds it: one that runs past it
        // is a cut or corrupt file.
        if (int64_t(size) > end - start) {
            m_truncated = true;
            break;
        }
        int64_t const blockEnd = start + int64_t(size);
        if (type == kName) {
            LoadObjectName(file, description);
        } else if (type == kColor) {
            LoadObjectColor(file, description);
        } else if (type == kGeometry) {
            // Shorter than the 43 fixed bytes, the sub-block would let ReadObjectInfo read into
            // whatever follows it.
            if (size < kGeometryInfoSize || !ReadObjectInfo(file, description)) {
                m_truncated = true;
                break;
            }
            uint64_t const n = description.counts[0], m = description.counts[1];
            uint64_t const f = description.counts[2], k = description.counts[3];
            // Counts must fit in the sub-block before anything is sized by them.
            uint64_t const room = uint64_t(blockEnd - Position(file));
            // The sum is done in 64 bits, where 32-bit counts cannot overflow it. With 8 points,
            // no skipped records and 30 index words it needs 8 * 16 + 30 * 4 = 248 bytes after the
            // fixed part.
            if (n * 16 + m * 8 + k * 4 > room) {
                m_truncated = true;
                break;
            }
            if (n > 0) {
                // A point takes four floats in the file; the first three are x, y and z and the
                // fourth is passed over.
                std::vector<float> values(size_t(n) * 4);
                if (file.FileRead(values.data(), values.size() * 4)) {
                    points.reset(new C3DPointList);
                    points->SetSize(int(n), false, -1);
                    for (uint64_t i = 0; i < n; ++i) {
                        float xyz[3];
                        for (int c = 0; c < 3; ++c) {
                            float value = values[size_t(i) * 4 + size_t(c)];
                            IoFile::ReverseBuffer(&value, 4);
                            xyz[c] = value;
                        }
                        (*points)[int(i)] = C3DTPoint<float>(xyz[0], xyz[1], xyz[2]);
                    }
                }
            }
            // The M records of 8 bytes lie between points and faces and must be stepped over, or
            // their bytes would be read as corner counts.
            SeekTo(file, Position(file) + int64_t(m) * 8);
            if (f > 0 && k > 0) {
                std::vector<int32_t> words(static_cast<size_t>(k));
                bool const read = file.FileRead(words.data(), k * 4);
                for (int32_t& word : words)
                    IoFile::ReverseBuffer(&word, 4);
                // Faces whose data run past the K words, or that name a
                // negative point, are dropped. A face's corner count is what
                // finds the next face, so a count that runs past the words
                // (or is negative) leaves no later face to be found.
                std::vector<size_t> starts;
                size_t at = 0;
                uint64_t face = 0, negative = 0;
                // Each face is a corner count followed by that many point indexes. The words 3 0 1
                // 2 4 0 1 2 3 give faces at 0 and 4 and end at 9; if F says 3, face stops at 2 and
                // one face is counted as unheld.
                for (; read && face < f && at < words.size(); ++face) {
                    int32_t const count = words[at];
                    // The subtraction cannot wrap, since at is below the size here.
                    if (count < 0 || uint64_t(count) > words.size() - at - 1)
                        break;
                    bool inside = true;
                    for (int32_t c = 0; c < count; ++c)
                        inside = inside && words[at + 1 + size_t(c)] >= 0;
                    if (inside)
                        starts.push_back(at);
                    else
                        ++negative;
                    at += 1 + size_t(count);
                }
                // The results replace those of an earlier 'geom' together, so words, starts and
                // both counts describe the same sub-block.
                if (read) {
                    hasFaces = true;
                    faceWords.swap(words);
                    faceStarts.swap(starts);
                    negativeFaces = negative;
                    unheldFaces = f - face;
                }
            }
            // A closed curve is stored without its closing point, so the first is repeated at the
            // end: 4 points become 5. It is copied out before SetSize, which may move the list's
            // storage.
            if (description.curve && points && !description.open && points->GetCount() > 0) {
                C3DTPoint<float> const first = (*points)[0];
                points->SetSize(points->GetCount() + 1, false, -1);
                (*points)[points->GetCount() - 1] = first;
            }
        } else if (type == kGroupBlock && depth < kMaxDepth) {
            uint32_t childCount = 0;
            if (!ReadU32(file, childCount, blockEnd)) {
                m_truncated = true;
                break;
            }
            PartHolder<C3DSceneNode> made(C3DSceneNode::Create());
            made->SetObject(new C3DGroup, true);
            // The group joins the scene before its children are loaded, because they are given it
            // as their parent.
            m_scene->AddNode(parent ? parent : m_scene->GetRoot(), made.get(), false);
            group = made.release();
            ++m_objectCounter;
            bool childEnded = false;
            // childCount comes straight from the file, so the block's end also bounds the loop.
            for (uint32_t i = 0; i < childCount && Position(file) < blockEnd; ++i) {
                int64_t const before = Position(file);
                if (PartHolder<C3DSceneNode> child = LoadAmapiObject(file, childEnded, group, blockEnd, depth + 1)) {
                    m_scene->AddNode(group, child.get(), false);
                    child.release();
                    ++m_objectCounter;
                }
                // A child that did not move the cursor would be followed by others doing the same,
                // so a huge count cannot keep the loop spinning.
                if (m_truncated || childEnded || Position(file) == before || ShouldCancelThread(0))
                    break;
            }
            // A child ended by a size of 0 stops inside the group's block; the rest of that block
            // is skipped so that the next tag is read from its end.
            if (childEnded)
                SeekTo(file, blockEnd);
            continue;
        } else if (type == kControl && depth < kMaxDepth) {
            // The control object gets parent, not the group made above, so it is not nested under
            // a sibling group.
            ReadControlInfos(file, parent, description, start, size, end, depth);
            continue;
        }
        // Puts the cursor on the next sub-block whatever the branch above read, and passes over
        // sub-blocks of types not handled here.
        SeekTo(file, blockEnd);
    }

    // Points still held are freed on return; nodes already in the scene go when ReadFile deletes
    // it.
    if (cancelled || m_truncated)
        return nullptr;
    if (!points && !hasFaces) {
        // The name is given only now because the 'name' sub-block may come after the 'grup'. The
        // group is already in the scene, so there is no node to return.
        if (group)
            group->SetName(description.name);
        return nullptr;
    }
    PartHolder<C3DGeomObject> object;
    if (points && hasFaces) {
        // Faces that name a point past the list are dropped.
        uint64_t const pointCount = uint64_t(points->GetCount());
        std::vector<size_t> kept;
        for (size_t start : faceStarts) {
            bool inside = true;
            // Negative indexes were dropped while reading, so the cast to unsigned keeps each
            // value as it is.
            for (int32_t c = 0; inside && c < faceWords[start]; ++c)
                inside = uint64_t(faceWords[start + 1 + size_t(c)]) < pointCount;
            if (inside)
                kept.push_back(start);
        }
        // The mesh comes in without them: the caller hears how many it lost.
        uint64_t const outside = negativeFaces + (faceStarts.size() - kept.size());
        if (outside > 0)
            AddLeftOutWarning(m_options, "Faces", description.name.GetString(), outside);
        if (unheldFaces > 0)
            AddLeftOutWarning(m_options, "Faces", description.name.GetString(), unheldFaces,
                              "running past its face data");
        PartHolder<C3DFaceList> faces(new C3DFaceList);
        faces->SetSize(int(kept.size()), kSetSizeDefault, 4);
        for (size_t i = 0; i < kept.size(); ++i) {
            int32_t const count = faceWords[kept[i]];
            // The corners start one word after the face's start, past its count.
            faces->SetFaceIndexes(unsigned(i), faceWords.data() + kept[i] + 1, unsigned(count));
            if (unsigned int* const record = faces->GetFaceProperties(unsigned(i))) {
                // Only the degenerate bit is changed; a face of fewer than 3 corners is kept but
                // marked with it.
                record[0] = (record[0] & ~unsigned(kFaceDegenerate)) | (count < 3 ? unsigned(kFaceDegenerate) : 0u);
                record[1] = description.materialID;
            }
        }
        PartHolder<C3DObject> mesh(new C3DObject);
        mesh->SetPointList(points.release(), true);
        mesh->SetFaceList(faces.release(), true);
        object = std::move(mesh);
    } else if (points && description.curve) {
        PartHolder<C3DCurve> curve(new C3DCurve);
        curve->SetPointList(points.release(), true);
        curve->SetMaterialID(description.materialID);
        object = std::move(curve);
    } else {
        // Faces without points, or points that neither faces nor the curve byte put to use, make
        // no node.
        return nullptr;
    }
    PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
    node->SetName(description.name);
    // Either mark is enough: a visible byte of 0 or bit 3 of the flag byte.
    if (description.hidden || description.hiddenBit)
        node->SetFlags(0x1, true);
    node->SetObject(object.release(), true);
    return node;
}

// Wraps ReadFile so that m_scene is the one handle to what a failed read has built; the clean-up
// deletes it and clears it for the next read.
C3DScene* CAmapiIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // A read refused its memory part-way fails whole, with what it built freed.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); },
        [&] {
            DeleteMe(static_cast<CInstanciatedObject*>(m_scene));
            m_scene = nullptr;
        });
}

C3DScene* CAmapiIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    IoFile file(IsSilentMode(), kIoFileInMemory);
    if (!file.OpenFile(fileName, true)) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return nullptr;
    }
    m_options = &options;
    m_length = file.GetFile() ? file.GetFile()->GetLength() : 0;
    uint32_t magic = 0;
    if (!ReadU32(file, magic, m_length) || magic != kMagic) {
        file.CloseFile(true);
        return nullptr;
    }
    // A file with the magic but fewer than 8 bytes is bad data, while one without the magic is
    // simply not ours.
    if (!ReadU32(file, m_version, m_length)) {
        file.CloseFile(true);
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    // An I/O object keeps its parser: a read before may have left its
    // object count and a cut file's mark.
    m_objectCounter = 1;
    m_truncated = false;
    m_scene = C3DScene::Create();
    for (;;) {
        if (ShouldCancelThread(0))
            break;
        uint32_t tag = 0, type = 0, size = 0;
        // A tag other than 'BLOK', or fewer than 4 bytes left, ends the list without an error, and
        // the objects read so far are kept.
        if (!ReadU32(file, tag, m_length) || tag != kBlock)
            break;
        int64_t const start = StartChunk(file, type, size);
        // A block whose header or payload runs past the end of the file.
        if (start < 0 || int64_t(size) > m_length - start) {
            m_truncated = true;
            break;
        }
        if (type == kShape) {
            int64_t const blockEnd = start + int64_t(size);
            bool ended = false;
            if (PartHolder<C3DSceneNode> node = LoadAmapiObject(file, ended, nullptr, blockEnd, 0)) {
                m_scene->AddNode(m_scene->GetRoot(), node.get(), false);
                node.release();
                ++m_objectCounter;
            }
            if (m_truncated)
                break;
            // Without the size 0 ending the cursor stays where the object's loop stopped, and the
            // next top-level tag is read from there.
            if (ended)
                FinishChunk(file, start, size);
        } else {
            FinishChunk(file, start, size);
        }
        if (Position(file) >= m_length)
            break;
    }
    file.CloseFile(true);
    C3DScene* const scene = m_scene;
    // Cleared before the scene is handed out, so the parser keeps no pointer to what the caller
    // now owns.
    m_scene = nullptr;
    // A cancel inside LoadAmapiObject leaves no mark in the parser, so the thread is asked again
    // here. It is asked before the truncation test, so a cancelled read of a cut file reports the
    // cancel.
    if (ShouldCancelThread(0)) {
        static_cast<CInstanciatedObject*>(scene)->Delete();
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        return nullptr;
    }
    if (m_truncated) {
        static_cast<CInstanciatedObject*>(scene)->Delete();
        SetIoResult(m_owner, kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    return scene;
}

}  // namespace kelvane
