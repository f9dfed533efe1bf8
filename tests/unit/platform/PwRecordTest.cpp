// The result of a pw.x run: reading it from pw.x's XML data file and writing
// it as a record of the trainer's data layout.
//
// tests/data/pw/si2.xml is the data file of a real pw.x 6.7 run (2 Si atoms,
// LDA, 12 Ry, 2x2x2 k-points, tprnfor), cut down to two symmetries and one
// k-point.
#include <gtest/gtest.h>

#include "KirunRecord.h"
#include "PwRecord.h"
#include "TestUtil.h"
#include "XmlReader.h"

#include <dirent.h>
#include <functional>
#include <string>

using namespace testutil;

namespace
{

// TEST_DATA_DIR comes from the build. The tests also read this path while a ScopedTempDir is
// alive, so it must not depend on the working directory.
const std::string SI2_XML = std::string(TEST_DATA_DIR) + "/pw/si2.xml";

// The values of si2.xml, in Hartree atomic units.
const double ETOT_HA = -7.807774536732432;
// Three components per atom, atom by atom. The two atoms carry opposite forces, so their sum is
// zero.
const double FORCES_HA[6] = {-2.276757141848654e-3, 4.446995828982549e-3, 2.594749587318345e-3,
                             2.276757141848654e-3, -4.446995828982549e-3, -2.594749587318345e-3};
// In bohr, in the same flat order as the forces.
const double POSITIONS[6] = {3.779452249251541e-2, 0.0, 0.0,
                             2.565303214179483, 2.645616574476078, 2.565303214179483};
const double A = 5.130606428358965;
// Rows are the cell vectors, so the third is (A, A, 0).
const double CELL[3][3] = {{0.0, A, A}, {A, 0.0, A}, {A, A, 0.0}};

// Changes the first occurrence only. A pattern that is not found fails the test and returns the
// text unchanged, so a case cannot pass by quietly altering nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Every occurrence; the output section follows the input section.
std::string replacedInOutput(const std::string& text, const std::string& from, const std::string& to)
{
    // Atoms and nat also stand in the input section. Cutting at <output> leaves those alone and
    // changes the first match behind it. Without an <output> the second substr would throw.
    const size_t output = text.find("<output>");
    return text.substr(0, output) + replaced(text.substr(output), from, to);
}

bool readText(const std::string& text, PwResult* result, std::string* error)
{
    // Written to the working directory, so callers hold a ScopedTempDir. The bare name matters:
    // the refusal test expects errors to begin with "pw.xml: ".
    writeFile("pw.xml", text);
    return readPwXml("pw.xml", result, error);
}

void expectSi2(const PwResult& r)
{
    // The vectors are indexed below, so a wrong atom count has to stop here. ASSERT leaves only
    // this helper, not the calling test, and requires it to return void.
    ASSERT_EQ(r.numAtoms(), 2);
    EXPECT_EQ(r.labels[0], "Si");
    EXPECT_EQ(r.labels[1], "Si");
    // One Hartree is two Rydberg. Doubling a binary floating-point number is exact, so equality
    // can be demanded without a tolerance.
    EXPECT_EQ(r.energy, 2.0 * ETOT_HA);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(r.forces[i], 2.0 * FORCES_HA[i]) << i;
        // Lengths are in bohr in both unit systems, so positions and cell are compared without a
        // factor.
        EXPECT_EQ(r.positions[i], POSITIONS[i]) << i;
    }
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            EXPECT_EQ(r.cell[k][l], CELL[k][l]);
        }
    }
}

TEST(PwRecordTest, ReadsTheOutputOfARealRunInRydberg)
{
    PwResult r;
    std::string error;
    ASSERT_TRUE(readPwXml(SI2_XML, &r, &error)) << error;
    expectSi2(r);
}

