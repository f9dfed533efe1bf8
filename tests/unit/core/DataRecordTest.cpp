/*
 * Checks the reading and writing of data records at three levels: single lines, whole records, and
 * the shell check of the run script. The line tests pass texts through headOf, cellOf and atomOf,
 * which hand a terminated copy to the reader and return its status. The record tests go through
 * real files, written and read under relative names, so each creates its temporary directory
 * before anything else. The cell and atom texts below are shared pieces that are joined into lines
 * and records.
 */
#include <gtest/gtest.h>

#include "DataRecord.h"
#include "TestUtil.h"

#include <cfloat>

using namespace testutil;

namespace
{

const char* const CELL = "10.0 0.0 0.0\n0.0 10.0 0.0\n0.0 0.0 10.0\n";
// The tests cut these lines by character count, so their endings matter. Dropping 5 characters
// here removes the last " 0.0" and the line feed, which leaves twelve of the thirteen fields.
const char* const SI = "Si 0.0 0.0 0.0 -6.8 0.1 0.2 0.3 0.0 0.0 0.0 0.0 0.0\n";
const char* const C = "C 1.8897 1.8897 1.8897 -6.8 -0.1 1.25e-3 -0.3 0.5 -0.25 0.0 0.0 0.0\n";

datarecord::Status headOf(const std::string& text, datarecord::Head* head)
{
    // The range copies only the characters of the text, so the terminating zero is added by hand.
    // An empty text still gives a valid one-byte buffer.
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    return datarecord::readHead(line.data(), head);
}

// T selects the precision in which the values must be finite, while the row itself is stored as
// doubles. For example, 1e39 is above the largest float, about 3.4e38, but is an ordinary double.
template <class T>
datarecord::Status cellOf(const std::string& text)
{
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    double row[3];
    return datarecord::readCellRow<T>(line.data(), row);
}

// The parsed atom is dropped; only the status is of interest here.
template <class T>
datarecord::Status atomOf(const std::string& text)
{
    std::vector<char> line(text.begin(), text.end());
    line.push_back('\0');
    datarecord::Atom atom;
    return datarecord::readAtom<T>(line.data(), &atom);
}

}

