// The DXF reader: small files written here, each stating its whole scene;
// the colour table against its rule's examples; damaged and hostile files;
// the two corpus files, read by the parser and through the loaded module.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/IO/RefusedReads.h"
#include "AllocationWatch.h"
#include "DxfTestTools.h"
#include "OutsideReader.h"
#include "ScratchFolder.h"
#include "ToolsModule/ThreadRegistry.h"

namespace kelvane {
namespace {

using dxftest::Describe;
using dxftest::Dxf;
using dxftest::MaterialText;
using dxftest::ReadDxf;
using dxftest::ReadResult;

class DxfReadTest : public ::testing::Test {
protected:
    ReadResult Read(std::string const& text) {
        return format_testing::ReadBytes<CDxfIo>(folder / "file.dxf", text);
    }
    // A file's text and its whole scene as Describe tells it.
    struct SceneCase {
        const char* what;
        std::string text;
        std::string scene;
    };
    void ExpectScenes(std::vector<SceneCase> const& cases) {
        for (SceneCase const& c : cases) {
            SCOPED_TRACE(c.what);
            ReadResult const r = Read(c.text);
            ASSERT_NE(r.scene, nullptr) << r.error;
            EXPECT_GE(r.error, 0);
            EXPECT_EQ(Describe(*r.scene), c.scene);
        }
    }
    ScratchFolder folder;
};

// An ENTITIES section around the groups, then EOF.
std::string Entities(std::string const& groups) {
    return Dxf("0 SECTION|2 ENTITIES|" + groups + "|0 ENDSEC|0 EOF");
}

std::string const kSquare = "10 0|20 0|30 0|11 1|21 0|31 0|12 1|22 1|32 0|13 0|23 1|33 0";
std::string const kVertices = "0 VERTEX|70 192|10 0|20 0|30 0|0 VERTEX|70 192|10 1|20 0|30 0|"
                              "0 VERTEX|70 192|10 1|20 1|30 0|0 VERTEX|70 192|10 0|20 1|30 0";

TEST_F(DxfReadTest, SmallFiles) {
    ExpectScenes({
        {"a four-corner 3DFACE", Entities("0 3DFACE|8 0|" + kSquare),
         "0/0 mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"CR LF line ends and padded lines",
         "  0\r\nSECTION \r\n  2\r\n\tENTITIES\r\n  0\r\n3DFACE\r\n  8\r\n0\r\n 10\r\n0\r\n 20\r\n0\r\n 11\r\n1\r\n 21\r\n0\r\n"
         " 12\r\n1\r\n 22\r\n1\r\n  0\r\nENDSEC\r\n  0\r\nEOF\r\n",
         "0/0 mesh p=(0,0,0)(1,0,0)(1,1,0) f=[0,1,2] m=Mat (250,0,0)\n"},
        {"lower-case keywords and names", Dxf("0 section|2 entities|0 3dface|8 walls|" + kSquare + "|0 endsec|0 eof"),
         "WALLS/WALLS mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"a fourth corner repeating the third",
         Entities("0 3DFACE|8 A|10 0|20 0|30 0|11 1|21 0|31 0|12 1|22 1|32 0|13 1|23 1|33 0"),
         "A/A mesh p=(0,0,0)(1,0,0)(1,1,0) f=[0,1,2] m=Mat (250,0,0)\n"},
        {"a fourth corner repeating the first",
         Entities("0 3DFACE|8 A|10 0|20 0|30 0|11 1|21 0|31 0|12 1|22 1|32 0|13 0|23 0|33 0"),
         "A/A mesh p=(0,0,0)(1,0,0)(1,1,0) f=[0,1,2] m=Mat (250,0,0)\n"},
        {"corners with two coordinates, a face missing its third corner",
         Entities("0 3DFACE|8 A|10 0|20 0|11 1|21 0|12 1|32 5|0 3DFACE|8 A|10 0|20 0|11 1|21 0|12 1"),
         "A/A mesh p=(0,0,0)(1,0,0)(1,0,5) f=[0,1,2] m=Mat (250,0,0)\n"},
        {"two 3DFACEs sharing an edge keep their own points",
         Entities("0 3DFACE|8 A|10 0|20 0|30 0|11 1|21 0|31 0|12 1|22 1|32 0|"
                  "0 3DFACE|8 A|10 0|20 0|30 0|11 1|21 1|31 0|12 0|22 1|32 0"),
         "A/A mesh p=6 f=[0,1,2][3,4,5] m=Mat (250,0,0)\n"},
        {"polyface indexes 1/-2/3 and a group 74 of 0",
         Entities("0 POLYLINE|8 mesh|66 1|70 64|71 4|72 2|" + kVertices +
                  "|0 VERTEX|70 128|10 0|20 0|30 0|71 1|72 -2|73 3|0 VERTEX|70 128|71 -1|72 3|73 4|74 0|0 SEQEND"),
         "MESH/MESH mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2][0,2,3] m=Mat (250,0,0)\n"},
        {"a face record without group 73, and one past the points",
         Entities("0 POLYLINE|8 M|70 64|" + kVertices +
                  "|0 VERTEX|70 128|71 1|72 2|0 VERTEX|70 128|71 1|72 2|73 9|0 VERTEX|70 128|71 4|72 3|73 2|74 1|0 "
                  "SEQEND"),
         "M/M mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[3,2,1,0] m=Mat (250,0,0)\n"},
        {"a closed polyline ends on its first point",
         Entities("0 POLYLINE|8 P|70 1|0 VERTEX|10 0|20 0|0 VERTEX|10 1|20 0|0 VERTEX|10 1|20 1|0 SEQEND"),
         "P/P curve p=(0,0,0)(1,0,0)(1,1,0)(0,0,0) m=Mat (250,0,0)\n"},
        {"an open polyline does not",
         Entities("0 POLYLINE|8 P|70 0|0 VERTEX|10 0|20 0|0 VERTEX|10 1|20 0|0 VERTEX|10 1|20 1|0 SEQEND"),
         "P/P curve p=(0,0,0)(1,0,0)(1,1,0) m=Mat (250,0,0)\n"},
        {"a polygon mesh is a curve through its vertices",
         Entities("0 POLYLINE|8 G|70 16|71 2|72 2|0 VERTEX|70 64|10 0|20 0|0 VERTEX|70 64|10 1|20 0|0 SEQEND"),
         "G/G curve p=(0,0,0)(1,0,0) m=Mat (250,0,0)\n"},
        {"polylines of one layer and without layer",
         Entities("0 POLYLINE|8 W|0 VERTEX|10 1|20 1|0 SEQEND|0 POLYLINE|8 W|0 VERTEX|10 2|20 2|0 SEQEND|"
                  "0 POLYLINE|0 VERTEX|10 3|20 3|0 SEQEND"),
         "-0-0/-0-0 curve p=(3,3,0) m=Mat -1(0,250,0)\n"
         "W-0/W-0 curve p=(2,2,0) m=Mat -0(250,250,0)\n"
         "W/W curve p=(1,1,0) m=Mat (250,0,0)\n"},
        {"3DFACEs without layer get a node each",
         Entities("0 3DFACE|" + kSquare + "|0 3DFACE|" + kSquare),
         "-1/-1 mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat -0(250,250,0)\n"
         "-0/-0 mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"a LAYER of colour 5, one of colour 0",
         Dxf("0 SECTION|2 TABLES|0 TABLE|2 LAYER|70 2|0 LAYER|2 blue|70 0|62 5|6 CONTINUOUS|0 LAYER|2 RED|62 0|"
             "0 ENDTAB|0 ENDSEC|0 SECTION|2 ENTITIES|0 LINE|8 RED|10 0|20 0|11 1|21 0|"
             "0 LINE|8 BLUE|10 0|20 0|11 1|21 0|0 ENDSEC|0 EOF"),
         // RED keeps the colour of its record's place (2); the records become
         // nodes in the records map's order.
         "BLUE/BLUE curve p=(0,0,0)(1,0,0) m=Mat -0(0,0,250)\nRED/RED curve p=(0,0,0)(1,0,0) m=Mat (250,250,0)\n"},
        {"a negative colour is its absolute value's; past 255 it wraps",
         Dxf("0 SECTION|2 TABLES|0 LAYER|2 OFF|62 -5|0 LAYER|2 BIG|62 300|0 LAYER|2 MIN|62 -99999999999|0 ENDSEC|"
             "0 SECTION|2 ENTITIES|0 LINE|8 OFF|10 0|20 0|11 1|21 0|0 LINE|8 BIG|10 0|20 0|11 1|21 0|"
             "0 LINE|8 MIN|10 0|20 0|11 1|21 0|0 ENDSEC|0 EOF"),
         // 300 wraps to row 44; the most negative number is held at
         // -(2^31 - 1), whose row is 255.
         "OFF/OFF curve p=(0,0,0)(1,0,0) m=Mat -1(0,0,250)\n"
         "BIG/BIG curve p=(0,0,0)(1,0,0) m=Mat -0(127,95,0)\n"
         "MIN/MIN curve p=(0,0,0)(1,0,0) m=Mat (255,255,255)\n"},
        {"joined LINEs make one chain",
         Entities("0 LINE|8 L|10 0|20 0|11 1|21 0|0 LINE|8 L|10 1|20 0|11 1|21 1"),
         "L/L curve p=(0,0,0)(1,0,0)(1,1,0) m=Mat (250,0,0)\n"},
        {"disjoint LINEs do not join",
         Entities("0 LINE|8 L|10 0|20 0|11 1|21 0|0 LINE|8 L|10 5|20 5|11 6|21 6"),
         "L/L curve p=(0,0,0)(1,0,0)(5,5,0)(6,6,0) m=Mat (250,0,0)\n"},
        {"other sections, entities and groups are passed over",
         Dxf("0 SECTION|2 CLASSES|0 CLASS|1 X|0 ENDSEC|0 SECTION|2 ENTITIES|0 CIRCLE|8 C|10 0|20 0|40 1|"
             "0 TEXT|8 T|1 hello|0 3DFACE|5 1F|100 AcDbFace|330 2|39 7|8 F|" +
             kSquare + "|0 ENDSEC|0 EOF"),
         "F/F mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"EOF inside HEADER ends the reading",
         Dxf("0 SECTION|2 HEADER|9 $ACADVER|0 EOF|0 ENDSEC|0 SECTION|2 ENTITIES|0 3DFACE|8 0|" + kSquare +
             "|0 ENDSEC|0 EOF"),
         ""},
        // Only the value of a code 0 or 2 is a keyword.
        {"a header value reading EOF does not end it",
         Dxf("0 SECTION|2 HEADER|9 $ACADVER|1 EOF|0 ENDSEC|0 SECTION|2 ENTITIES|0 3DFACE|8 0|" + kSquare +
             "|0 ENDSEC|0 EOF"),
         "0/0 mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"a text reading EOF in a block does not end it",
         Dxf("0 SECTION|2 BLOCKS|0 BLOCK|2 TB|0 TEXT|8 0|10 0|20 0|1 eof|0 ENDBLK|0 ENDSEC|"
             "0 SECTION|2 ENTITIES|0 3DFACE|8 M|" + kSquare + "|0 ENDSEC|0 EOF"),
         "M/M mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"a SOLID on a layer named LINE is no LINE",
         Entities("0 SOLID|8 Line|10 0|20 0|11 5|21 0|12 0|22 5|13 5|23 5|0 3DFACE|8 M|" + kSquare),
         "M/M mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"blocks are read as geometry up to each ENDBLK",
         Dxf("0 SECTION|2 BLOCKS|0 BLOCK|2 B|0 LINE|8 A|10 0|20 0|11 1|21 0|0 ENDBLK|0 LINE|8 SKIPPED|10 0|20 0|"
             "11 1|21 0|0 BLOCK|2 C|0 LINE|8 B|10 0|20 0|11 2|21 0|0 ENDBLK|0 ENDSEC|0 EOF"),
         "B/B curve p=(0,0,0)(2,0,0) m=Mat -0(250,250,0)\nA/A curve p=(0,0,0)(1,0,0) m=Mat (250,0,0)\n"},
        {"a file ending inside a polyline keeps what was read",
         Dxf("0 SECTION|2 ENTITIES|0 POLYLINE|8 P|0 VERTEX|10 0|20 0|0 VERTEX|10 1|20 0") + "0\n",
         "P/P curve p=(0,0,0)(1,0,0) m=Mat (250,0,0)\n"},
        {"a file ending inside a 3DFACE drops it", Dxf("0 SECTION|2 ENTITIES|0 3DFACE|8 A|" + kSquare), ""},
        {"a group met twice keeps its later value",
         Entities("0 3DFACE|8 A|8 B|10 7|20 7|10 0|20 0|30 0|11 1|21 0|31 0|12 1|22 1|32 0|" +
                  std::string("0 POLYLINE|8 P|70 64|") + kVertices +
                  "|0 VERTEX|70 0|70 128|71 9|71 1|72 2|73 3|0 SEQEND"),
         "B/B mesh p=(0,0,0)(1,0,0)(1,1,0) f=[0,1,2] m=Mat -0(250,0,0)\n"
         "P/P mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2] m=Mat (250,250,0)\n"},
        {"a file without geometry", Dxf("0 SECTION|2 ENTITIES|0 ENDSEC|0 EOF"), ""},
    });
}

// Drawings before AutoCAD 2007 keep names in their code page: a layer
// "D\xE9cor" of a Windows-1252 drawing came into the scene, and into every
// file written from it, as bytes that are no UTF-8. Such a name is now
// decoded, as is a "\U+XXXX" escape in any drawing; a UTF-8 name is kept.
TEST_F(DxfReadTest, NamesComeOutAsUtf8) {
    auto drawing = [](std::string const& header, std::string const& layer) {
        return Dxf("0 SECTION|2 HEADER|9 $ACADVER|1 AC1015|" + header + "0 ENDSEC|0 SECTION|2 TABLES|0 TABLE|2 LAYER|" +
                   "0 LAYER|2 " + layer + "|62 5|0 ENDTAB|0 ENDSEC|0 SECTION|2 ENTITIES|0 LINE|8 " + layer +
                   "|10 0|20 0|11 1|21 0|0 ENDSEC|0 EOF");
    };
    // The layer's colour 5 shows that its entry and its LINE found one name.
    auto scene = [](std::string const& name) {
        return name + "/" + name + " curve p=(0,0,0)(1,0,0) m=Mat (0,0,250)\n";
    };
    std::string const western = "9 $DWGCODEPAGE|3 ANSI_1252|";
    ExpectScenes({
        {"Windows-1252 bytes", drawing(western, "D\xE9" "cor Stra\xDF" "e \x80\x9F"),
         scene("D\xC3\xA9" "COR STRA\xC3\x9F" "E \xE2\x82\xAC\xC5\xB8")},
        {"no code page given", drawing("", "D\xE9" "cor"), scene("D\xC3\xA9" "COR")},
        {"UTF-8 in a drawing of the code page", drawing(western, "D\xC3\xA9" "cor"), scene("D\xC3\xA9" "COR")},
        {"escapes, a pair past U+FFFF, and text that only looks like one",
         drawing(western, "\\U+0416\\u+0438\\U+D83D\\U+DE00\\U+12G4\\U+DE00"),
         scene("\xD0\x96\xD0\xB8\xF0\x9F\x98\x80\\U+12G4\\U+DE00")},
        {"a code page without a table here keeps its bytes", drawing("9 $DWGCODEPAGE|3 ANSI_1251|", "\xC6\xE8\xEB"),
         scene("\xC6\xE8\xEB")},
    });
}

// Drawings ezdxf writes in the versions that store names in the code page
// (with escapes for what it lacks) and in the one that stores UTF-8.
TEST_F(DxfReadTest, EzdxfDrawingsOfEveryVersionGiveTheSameNames) {
    char const kPython[] = "/usr/bin/python3";
    if (outside::RunProgram(kPython, {"-c", "import ezdxf"}).exitCode != 0)
        GTEST_SKIP() << "python3-ezdxf is not installed";
    for (char const* version : {"R12", "R2000", "R2004", "R2018"}) {
        SCOPED_TRACE(version);
        std::string const path = folder / (std::string(version) + ".dxf");
        outside::ProgramRun const made = outside::RunProgram(
            kPython, {"-c",
                      "import sys, ezdxf\n"
                      "doc = ezdxf.new(sys.argv[1])\n"
                      "for name in ['D\\u00e9cor', '\\u0416\\u0438\\u043b', 'Stra\\u00dfe\\u20ac']:\n"
                      "    doc.layers.add(name, color=5)\n"
                      "    doc.modelspace().add_line((0, 0), (1, 0), dxfattribs={'layer': name})\n"
                      "doc.saveas(sys.argv[2])\n",
                      version, path});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        ReadResult const r = ReadDxf(path);
        ASSERT_NE(r.scene, nullptr);
        std::set<std::string> names;
        for (C3DSceneNode* group = r.scene->GetChildNode(nullptr); group; group = C3DScene::GetRightNode(group))
            names.insert(std::string(group->GetName()));
        EXPECT_EQ(names, (std::set<std::string>{"D\xC3\xA9" "COR", "\xD0\x96\xD0\xB8\xD0\xBB",
                                                "STRA\xC3\x9F" "E\xE2\x82\xAC"}));
    }
}

TEST_F(DxfReadTest, RepeatedLayerNamesShareOneGroupNode) {
    // The first polyline of a layer takes the layer's record; faces on that
    // layer after it start the record again, under the same group node.
    ReadResult const r = Read(Entities("0 3DFACE|8 W|" + kSquare +
                                       "|0 POLYLINE|8 W|0 VERTEX|10 5|20 5|0 SEQEND|0 LINE|8 W|10 0|20 0|11 1|21 0"));
    ASSERT_NE(r.scene, nullptr);
    EXPECT_EQ(Describe(*r.scene),
              "W/W curve p=(0,0,0)(1,0,0) m=Mat -0(250,250,0)\n"
              "W/W curve p=(5,5,0) m=Mat (250,0,0)\n"
              "W/W mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n");
}

TEST_F(DxfReadTest, LayersMixingEntityKindsKeepEachOne) {
    // A layer's faces, its chain of LINEs and a polyline taking its record
    // each come out as a node of their own under the layer's group node.
    std::string const polyface = "|0 POLYLINE|8 L|70 64|" + kVertices + "|0 VERTEX|70 128|71 1|72 2|73 3|0 SEQEND";
    ExpectScenes({
        {"a polyline after faces on its layer",
         Entities("0 3DFACE|8 W|" + kSquare + "|0 POLYLINE|8 W|0 VERTEX|10 5|20 5|0 VERTEX|10 6|20 5|0 SEQEND"),
         "W/W curve p=(5,5,0)(6,5,0) m=Mat (250,0,0)\n"
         "W/W mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"a polyface after a LINE on its layer", Entities("0 LINE|8 L|10 7|20 7|11 8|21 8" + polyface),
         "L/L mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2] m=Mat (250,0,0)\n"
         "L/L curve p=(7,7,0)(8,8,0) m=Mat (250,0,0)\n"},
        {"a polyface after faces on its layer", Entities("0 3DFACE|8 L|" + kSquare + polyface),
         "L/L mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2] m=Mat (250,0,0)\n"
         "L/L mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"LINEs around a face on one layer",
         Entities("0 LINE|8 A|10 7|20 7|11 8|21 8|0 3DFACE|8 A|" + kSquare + "|0 LINE|8 A|10 8|20 8|11 9|21 9"),
         "A/A curve p=(7,7,0)(8,8,0)(9,9,0) m=Mat (250,0,0)\n"
         "A/A mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (250,0,0)\n"},
        {"a polyline still takes the colour of its layer's entry",
         Dxf("0 SECTION|2 TABLES|0 LAYER|2 L|62 5|0 ENDSEC|0 SECTION|2 ENTITIES" + polyface + "|0 ENDSEC|0 EOF"),
         "L/L mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2] m=Mat (0,0,250)\n"},
    });
}

TEST_F(DxfReadTest, EveryRecordOfALayerTakesItsEntryColour) {
    // The second polyline of W has a record of its own, and the face after
    // them starts W's record again: all three take W's colour 5. The LINE on
    // a layer without entry keeps the colour of its record's place.
    ReadResult const r =
        Read(Dxf("0 SECTION|2 TABLES|0 LAYER|2 W|62 5|0 ENDSEC|0 SECTION|2 ENTITIES|0 POLYLINE|8 W|0 VERTEX|10 1|"
                 "20 1|0 SEQEND|0 POLYLINE|8 W|0 VERTEX|10 2|20 2|0 SEQEND|0 3DFACE|8 W|" +
                 kSquare + "|0 LINE|8 X|10 0|20 0|11 1|21 0|0 ENDSEC|0 EOF"));
    ASSERT_NE(r.scene, nullptr);
    EXPECT_EQ(Describe(*r.scene),
              "X/X curve p=(0,0,0)(1,0,0) m=Mat -0(0,250,250)\n"
              "W-0/W-0 curve p=(2,2,0) m=Mat (0,0,250)\n"
              "W/W mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=[0,1,2,3] m=Mat (0,0,250)\n"
              "W/W curve p=(1,1,0) m=Mat (0,0,250)\n");
}

TEST_F(DxfReadTest, ManyFacesKeepTheirCorners) {
    // Past 1024 faces the list grows by half of itself, several times here.
    int const count = 3000;
    std::string groups;
    for (int i = 0; i < count; ++i) {
        std::string const x = std::to_string(i);
        groups += "0 3DFACE|8 A|10 " + x + "|20 0|11 " + x + "|21 1|12 " + x + "|22 2|";
    }
    ReadResult const r = Read(Entities(groups.substr(0, groups.size() - 1)));
    ASSERT_NE(r.scene, nullptr);
    C3DGeomObject* const mesh = r.scene->GetChildNode(r.scene->GetChildNode(nullptr))->GetGeomObject();
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->GetFaceList()->GetSize(), count);
    ASSERT_EQ(mesh->GetPointList()->GetCount(), 3 * count);
    for (int f = 0; f < count; ++f) {
        int corners = 0;
        int const* const indexes = mesh->GetFaceList()->GetFaceIndexes(unsigned(f), corners);
        ASSERT_EQ(corners, 3) << f;
        EXPECT_EQ(indexes[0], 3 * f) << f;
        EXPECT_EQ(indexes[2], 3 * f + 2) << f;
        EXPECT_EQ((*mesh->GetPointList())[indexes[0]].x, float(f)) << f;
    }
}

TEST_F(DxfReadTest, DefaultsForceTheWeld) {
    C3DIo io(CFileNameSpec((folder / "x.dxf").c_str()), kFileParserLoading);
    CDxfIo parser(io);
    CSceneImportOptions options;
    options.defaultFlags = 0x40;
    parser.LoadDefaultOptions(options);
    EXPECT_EQ(options.forcedFlags, 0x2u);
    EXPECT_EQ(options.defaultFlags, 0u);
}

TEST_F(DxfReadTest, MissingFileAndCancel) {
    ReadResult const missing = ReadDxf(folder / "absent.dxf");
    EXPECT_EQ(missing.scene, nullptr);
    EXPECT_EQ(missing.error, kIoCannotOpen);

    SetCancelThread(true, 0);
    ReadResult const cancelled = Read(Entities("0 3DFACE|8 0|" + kSquare));
    SetCancelThread(false, 0);
    EXPECT_EQ(cancelled.scene, nullptr);
    EXPECT_EQ(cancelled.error, kIoCancelled);
}

// A binary DXF (its sentinel, then groups as a byte code and NUL-ended
// text) is refused without an error of its own, as a form of the format no
// reader here takes, instead of reading as a file without geometry.
TEST_F(DxfReadTest, BinaryFilesAreLeftToAnotherParser) {
    char const bytes[] = "AutoCAD Binary DXF\r\n\x1a\0"
                         "\0SECTION\0\x02" "ENTITIES\0\0ENDSEC\0\0EOF\0";
    std::string const binary(bytes, sizeof bytes - 1);
    ReadResult const r = Read(binary);
    EXPECT_EQ(r.scene, nullptr);
    EXPECT_EQ(r.error, kIoSuccess);

    format_testing::LoadedFormatModule module;
    C3DIo io(CFileNameSpec((folder / "file.dxf").c_str()), kFileParserLoading | kFileParserSilent);
    format_testing::ScenePtr const scene(io.Read(nullptr));
    EXPECT_EQ(scene, nullptr);
    EXPECT_EQ(io.GetIoError(), kIoFailed);
}

// An I/O object keeps its parser, so one parser may read again: each read
// gives the scene a new parser gives, and leaves the scene of the read
// before as it was, whether its caller kept it or deleted it. Layer-less
// entities and materials show the names starting over.
TEST_F(DxfReadTest, AParserReadingAgainStartsAfresh) {
    writeBytes(folder / "again.dxf",
                               Dxf("0 SECTION|2 TABLES|0 LAYER|2 walls|62 5|0 ENDSEC|0 SECTION|2 ENTITIES|"
                                   "0 3DFACE|8 walls|" + kSquare + "|0 3DFACE|" + kSquare +
                                   "|0 POLYLINE|8 pipe|70 1|" + kVertices +
                                   "|0 SEQEND|0 LINE|8 walls|10 0|20 0|30 0|11 1|21 1|31 1|0 ENDSEC|0 EOF"));
    std::string const path = folder / "again.dxf";
    ReadResult const fresh = ReadDxf(path);
    ASSERT_NE(fresh.scene, nullptr) << fresh.error;
    std::string const expected = Describe(*fresh.scene);

    format_testing::ExpectReadingAgainStartsAfresh<CDxfIo>(path, expected, Describe);
}

TEST(DxfLines, TokensAndGroupCodes) {
    struct {
        const char* line;
        DxfToken token;
    } const tokens[] = {
        {"POLYLINE", kDxfPolyline}, {"3DFACE", kDxf3DFace}, {"LINE", kDxfLine},     {"BLOCK", kDxfBlock},
        {"BLOCKS", kDxfBlocks},     {"EOF", kDxfEof},       {"CONTINUOUS", kDxfContinuous},
        {"LINES", kDxfNoKeyword},   {"", kDxfNoKeyword},    {"line", kDxfNoKeyword},  // lines arrive upper-cased
    };
    for (auto const& t : tokens)
        EXPECT_EQ(CDxfIo::GetToken(t.line), t.token) << t.line;
    EXPECT_EQ(CDxfIo::GetGroup("10"), 10);
    EXPECT_EQ(CDxfIo::GetGroup("-5x"), -5);
    EXPECT_EQ(CDxfIo::GetGroup(""), 1000);
    EXPECT_EQ(CDxfIo::GetGroup("SECTION"), 1000);
}

TEST(DxfColors, TableFollowsItsRule) {
    struct {
        int row;
        std::array<uint8_t, 3> rgb;
    } const rows[] = {
        {0, {0, 0, 0}},       {1, {250, 0, 0}},     {5, {0, 0, 250}},       {7, {250, 250, 250}},
        {8, {135, 135, 135}}, {9, {203, 203, 203}}, {10, {255, 0, 0}},      {11, {255, 127, 127}},
        {12, {165, 0, 0}},    {20, {255, 63, 0}},   {21, {255, 159, 127}},  {23, {165, 103, 82}},
        {33, {165, 124, 82}}, {42, {165, 124, 0}},  {43, {165, 145, 82}},   {131, {127, 255, 255}},
        {153, {82, 124, 165}}, {249, {38, 19, 23}}, {250, {84, 84, 84}},    {255, {255, 255, 255}},
    };
    for (auto const& r : rows)
        EXPECT_EQ(CDxfIo::layerColors[size_t(r.row)], r.rgb) << r.row;
}

// The groups of an entity are gathered without a table per entity: three
// hash tables of 23 slots, one holding 23 empty names, were made and dropped
// for each 3DFACE.
TEST_F(DxfReadTest, AnEntityAsksForLittleMoreThanItsLines) {
    auto bytesAsked = [&](int count) {
        std::string groups;
        for (int i = 0; i < count; ++i)
            groups += std::string(i ? "|" : "") + "0 3DFACE|8 A|" + kSquare;
        std::string const text = Entities(groups);
        AllocationWatch watch;
        ReadResult const r = Read(text);
        EXPECT_NE(r.scene, nullptr);
        return AllocationWatch::total;
    };
    uint64_t const perFace = (bytesAsked(4000) - bytesAsked(2000)) / 2000;
    EXPECT_LT(perFace, 2000u);  // about 1,000 now, 4,000 with the tables
}

// A polyface mesh's face list grew by a fixed 1,024 faces, so that each
// step copied every face before it: the bytes asked per face rose with the
// face count (a million faces spent 1.3 s copying). Its room now grows by half.
TEST_F(DxfReadTest, PolyfaceFacesCostTheSameAtAnyCount) {
    auto bytesAsked = [&](int count) {
        std::string groups = "0 POLYLINE|8 M|70 64|" + kVertices;
        for (int i = 0; i < count; ++i)
            groups += "|0 VERTEX|70 128|71 1|72 2|73 3";
        std::string const text = Entities(groups + "|0 SEQEND");
        AllocationWatch watch;
        ReadResult const r = Read(text);
        EXPECT_NE(r.scene, nullptr);
        return AllocationWatch::total;
    };
    uint64_t const few = (bytesAsked(8000) - bytesAsked(4000)) / 4000;
    uint64_t const many = (bytesAsked(128000) - bytesAsked(64000)) / 64000;
    // About 380 at both counts now; with the fixed step 1,400 at the larger.
    EXPECT_LT(many, 2 * few) << few;
}

// ---- damaged and hostile files ------------------------------------------------------------

std::string const kEverything =
    Dxf("0 SECTION|2 HEADER|9 $ACADVER|1 AC1009|0 ENDSEC|0 SECTION|2 TABLES|0 TABLE|2 LAYER|0 LAYER|2 A|62 3|"
        "0 ENDTAB|0 ENDSEC|0 SECTION|2 BLOCKS|0 BLOCK|2 B|0 LINE|8 A|10 0|20 0|11 1|21 1|0 ENDBLK|0 ENDSEC|"
        "0 SECTION|2 ENTITIES|0 POLYLINE|8 M|70 64|" +
        kVertices + "|0 VERTEX|70 128|71 1|72 2|73 3|74 4|0 SEQEND|0 3DFACE|8 A|" + kSquare +
        "|0 POLYLINE|70 1|0 VERTEX|10 0|20 0|0 VERTEX|10 1|20 0|0 SEQEND|0 ENDSEC|0 EOF");

TEST_F(DxfReadTest, EveryCutOfAFileReadsWhatItHolds) {
    ReadResult const whole = Read(kEverything);
    ASSERT_NE(whole.scene, nullptr);
    EXPECT_EQ(Describe(*whole.scene).size() > 0, true);
    for (size_t length = 0; length < kEverything.size(); ++length) {
        AllocationWatch watch;
        ReadResult const r = Read(kEverything.substr(0, length));
        EXPECT_NE(r.scene, nullptr) << length;
        EXPECT_GE(r.error, 0) << length;
        EXPECT_LT(AllocationWatch::largest, 65536u) << length;
    }
}

// Polyface records naming points past the vertices are left out of the
// mesh; the read said nothing of them, so the mesh passed for whole. A
// warning now names the mesh and the count; a mesh whose faces are all good
// says nothing.
TEST_F(DxfReadTest, FacesPastThePointsAreSaid) {
    std::string const good = "|0 VERTEX|70 128|71 4|72 3|73 2|74 1";
    std::string const past = "|0 VERTEX|70 128|71 1|72 2|73 9|0 VERTEX|70 128|71 1|72 -7|73 2";
    ReadResult const bad = Read(Entities("0 POLYLINE|8 M|70 64|" + kVertices + good + past + "|0 SEQEND"));
    ASSERT_NE(bad.scene, nullptr);
    EXPECT_EQ(bad.warnings, std::vector<std::string>{"Faces left out of M for naming points it does not hold: 2."});
    ReadResult const whole = Read(Entities("0 POLYLINE|8 M|70 64|" + kVertices + good + "|0 SEQEND"));
    ASSERT_NE(whole.scene, nullptr);
    EXPECT_EQ(whole.warnings, std::vector<std::string>{});
}

TEST_F(DxfReadTest, HugeAndNonNumericValues) {
    ExpectScenes({
        {"coordinates that are no finite float count as absent",
         Entities("0 LINE|8 L|10 1e39|20 nan|30 -inf|11 abc|21 1|31 1|0 LINE|8 L|10 1e38|20 0|11 -1e38|21 2"),
         "L/L curve p=(1e+38,0,0)(-1e+38,2,0) m=Mat (250,0,0)\n"},
        {"face indexes far past the points, both signs",
         Entities("0 POLYLINE|8 M|70 64|" + kVertices +
                  "|0 VERTEX|70 128|71 99999999999|72 -99999999999|73 1|0 VERTEX|70 128|71 -2147483648|72 2|73 "
                  "3|0 VERTEX|70 128|71 x|72 2|73 3|0 SEQEND"),
         "M/M mesh p=(0,0,0)(1,0,0)(1,1,0)(0,1,0) f=\n"},
        {"group codes and flags that are no numbers",
         Entities("abc|def|0 POLYLINE|8 P|70 zz|99999999999 x|-1 y|0 VERTEX|10 1|20 1|0 SEQEND"),
         "P/P curve p=(1,1,0) m=Mat (250,0,0)\n"},
    });
}

TEST_F(DxfReadTest, FlatPolylinesLieInTheirPlane) {
    // A 2D polyline's vertices are x and y in the plane of its extrusion
    // direction (210/220/230) at its elevation (header group 30); the
    // expected points are those a DXF library computes for the same files.
    std::string const triangle = "0 VERTEX|10 0|20 0|30 0|0 VERTEX|10 2|20 0|30 0|0 VERTEX|10 2|20 3|30 0|0 SEQEND";
    ExpectScenes({
        {"an elevation, closed", Entities("0 POLYLINE|8 P|70 1|10 0|20 0|30 4.5|" + triangle),
         "P/P curve p=(0,0,4.5)(2,0,4.5)(2,3,4.5)(0,0,4.5) m=Mat (250,0,0)\n"},
        {"mirrored: extrusion -Z", Entities("0 POLYLINE|8 P|30 1|210 0|220 0|230 -1|" + triangle),
         "P/P curve p=(0,0,-1)(-2,0,-1)(-2,3,-1) m=Mat (250,0,0)\n"},
        {"extrusion +X", Entities("0 POLYLINE|8 P|30 2|210 1|220 0|230 0|" + triangle),
         "P/P curve p=(2,0,0)(2,2,0)(2,2,3) m=Mat (250,0,0)\n"},
        {"extrusion +Y, scaled", Entities("0 POLYLINE|8 P|30 -3|210 0|220 5|230 0|" + triangle),
         "P/P curve p=(0,-3,0)(-2,-3,0)(-2,-3,3) m=Mat (250,0,0)\n"},
        {"no elevation in the header: the vertices' own z",
         Entities("0 POLYLINE|8 P|0 VERTEX|10 0|20 0|30 5|0 VERTEX|10 2|20 0|30 5|0 SEQEND"),
         "P/P curve p=(0,0,5)(2,0,5) m=Mat (250,0,0)\n"},
        {"a 3D polyline's vertices are world points",
         Entities("0 POLYLINE|8 P|70 8|30 7|210 0|220 0|230 -1|" + triangle),
         "P/P curve p=(0,0,0)(2,0,0)(2,3,0) m=Mat (250,0,0)\n"},
    });
}

TEST_F(DxfReadTest, ClosedOutlinesKeepTheirClosingSideThroughTheImport) {
    // A closed polyline and three LINEs round a triangle end on their first
    // point, also after the weld the reader's defaults force.
    format_testing::LoadedFormatModule module;
    writeBytes(folder / "closed.dxf",
               Entities("0 POLYLINE|8 P|70 1|0 VERTEX|10 0|20 0|0 VERTEX|10 1|20 0|0 VERTEX|10 1|20 1|0 SEQEND|"
                        "0 LINE|8 L|10 0|20 0|11 2|21 0|0 LINE|8 L|10 2|20 0|11 2|21 2|0 LINE|8 L|10 2|20 2|11 0|21 0"));
    ReadResult const r = format_testing::ReadThroughManager(folder / "closed.dxf");
    ASSERT_NE(r.scene, nullptr) << r.error;
    EXPECT_EQ(Describe(*r.scene),
              "L/L curve p=(0,0,0)(2,0,0)(2,2,0)(0,0,0) m=Mat -0(250,250,0)\n"
              "P/P curve p=(0,0,0)(1,0,0)(1,1,0)(0,0,0) m=Mat (250,0,0)\n");
}

// ---- corpus files ---------------------------------------------------------------------------

std::string CorpusFile(const char* name) { return std::string(TRELMOR_CORPUS_DIR) + "/dxf/" + name; }

// A line refused its memory read as the end of the file: PinkEggFromLW.dxf
// read with one block refused came back with 16 to 287 of its 288 faces and
// success. Once the refusal passes on, each one fails the read with the
// out-of-memory code and frees what was built: no short scene, no leak.
TEST_F(DxfReadTest, RefusedMemoryNeverGivesAShortScene) {
    std::string const polyface = "|0 POLYLINE|8 L|70 64|" + kVertices + "|0 VERTEX|70 128|71 1|72 2|73 3|0 SEQEND";
    writeBytes(folder / "mixed.dxf",
               Dxf("0 SECTION|2 TABLES|0 LAYER|2 L|62 5|0 ENDSEC|0 SECTION|2 ENTITIES|0 3DFACE|8 L|" + kSquare +
                   "|0 LINE|8 L|10 7|20 7|11 8|21 8|0 POLYLINE|8 P|70 1|0 VERTEX|10 5|20 5|0 VERTEX|10 6|20 5|0 SEQEND" +
                   polyface + "|0 ENDSEC|0 EOF"));
    refusal_testing::ExpectEachRefusalFailsWhole<CDxfIo>(folder / "mixed.dxf");
    std::string const egg = readBytes(CorpusFile("PinkEggFromLW.dxf"));
    if (egg.empty())
        GTEST_SKIP() << "no corpus";
    // A copy, read some five hundred times: every 20th of its 10,339 blocks.
    writeBytes(folder / "egg.dxf", egg);
    refusal_testing::ExpectEachRefusalFailsWhole<CDxfIo>(folder / "egg.dxf", 20);
}

TEST(DxfCorpus, PinkEggIsOneLayerOfFaces) {
    if (!std::filesystem::exists(CorpusFile("PinkEggFromLW.dxf")))
        GTEST_SKIP() << "no corpus";
    ReadResult const r = ReadDxf(CorpusFile("PinkEggFromLW.dxf"));
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DSceneNode* const group = r.scene->GetChildNode(nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(C3DScene::GetRightNode(group), nullptr);
    EXPECT_EQ(std::string(group->GetName()), "0");
    C3DSceneNode* const node = r.scene->GetChildNode(group);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(C3DScene::GetRightNode(node), nullptr);
    auto* const mesh = dynamic_cast<C3DObject*>(node->GetBaseObject());
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetFaceList()->GetSize(), 288);
    EXPECT_EQ(MaterialText(*r.scene, mesh->GetFaceList()->GetFrontMaterial(0)), "Mat (250,0,0)");
}

TEST(DxfCorpus, WusonIsOnePolyfaceMesh) {
    if (!std::filesystem::exists(CorpusFile("wuson.dxf")))
        GTEST_SKIP() << "no corpus";
    ReadResult const r = ReadDxf(CorpusFile("wuson.dxf"));
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DSceneNode* const group = r.scene->GetChildNode(nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(C3DScene::GetRightNode(group), nullptr);
    C3DSceneNode* const node = r.scene->GetChildNode(group);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(std::string(node->GetName()), "MESHES");
    auto* const mesh = dynamic_cast<C3DObject*>(node->GetBaseObject());
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetPointList()->GetCount(), 3205);
    EXPECT_EQ(mesh->GetFaceList()->GetSize(), 3732);
}

// Through the loaded module: the format table's reader with the import's
// forced weld.
TEST(DxfCorpus, ReadThroughTheModule) {
    if (!std::filesystem::exists(CorpusFile("wuson.dxf")))
        GTEST_SKIP() << "no corpus";
    format_testing::LoadedFormatModule module;
    for (const char* name : {"PinkEggFromLW.dxf", "wuson.dxf"}) {
        SCOPED_TRACE(name);
        C3DIo io(CFileNameSpec(CorpusFile(name).c_str()), kFileParserLoading | kFileParserSilent);
        format_testing::ScenePtr const scene(io.Read(nullptr));
        ASSERT_NE(scene, nullptr) << io.GetIoError();
        int faces = 0;
        int points = 0;
        C3DNodePos cursor = scene->GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
        C3DGeomObject* object = nullptr;
        while (scene->GetNextNode(object, cursor)) {
            faces += object->GetFaceList()->GetSize();
            points += object->GetPointList()->GetCount();
        }
        EXPECT_EQ(faces, std::string(name) == "wuson.dxf" ? 3732 : 288);
        // The weld joined the corners that the reader made separately.
        EXPECT_LT(points, std::string(name) == "wuson.dxf" ? 3205 + 1 : 288 * 3);
    }
}

}  // namespace
}  // namespace kelvane