// pw.x writes its file one way; the reader must not depend on it.
TEST(PwRecordTest, ReadsTheSameWhateverTheLayout)
{
    ScopedTempDir dir;
    const std::string xml = readFile(SI2_XML);
    // Must match the tag in the data file character by character, or replaced() reports it as
    // missing.
    const std::string forcesTag = "<forces rank=\"2\" dims=\"3 2\" order=\"F\">";
    const struct
    {
        const char* name;
        // Turns the original text into a variant that means the same; expectSi2 then demands
        // identical values from each.
        std::function<std::string(const std::string&)> change;
    } layouts[] = {
        {"one line", [](const std::string& t) {
             std::string s = t;
             for (char& c : s)
             {
                 // Line ends turn into blanks, so numbers that were parted only by a line end stay
                 // apart.
                 c = c == '\n' ? ' ' : c;
             }
             return s;
         }},
        {"carriage returns", [](const std::string& t) {
             std::string s;
             for (char c : t)
             {
                 s += c == '\n' ? std::string("\r\n") : std::string(1, c);
             }
             return s;
         }},
        {"a megabyte line among the forces",
         [&](const std::string& t) { return replaced(t, forcesTag, forcesTag + std::string(1 << 20, ' ')); }},
        {"a number split between two chunks of text",
         [&](const std::string& t) {
             // The padding puts the first force about ten characters before offset CHUNK of the
             // element's text. The number is 21 characters long, so it runs across that edge and
             // has to be joined again.
             return replaced(t, forcesTag, forcesTag + std::string(XmlReader::CHUNK - 10, ' '));
         }},
        {"a comment beside a value", [](const std::string& t) {
             return replaced(t, "<etot>-7.807774536732432e0</etot>",
                             "<etot> -7.807774536732432e0 <!-- in Ha --> </etot>");
         }},
        {"a CDATA section and references", [](const std::string& t) {
             // &#105; is the character reference for i, so the label still reads Si. The index
             // attribute changes to single quotes, which XML allows as well.
             return replacedInOutput(replacedInOutput(t, "<etot>-7.807774536732432e0</etot>",
                                                      "<etot><![CDATA[-7.807774536732432e0]]></etot>"),
                                     "<atom name=\"Si\" index=\"1\">", "<atom name=\"S&#105;\" index='1'>");
         }},
        {"a declaration and no prefix", [](const std::string& t) {
             // The > that closes the inner ENTITY must not be taken for the end of the DOCTYPE.
             // The prefix has to go from both the start and the end tag of the root, or the two
             // would no longer match.
             std::string s = replaced(t, "<qes:espresso", "<!DOCTYPE espresso [ <!ENTITY x \"y\"> ]>\n<espresso");
             return replaced(s, "</qes:espresso>", "</espresso>");
         }},
    };
    for (const auto& layout : layouts)
    {
        PwResult r;
        std::string error;
        ASSERT_TRUE(readText(layout.change(xml), &r, &error)) << layout.name << ": " << error;
        expectSi2(r);
    }
}