TEST(DataRecord, StatusesOfLines)
{
    using namespace datarecord;
    // In the short form a second field does not set the flag: "3 0" gives flag 1, whereas "3 0
    // -20.5" gives 0. An energy of 1e999 is beyond the range of a double and counts as not finite.
    const struct
    {
        const char* line;
        Status status;
        int numAtoms, flag;
        bool shortForm;
    } heads[] = {
        {"3 0 -20.5", GOOD, 3, 0, false},
        {"3 1 -20.5 more words", GOOD, 3, 1, false},
        {"3", GOOD, 3, 1, true},
        {"3 0", GOOD, 3, 1, true},  // the short form always has valid atomic energies
        {"0 1 -1.0", GOOD, 0, 1, false},  // the count is the reader's to judge
        {"3 1 nan", NOT_FINITE, 3, 1, false},
        {"3 1 1e999", NOT_FINITE, 3, 1, false},
        {"3 1 x", MALFORMED, 3, 1, false},
        {"3 x", MALFORMED, 3, 1, false},
        {"3 1.5 -2.0", MALFORMED, 3, 1, false},
        {"3.0 1 -2.0", MALFORMED, 0, 1, false},
        {"", MALFORMED, 0, 1, false},
    };
    for (const auto& c : heads)
    {
        Head head;
        EXPECT_EQ(headOf(c.line, &head), c.status) << c.line;
        // After MALFORMED the head is not compared, so the numbers in those rows are only fillers.
        if (c.status != MALFORMED)
        {
            EXPECT_EQ(head.numAtoms, c.numAtoms) << c.line;
            EXPECT_EQ(head.flag, c.flag) << c.line;
            EXPECT_EQ(head.shortForm, c.shortForm) << c.line;
        }
    }

    // Columns kept in single precision must be finite as floats; the two
    // energies of an atom line are doubles in every build.
    EXPECT_EQ(cellOf<float>("1 2 3 extra"), GOOD);
    EXPECT_EQ(cellOf<float>("1 2"), MALFORMED);
    // A malformed field outranks one that is not finite, even when the nan comes first, so the
    // status cannot be settled at the first bad value.
    EXPECT_EQ(cellOf<float>("1 nan x"), MALFORMED);
    EXPECT_EQ(cellOf<float>("1 nan 3"), NOT_FINITE);
    EXPECT_EQ(cellOf<float>("1 1e39 3"), NOT_FINITE);
    EXPECT_EQ(cellOf<double>("1 1e39 3"), GOOD);

    EXPECT_EQ(atomOf<float>(SI), GOOD);
    EXPECT_EQ(atomOf<float>(std::string(SI, strlen(SI) - 5)), MALFORMED);  // twelve fields
    EXPECT_EQ(atomOf<float>("Si 0 0 0 1e39 0 0 0 0 1e39 0 0 0"), GOOD);
    // The large value is now in the first force column, which follows T, so the float reading
    // refuses it and the double reading below accepts it.
    EXPECT_EQ(atomOf<float>("Si 0 0 0 0 1e39 0 0 0 0 0 0 0"), NOT_FINITE);
    EXPECT_EQ(atomOf<double>("Si 0 0 0 0 1e39 0 0 0 0 0 0 0"), GOOD);
    EXPECT_EQ(atomOf<double>("Si 0 0 0 inf 0 0 0 0 0 0 0 0"), NOT_FINITE);
    EXPECT_EQ(atomOf<double>("Si 0 0 0 inf 0 0 x 0 0 0 0 0"), MALFORMED);
    // Fields after the thirteenth are ignored.
    EXPECT_EQ(atomOf<double>("Si 0 0 0 0 0 0 0 0 0 0 0 0 extra"), GOOD);
}

// Writes two equal records into one file and reads them back with exact comparisons, once without
// and once with the extra columns.
TEST(DataRecord, WrittenRecordsReadBackAtFullPrecision)
{
    ScopedTempDir dir;
    datarecord::Record record;
    record.flag = 1;
    record.energy = -20.123456789012345;
    for (int k = 0; k < 3; ++k)
    {
        // The diagonal entries differ by 1e-13, a difference that vanishes if fewer than 15
        // significant digits are written.
        record.cell[k][k] = 10.0 + 1.0e-13 * k;
    }
    record.labels = {"Si", "C"};
    // One third has no exact decimal form, and DBL_MIN and -1.0e300 lie outside the range of
    // normal floats, so a detour through single precision would show.
    record.positions = {0.1, 0.2, 0.3, 1.0 / 3.0, DBL_MIN, -1.0e300};
    record.atomEnergies = {-6.8, 2.0 / 7.0};
    record.forces = {1, 2, 3, 4, 5, 6};

    for (bool withExtras : {false, true})
    {
        record.extras.clear();
        if (withExtras)
        {
            record.extras = {0.5, -0.25, 1, 2, 3, 0.1, 0.2, 0.3, 0.4, 0.5};
        }
        FILE* fp = fopen("records.train", "w");
        datarecord::writeRecord(fp, record);
        // The second record shows that reading the first one stops exactly at its end.
        datarecord::writeRecord(fp, record);
        fclose(fp);

        fp = fopen("records.train", "r");
        // The same object receives both records, so readRecord has to replace the old contents;
        // appended vectors would fail the comparisons in the second round.
        datarecord::Record back;
        std::string error;
        for (int i = 0; i < 2; ++i)
        {
            ASSERT_TRUE(datarecord::readRecord(fp, &back, 10, &error)) << error;
            EXPECT_EQ(back.flag, record.flag);
            EXPECT_EQ(back.energy, record.energy);
            EXPECT_EQ(back.cell[2][2], record.cell[2][2]);
            EXPECT_EQ(back.labels, record.labels);
            EXPECT_EQ(back.positions, record.positions);
            EXPECT_EQ(back.atomEnergies, record.atomEnergies);
            EXPECT_EQ(back.forces, record.forces);
            // A record written without extras reads back as ten zeros, five for each of the two
            // atoms.
            EXPECT_EQ(back.extras, withExtras ? record.extras : std::vector<double>(10, 0.0));
        }
        // The end of the file gives false with an empty error, which tells it apart from a damaged
        // record.
        EXPECT_FALSE(datarecord::readRecord(fp, &back, 10, &error));
        EXPECT_EQ(error, "");
        fclose(fp);
    }
    // The file is left from the last pass, the one with extras. The values must appear with 16
    // digits after the point.
    EXPECT_NE(readFile("records.train").find(" 5.0000000000000000e-01 -2.5000000000000000e-01 "), std::string::npos);
}