TEST(PwRecordTest, RefusesIncompleteUnconvergedOrNonFiniteResults)
{
    ScopedTempDir dir;
    const std::string xml = readFile(SI2_XML);
    // The value of the first force component, used both as a place to cut the text and as a
    // pattern to replace.
    const std::string force0 = "-2.276757141848654e-3";
    // Each case damages the good file in one place, so the message belongs to that damage.
    // Removing one force leaves 5 numbers, which is one whole atom: "forces of 1 atoms, not 2".
    // The energy -7.8e999 is well-formed but exceeds the largest double, about 1.8e308, and is
    // refused like nan and inf. For "no forces" the element is cut out whole, 9 being the length
    // of "</forces>".
    const struct
    {
        const char* name;
        std::string text;
        // A part of the message is enough, since the rest can hold positions or values.
        const char* message;
    } cases[] = {
        {"cut at a tenth", xml.substr(0, xml.size() / 10), "not a complete XML file"},
        {"cut in the middle", xml.substr(0, xml.size() / 2), "not a complete XML file"},
        {"cut inside the forces", xml.substr(0, xml.find(force0) + 5), "not a complete XML file"},
        {"cut before the last end tag", xml.substr(0, xml.rfind("</qes:espresso>")),
         "the document ends inside <qes:espresso>"},
        {"empty", "", "the document has no root element"},
        {"not converged",
         replaced(xml, "<convergence_achieved>true", "<convergence_achieved>false"),
         "the SCF did not converge"},
        {"no convergence information", replaced(xml, "<convergence_achieved>true</convergence_achieved>", ""),
         "no convergence information"},
        {"nan force", replaced(xml, force0, "nan"), "not a finite number: nan"},
        {"infinite energy", replaced(xml, "<etot>-7.807774536732432e0", "<etot>-inf"),
         "not a finite number: -inf"},
        {"energy beyond double", replaced(xml, "<etot>-7.807774536732432e0", "<etot>-7.8e999"),
         "not a finite number"},
        {"over-long number", replaced(xml, "<etot>-7.807774536732432e0", "<etot>-7." + std::string(80, '8')),
         "an over-long number"},
        {"no forces", xml.substr(0, xml.rfind("<forces")) + xml.substr(xml.rfind("</forces>") + 9),
         "no forces (set tprnfor = .true.)"},
        {"a force value short", replaced(xml, force0 + " ", ""), "forces of 1 atoms, not 2"},
        {"a force value too many", replaced(xml, force0, force0 + " 1.0"), "more numbers than expected"},
        {"an atom with two coordinates", replacedInOutput(xml, "3.779452249251541e-2 ", ""),
         "an atom without three coordinates"},
        {"nat above the atoms", replacedInOutput(xml, "nat=\"2\"", "nat=\"3\""),
         "the output holds 2 atoms, not nat = 3"},
        {"nat below the atoms", replacedInOutput(xml, "nat=\"2\"", "nat=\"1\""), "more atoms than nat"},
        {"nat not a number", replacedInOutput(xml, "nat=\"2\"", "nat=\"2x\""), "invalid number of atoms"},
        {"no energy", replaced(xml, "<etot>-7.807774536732432e0</etot>", "<etot></etot>"), "no total energy"},
        {"an incomplete cell", replacedInOutput(xml, "<a3>5.130606428358965e0 ", "<a3>"), "an incomplete cell"},
        {"a label too long", replacedInOutput(xml, "<atom name=\"Si\"", "<atom name=\"Silicon99\""),
         "an atom without a valid name"},
        {"a crossed end tag", replaced(xml, "</etot>", "</eband>"), "does not close"},
        {"an unknown entity", replaced(xml, "<etot>", "<etot>&nbsp;"), "malformed entity"},
        {"another program's file", "<?xml version=\"1.0\"?>\n<lammps><output/></lammps>\n",
         "not a data file of pw.x"},
        {"no output section", xml.substr(0, xml.find("<output>")) + "</qes:espresso>\n", "no output section"},
    };
    for (const auto& c : cases)
    {
        PwResult r;
        std::string error;
        EXPECT_FALSE(readText(c.text, &r, &error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // The first 8 characters must be the file name, a colon and a blank, so a user can see
        // which file was refused.
        EXPECT_EQ(error.compare(0, 8, "pw.xml: "), 0) << c.name << ": " << error;
    }

    PwResult r;
    std::string error;
    // A file that cannot be opened has a message of its own, with the name at the end and no
    // prefix.
    EXPECT_FALSE(readPwXml("missing.xml", &r, &error));
    EXPECT_EQ(error, "cannot open file: missing.xml");
}

// A result whose numbers are hard to write as text: thirds, sevenths and ninths without a finite
// decimal form, and magnitudes from 1e-300 upwards.
PwResult threeAtoms()
{
    PwResult r;
    const double cell[3][3] = {{10.0, 0.1, -0.2}, {0.0, 9.5, 1.0 / 3.0}, {-1e-17, 0.0, 11.25}};
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            r.cell[k][l] = cell[k][l];
        }
    }
    // Si1 differs from Si only by its digit, and the label must come back as written.
    r.labels = {"Si", "C", "Si1"};
    // 5.0e-300 lies far below the range of float, so a detour through single precision would turn
    // it into 0.
    r.positions = {0.0, 0.1, 0.2, 1.0 / 7.0, 2.5, -3.25, 5.0e-300, 9.75, 10.0};
    r.forces = {1.0 / 3.0, -2.0 / 3.0, 1e-12, 0.0, -0.0, 4.0, -1.0 / 9.0, 0.5, 123.456789012345678};
    r.energy = -63.265253070123456;
    return r;
}