// The check that dft_run.sh makes before it appends a record that pw.x
// wrote, against the strict reading of the record: one table of files. The
// check counts lines only, so it passes damaged numbers on to the data
// reader (which stops with its own message), and it refuses a record whose
// last line has no line feed (appended, it would join the next record).
TEST(DataRecord, RunScriptCheckAgainstTheStrictReading)
{
    ScopedTempDir dir;
    const std::string script = readFile(std::string(TEST_DATA_DIR) + "/dft/run_default.sh");
    // Cuts the shell function out of the script, from its name to the first closing brace alone on
    // a line. The 3 in the length below covers that brace and the line feeds around it. The
    // appended call is the last command, so its status becomes that of the shell.
    const size_t begin = script.find("complete()\n");
    const size_t end = script.find("\n}\n", begin);
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    writeFile("check.sh", script.substr(begin, end + 3 - begin) + "complete \"$1\"\n");

    const std::string whole = std::string("2 0 -20.5\n") + CELL + SI + C;
    const struct
    {
        const char* name;
        std::string text;
        bool strict;  // one record, and the file ends there
        bool script;
    } cases[] = {
        {"a record", whole, true, true},
        {"one atom", std::string("1 0 -6.8\n") + CELL + SI, true, true},
        {"no atom line", std::string("2 0 -20.5\n") + CELL + SI, false, false},
        {"the last line cut", whole.substr(0, whole.size() - 12), false, false},
        {"no line feed at the end", whole.substr(0, whole.size() - 1), true, false},
        {"no cell", std::string("2 0 -20.5\n") + SI + C, false, false},
        {"no atoms", std::string("0 0 0.0\n") + CELL, false, false},
        {"a word for the count", std::string("two 0 -20.5\n") + CELL + SI + C, false, false},
        {"a line too many", whole + SI, false, false},
        {"an empty file", "", false, false},
        {"a damaged number", std::string("2 0 -20.5\n") + CELL + SI + "C 1.8897 nan 1.8897 -6.8 0 0 0 0 0 0 0 0\n",
         false, true},
        {"a cell row of two numbers", std::string("2 0 -20.5\n10 0 0\n0 10\n0 0 10\n") + SI + C, false, true},
    };
    for (const auto& c : cases)
    {
        writeFile("pwscf.kirun", c.text);
        FILE* fp = fopen("pwscf.kirun", "r");
        datarecord::Record record;
        std::string error;
        const bool one = datarecord::readRecord(fp, &record, 1000, &error);
        // A successful read is not enough: anything left after the record, such as a third atom
        // line, makes the strict result false.
        const bool strict = one && fgetc(fp) == EOF;
        fclose(fp);
        EXPECT_EQ(strict, c.strict) << c.name;
        EXPECT_EQ(run("sh check.sh pwscf.kirun").status == 0, c.script) << c.name;
    }
}