TEST(PwRecordTest, WritesOneBlockAtFullPrecision)
{
    ScopedTempDir dir;
    const PwResult r = threeAtoms();
    std::string error;
    ASSERT_TRUE(writeKirunRecord("pwscf.kirun", r, &error)) << error;

    const std::string text = readFile("pwscf.kirun");
    // The block opens with the number of atoms, the flag 0 and the total energy, here -63.26...,
    // of which the first digit is checked.
    EXPECT_EQ(text.compare(0, 6, "3 0 -6"), 0) << text;

    std::vector<KirunBlock> blocks;
    ASSERT_TRUE(readKirunBlocks("pwscf.kirun", &blocks, &error)) << error;
    // blocks[0] exists only if this holds, so the test stops here otherwise.
    ASSERT_EQ(blocks.size(), 1u);
    const KirunBlock& b = blocks[0];
    EXPECT_EQ(b.flag, 0);
    // Exact equality holds only if the text carries enough digits: 17 significant ones bring back
    // every finite double.
    EXPECT_EQ(b.result.energy, r.energy);
    EXPECT_EQ(b.result.labels, r.labels);
    EXPECT_EQ(b.result.positions, r.positions);
    EXPECT_EQ(b.result.forces, r.forces);
    for (int k = 0; k < 3; ++k)
    {
        for (int l = 0; l < 3; ++l)
        {
            EXPECT_EQ(b.result.cell[k][l], r.cell[k][l]);
        }
    }
    for (double e : b.atomEnergies)
    {
        // The total is shared out equally among the atoms. Both sides divide the same double by 3,
        // so equality is exact.
        EXPECT_EQ(e, r.energy / 3);
    }
    // The record also carries 15 further numbers, which are written as zeros.
    EXPECT_EQ(b.extras, std::vector<double>(15, 0.0));
}

TEST(PwRecordTest, ReplacesARecordWholeAndLeavesNoTemporaryFile)
{
    ScopedTempDir dir;
    // Far longer than the new record, so writing over the old file without shortening it would
    // leave a tail of x behind.
    writeFile("pwscf.kirun", std::string(100000, 'x'));
    std::string error;
    PwResult r = threeAtoms();
    ASSERT_TRUE(writeKirunRecord("pwscf.kirun", r, &error)) << error;
    std::vector<KirunBlock> blocks;
    ASSERT_TRUE(readKirunBlocks("pwscf.kirun", &blocks, &error)) << error;
    EXPECT_EQ(blocks.size(), 1u);
    // The new record contains no x itself, so one found here would come from the old content.
    EXPECT_EQ(readFile("pwscf.kirun").find('x'), std::string::npos);

    int files = 0;
    DIR* d = opendir(".");
    while (const dirent* e = readdir(d))
    {
        // Adds 1 for each name without a leading dot, which leaves out the entries "." and "..".
        files += e->d_name[0] != '.';
    }
    closedir(d);
    // The one file is pwscf.kirun; a leftover under a second visible name would make it 2.
    EXPECT_EQ(files, 1);

    EXPECT_FALSE(writeKirunRecord("no/such/dir/pwscf.kirun", r, &error));
    // The message names the path the caller asked for, even though the directory is what is
    // missing.
    EXPECT_EQ(error, "cannot open file: no/such/dir/pwscf.kirun");
}

}
