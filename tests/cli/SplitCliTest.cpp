// The data splitter as a user runs it: the report, the rate prompt, every
// refusal of a bad file, and the promise behind it all: no configuration is
// ever lost or changed, whatever fails and wherever the run is killed.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

using namespace testutil;

namespace
{

const std::string SIC_DIR = std::string(SHARED_DATA_DIR) + "/sic-dft/";
const std::string GAN_DIR = std::string(SHARED_DATA_DIR) + "/gan-classical/";

typedef std::vector<std::string> Blocks;

bool isBlank(const std::string& line)
{
    return line.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The configurations of a data file, each as the text of its lines: a head
// line beginning with the atom count n, then n + 3 lines. Anything but blank
// lines after the last one is a failure.
Blocks blocksOf(const std::string& text, const std::string& what)
{
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();)
    {
        const size_t feed = text.find('\n', pos);
        const size_t end = feed == std::string::npos ? text.size() : feed + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }

    Blocks blocks;
    size_t i = 0;
    while (i < lines.size() && !isBlank(lines[i]))
    {
        const long natom = strtol(lines[i].c_str(), nullptr, 10);
        if (natom < 1 || i + natom + 4 > lines.size())
        {
            ADD_FAILURE() << what << ": no configuration at line " << i + 1;
            return blocks;
        }
        std::string block;
        for (long k = 0; k < natom + 4; ++k)
        {
            block += lines[i + k];
        }
        blocks.push_back(block);
        i += natom + 4;
    }
    for (; i < lines.size(); ++i)
    {
        EXPECT_TRUE(isBlank(lines[i])) << what << ": stray line " << i + 1;
    }
    return blocks;
}

// A file the splitter wrote: whole configurations, nothing after them.
Blocks writtenBlocks(const std::string& fileName)
{
    const std::string text = readFile(fileName);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << fileName;
    Blocks blocks = blocksOf(text, fileName);
    size_t length = 0;
    for (const std::string& block : blocks)
    {
        length += block.size();
    }
    EXPECT_EQ(length, text.size()) << fileName << " holds more than its configurations";
    return blocks;
}

std::map<std::string, int> countsOf(const Blocks& a, const Blocks& b)
{
    std::map<std::string, int> counts;
    for (const Blocks* blocks : {&a, &b})
    {
        for (const std::string& block : *blocks)
        {
            ++counts[block];
        }
    }
    return counts;
}

std::vector<std::string> directoryEntries()
{
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
        {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string splitReport(int numOld, const char* keep, int numTrain, const char* rate, int numTest)
{
    return "\n  * Read old training data.\n"
           "\n  * Number of geometries in old training data: " + std::to_string(numOld) + ".\n"
           "\n  * Split " + keep + " of old training data -> new training data.\n"
           "\n  * Number of geometries in new training data: " + std::to_string(numTrain) + ".\n"
           "\n  * Split " + rate + " of old training data -> new testing data.\n"
           "\n  * Number of geometries in new testing data: " + std::to_string(numTest) + ".\n\n";
}

const char* const PROMPT = "\nrate to split training data into testing data:\n>>> ";

// A small configuration of natom silicon atoms whose numbers carry id, so
// that every configuration of a fixture differs from the others.
std::string block(int id, int natom = 2)
{
    const std::string n = std::to_string(id);
    std::string text = std::to_string(natom) + " 1 -" + n + ".5\n"
                       "10.0 0.0 0.0\n0.0 10.0 0.0\n0.0 0.0 10.0\n";
    for (int i = 0; i < natom; ++i)
    {
        text += "Si " + n + ".25 1.0 " + std::to_string(i) + ".5 -0.5 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0\n";
    }
    return text;
}

std::string blocks(int first, int count)
{
    std::string text;
    for (int id = first; id < first + count; ++id)
    {
        text += block(id);
    }
    return text;
}

// The two files of a reference set, as text and as configurations.
struct ReferenceSet
{
    explicit ReferenceSet(const std::string& dir)
        : train(readFile(dir + "kirun.train")), test(readFile(dir + "kirun.test")),
          trainBlocks(blocksOf(train, dir + "kirun.train")), testBlocks(blocksOf(test, dir + "kirun.test"))
    {
    }

    // Puts both files in the working directory.
    void install() const
    {
        writeFile("kirun.train", train);
        writeFile("kirun.test", test);
    }

    std::string train;
    std::string test;
    Blocks trainBlocks;
    Blocks testBlocks;
};

// Runs a command that may be killed; the shell that sees the kill reports
// it on the standard error of the run.
RunResult runKillable(const std::string& command, const std::string& input = "")
{
    return run(command + "; exit $?", input);
}

// Runs the split with the kill hook set to a point (or none).
RunResult runSplit(const char* program, const std::string& args, const std::string& input = "",
                   const std::string& killPoint = "")
{
    std::string command = "timeout -k 5 120 ";
    if (!killPoint.empty())
    {
        command += "env KIRUN_SPLIT_KILL=" + killPoint + " ";
    }
    return runKillable(command + quote(program) + " " + args, input);
}

}

TEST(Split, MovesTheShareAndKeepsEveryConfigurationByteForByte)
{
    ScopedTempDir tmp;
    const ReferenceSet sic(SIC_DIR);
    ASSERT_EQ(sic.trainBlocks.size(), 765u);
    ASSERT_EQ(sic.testBlocks.size(), 200u);

    for (const Program& p : PROGRAMS)
    {
        for (bool withTest : {false, true})
        {
            const std::string what = std::string(p.name) + (withTest ? " with kirun.test" : "");
            sic.install();
            if (!withTest)
            {
                unlink("kirun.test");
            }

            RunResult r = runSplit(p.path, "--split 0.2");
            ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err;
            // (int)(765 x 0.2) = 153 moved; the count is of the moved ones
            EXPECT_EQ(r.out, splitReport(765, "0.800", 612, "0.200", 153)) << what;
            EXPECT_EQ(directoryEntries(), (std::vector<std::string>{"kirun.test", "kirun.train"})) << what;

            const Blocks newTrain = writtenBlocks("kirun.train");
            const Blocks newTest = writtenBlocks("kirun.test");
            const Blocks kept = withTest ? sic.testBlocks : Blocks();
            ASSERT_EQ(newTrain.size(), 612u) << what;
            ASSERT_EQ(newTest.size(), kept.size() + 153) << what;
            EXPECT_TRUE(std::equal(kept.begin(), kept.end(), newTest.begin()))
                << what << ": the old testing configurations must come first, in order";
            EXPECT_EQ(countsOf(newTrain, newTest), countsOf(sic.trainBlocks, kept)) << what;
        }
    }
}

TEST(Split, RateFromTheOperandOrThePrompt)
{
    ScopedTempDir tmp;
    const std::string oldTrain = blocks(1, 10);
    const std::string longAnswer = "0.5" + std::string(2000, ' ') + "\n";
    const struct
    {
        const char* args;
        std::string input;
        bool prompt;
        bool refused;      // the rate is refused: nothing is read or written
        const char* rate;  // the rate as reported
        const char* keep;  // its complement, when the split runs
        int moved;
    } cases[] = {
        {"--split 0.2", "", false, false, "0.200", "0.800", 2},
        {"--split-train 0.35", "", false, false, "0.350", "0.650", 3},
        {"--split", "0.2\n", true, false, "0.200", "0.800", 2},
        {"--split 1", "0.9 and words after it\n", true, false, "0.900", "0.100", 9},
        {"--split -0.5", "  0.5\r\n", true, false, "0.500", "0.500", 5},
        {"--split", "", true, true, "-1.000", "", 0},  // end of input
        {"--split 1.5", "1.5\n", true, true, "1.500", "", 0},
        {"--split 0", "\n", true, true, "0.000", "", 0},
        {"--split 1", "abc\n", true, true, "1.000", "", 0},
        {"--split 2", "nan\n", true, true, "2.000", "", 0},
        {"--split 2", "inf\n", true, true, "2.000", "", 0},
        {"--split 2", "1e400\n", true, true, "2.000", "", 0},
        {"--split 2", "0.5x\n", true, true, "2.000", "", 0},
        {"--split 3", longAnswer, true, true, "3.000", "", 0},
        {"--split nan", "", true, true, "nan", "", 0},
        {"--split inf", "-0.2\n", true, true, "-0.200", "", 0},
    };
    // The refusals do not depend on the precision; the rates and counts of
    // the splits are computed in it.
    for (const Program& p : PROGRAMS)
    {
        for (const auto& c : cases)
        {
            if (p.isDouble && c.refused)
            {
                continue;
            }
            const std::string what = std::string(p.name) + " " + c.args + " <<< " + c.input.substr(0, 40);
            writeFile("kirun.train", oldTrain);
            unlink("kirun.test");
            RunResult r = runSplit(p.path, c.args, c.input);
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;

            const std::string prompt = c.prompt ? PROMPT : "";
            if (c.refused)
            {
                EXPECT_EQ(r.out, prompt + "\n  * Incorrect rate of splitting: " + c.rate + "\n\n") << what;
                EXPECT_EQ(readFile("kirun.train"), oldTrain) << what;
                EXPECT_FALSE(fileExists("kirun.test")) << what;
                continue;
            }
            EXPECT_EQ(r.out, prompt + splitReport(10, c.keep, 10 - c.moved, c.rate, c.moved)) << what;
            EXPECT_EQ(writtenBlocks("kirun.train").size(), (size_t) (10 - c.moved)) << what;
            EXPECT_EQ(writtenBlocks("kirun.test").size(), (size_t) c.moved) << what;
        }
    }
}

TEST(Split, BadFilesStopWithBothFilesUnchanged)
{
    ScopedTempDir tmp;
    const std::string atom = "Si 0.25 1.0 0.5 -0.5 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0\n";
    const std::string lattice = "10.0 0.0 0.0\n0.0 10.0 0.0\n0.0 0.0 10.0\n";
    const std::string g1 = block(1);  // six lines each
    const std::string g2 = block(2);
    std::string longAtom = atom;
    longAtom.insert(2, std::string(1023 - atom.size() + 1, ' '));  // 1023 characters and the line feed
    std::string withNul = atom;
    withNul[20] = '\0';

    const char* const MISSING = "\x01";
    const struct
    {
        std::string train;  // MISSING: no file
        std::string test;   // MISSING: no file
        const char* rate;
        int numOld;         // the count reported before the stop, or -1 for none
        const char* message;
    } cases[] = {
        {MISSING, MISSING, "0.2", -1, "cannot open file: kirun.train"},
        {"", MISSING, "0.2", 0, "too less #geometries: kirun.train"},
        {blocks(1, 4), blocks(10, 2), "0.2", 4, "too less #geometries: kirun.train"},
        {g1, MISSING, "0.9", 1, "too less #geometries: kirun.train"},
        {"\n" + g1 + g2, MISSING, "0.5", -1, "cannot read geometry #1 at line 1: kirun.train"},
        {g1 + "\n" + g2, MISSING, "0.5", -1, "cannot read geometry #2 at line 7: kirun.train"},
        {g1 + " \t\n\n" + g2, MISSING, "0.5", -1, "cannot read geometry #2 at line 7: kirun.train"},
        {g1 + "garbage\n" + g2, MISSING, "0.5", -1, "cannot read geometry #2 at line 7: kirun.train"},
        {"0 1 -1.0\n" + lattice + g2, MISSING, "0.5", -1, "cannot read geometry #1 at line 1: kirun.train"},
        {g1 + "-2 1 -1.0\n" + lattice + atom, MISSING, "0.5", -1,
         "cannot read geometry #2 at line 7: kirun.train"},
        {g1 + "2.5 1 -1.0\n" + lattice + atom + atom, MISSING, "0.5", -1,
         "cannot read geometry #2 at line 7: kirun.train"},
        {g1 + "2 x -1.0\n" + lattice + atom + atom, MISSING, "0.5", -1,
         "cannot read geometry #2 at line 7: kirun.train"},
        {g1 + "2 1 nan\n" + lattice + atom + atom, MISSING, "0.5", -1,
         "cannot read geometry #2 at line 7: kirun.train"},
        // an atom count one too high takes the next head line for an atom,
        // one too low finds an atom line in the place of a head line
        {"3 1 -1.0\n" + lattice + atom + atom + g2, MISSING, "0.5", -1,
         "cannot read atom #3 of geometry #1 at line 7: kirun.train"},
        {"1 1 -1.0\n" + lattice + atom + atom + g2, MISSING, "0.5", -1,
         "cannot read geometry #2 at line 6: kirun.train"},
        {"2 1 -1.0\n10.0 0.0 0.0\n", MISSING, "0.5", -1,
         "cannot read lattice #2 of geometry #1 at line 3: kirun.train"},
        {g1 + "2 1 -1.0\n10.0 0.0\n0.0 10.0 0.0\n0.0 0.0 10.0\n" + atom + atom, MISSING, "0.5", -1,
         "cannot read lattice #1 of geometry #2 at line 8: kirun.train"},
        {g1 + "2 1 -1.0\n10.0 0.0 0.0\n\n0.0 0.0 10.0\n" + atom + atom, MISSING, "0.5", -1,
         "cannot read lattice #2 of geometry #2 at line 9: kirun.train"},
        {g1 + "2 1 -1.0\n10.0 0.0 0.0\n0.0 inf 0.0\n0.0 0.0 10.0\n" + atom + atom, MISSING, "0.5", -1,
         "cannot read lattice #2 of geometry #2 at line 9: kirun.train"},
        {g1 + g2.substr(0, g2.size() - atom.size()), MISSING, "0.5", -1,
         "cannot read atom #2 of geometry #2 at line 12: kirun.train"},
        {"2 1 -1.0\n" + lattice + "Si 0.25 1.0 0.5 -0.5 0.01 0.02 0.03 0.0 0.0 0.0 0.0\n" + atom + g2, MISSING,
         "0.5", -1, "cannot read atom #1 of geometry #1 at line 5: kirun.train"},
        {"2 1 -1.0\n" + lattice + atom + "Si 0.25 1.0 0.5 nan 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0\n" + g2, MISSING,
         "0.5", -1, "cannot read atom #2 of geometry #1 at line 6: kirun.train"},
        {"2 1 -1.0\n" + lattice + atom + "Si 0.25 1.0 0.5 -0.5 0.01 0.02 0.03x 0.0 0.0 0.0 0.0 0.0\n" + g2,
         MISSING, "0.5", -1, "cannot read atom #2 of geometry #1 at line 6: kirun.train"},
        {"2 1 -1.0\n" + lattice + "12 0.25 1.0 0.5 -0.5 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0\n" + atom + g2,
         MISSING, "0.5", -1, "cannot read atom #1 of geometry #1 at line 5: kirun.train"},
        {"2 1 -1.0\n" + lattice + "Siliconium 0.25 1.0 0.5 -0.5 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0\n" + atom + g2,
         MISSING, "0.5", -1, "cannot read atom #1 of geometry #1 at line 5: kirun.train"},
        {"2 1 -1.0\n" + lattice + atom + withNul + g2, MISSING, "0.5", -1,
         "cannot read atom #2 of geometry #1 at line 6: kirun.train"},
        {g1 + "2 1 -1.0\n" + lattice + atom + longAtom, MISSING, "0.5", -1,
         "too long line (over 1023 characters) in geometry #2 at line 12: kirun.train"},
        // the testing file is checked as well, and kept when it is wrong
        {blocks(1, 10), g1 + "\n" + g2, "0.2", 10, "cannot read geometry #2 at line 7: kirun.test"},
        {blocks(1, 10), g1 + g2.substr(0, g2.size() - atom.size()), "0.2", 10,
         "cannot read atom #2 of geometry #2 at line 12: kirun.test"},
    };
    for (const auto& c : cases)
    {
        const std::string what = c.message;
        unlink("kirun.train");
        unlink("kirun.test");
        if (c.train != MISSING)
        {
            writeFile("kirun.train", c.train);
        }
        if (c.test != MISSING)
        {
            writeFile("kirun.test", c.test);
        }
        const std::vector<std::string> entries = directoryEntries();

        RunResult r = runSplit(KIRUN_BIN, std::string("--split ") + c.rate);
        EXPECT_EQ(r.status, 1) << what;
        std::string expected = "\n  * Read old training data.\n";
        if (c.numOld >= 0)
        {
            expected += "\n  * Number of geometries in old training data: " + std::to_string(c.numOld) + ".\n";
        }
        EXPECT_EQ(r.out, expected + "[STOP] " + c.message + "\n") << what;
        EXPECT_EQ(directoryEntries(), entries) << what;
        if (c.train != MISSING)
        {
            EXPECT_EQ(readFile("kirun.train"), c.train) << what;
        }
        if (c.test != MISSING)
        {
            EXPECT_EQ(readFile("kirun.test"), c.test) << what;
        }
    }
}

TEST(Split, UnreadableTestingFileIsKept)
{
    ScopedTempDir tmp;
    // A directory in the place of the testing file can be opened but not read.
    const std::string oldTrain = blocks(1, 10);
    writeFile("kirun.train", oldTrain);
    ASSERT_EQ(mkdir("kirun.test", 0755), 0);
    RunResult r = runSplit(KIRUN_BIN, "--split 0.2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n  * Read old training data.\n"
                     "\n  * Number of geometries in old training data: 10.\n"
                     "[STOP] cannot open file: kirun.test\n");
    EXPECT_EQ(readFile("kirun.train"), oldTrain);
    EXPECT_EQ(directoryEntries(), (std::vector<std::string>{"kirun.test", "kirun.train"}));
}

TEST(Split, AcceptedLayoutsAreCopiedAsTheyStand)
{
    ScopedTempDir tmp;
    const std::string lattice = "10.0 0.0 0.0\n0.0 10.0 0.0\n0.0 0.0 10.0\n";
    const std::string atom = "Si 0.25 1.0 0.5 -0.5 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0\n";
    std::string longAtom = atom;
    longAtom.insert(2, std::string(1022 - atom.size() + 1, ' '));  // 1022 characters and the line feed
    std::string crlf = block(4);
    for (size_t pos = crlf.find('\n'); pos != std::string::npos; pos = crlf.find('\n', pos + 2))
    {
        crlf.insert(pos, "\r");
    }
    const Blocks trainBlocks = {
        "2\n" + lattice + atom + atom,                     // the atom count alone
        "2 0\n" + lattice + atom + atom,                   // two integers
        std::string("2 1 -3.5 and text after the numbers\n10.0 0.0 0.0 # a\n0.0 10.0 0.0\n0.0 0.0 10.0\n") +
            "Fe12 0.25 1.0 0.5 -0.5 0.01 0.02 0.03 0.0 0.0 0.0 0.0 0.0 extra\n" +
            "O_a\t+1.5e-3 1E2 .5 -5. 0 0 0 0 0 0 0 0\n",
        crlf,
        "2 1 -5.5\n" + lattice + atom + longAtom,
        block(6),
        block(7).substr(0, block(7).size() - 1),           // no line feed at the end of the file
    };
    const Blocks testBlocks = {block(8)};
    std::string oldTrain;
    for (const std::string& b : trainBlocks)
    {
        oldTrain += b;
    }
    const std::string oldTest = testBlocks[0] + "\n  \n\r\n\t";  // blank lines may end a file

    writeFile("kirun.train", oldTrain);
    writeFile("kirun.test", oldTest);
    RunResult r = runSplit(KIRUN_BIN, "--split 0.5");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, splitReport(7, "0.500", 4, "0.500", 3));

    // every configuration as it stood; the last one gains its line feed
    Blocks expected = trainBlocks;
    expected.back() += "\n";
    const Blocks newTrain = writtenBlocks("kirun.train");
    const Blocks newTest = writtenBlocks("kirun.test");
    ASSERT_EQ(newTest.size(), 4u);
    EXPECT_EQ(newTest[0], testBlocks[0]);
    EXPECT_EQ(countsOf(newTrain, newTest), countsOf(expected, testBlocks));
}

namespace
{

// What a split may leave behind when it is killed: every configuration of
// the two files is still there, none changed and none new; the moved ones
// may be in both files. Returns the number of configurations found twice.
int expectNothingLost(const ReferenceSet& old, const std::string& what)
{
    const std::map<std::string, int> before = countsOf(old.trainBlocks, old.testBlocks);
    const std::map<std::string, int> after = countsOf(writtenBlocks("kirun.train"), writtenBlocks("kirun.test"));
    int twice = 0;
    for (const auto& entry : before)
    {
        const auto found = after.find(entry.first);
        const int count = found == after.end() ? 0 : found->second;
        EXPECT_GE(count, entry.second) << what << ": a configuration was lost";
        EXPECT_LE(count, entry.second + 1) << what;
        twice += count - entry.second;
    }
    for (const auto& entry : after)
    {
        EXPECT_EQ(before.count(entry.first), 1u) << what << ": a configuration was changed";
    }

    // temporary files of a killed run are all that may lie beside the two
    for (const std::string& name : directoryEntries())
    {
        if (name != "kirun.train" && name != "kirun.test")
        {
            EXPECT_TRUE(name.rfind("kirun.train.tmp", 0) == 0 || name.rfind("kirun.test.tmp", 0) == 0)
                << what << ": " << name;
            unlink(name.c_str());
        }
    }
    return twice;
}

}

TEST(Split, KillAtEveryStepLosesNothing)
{
    ScopedTempDir tmp;
    const ReferenceSet sic(SIC_DIR);
    const struct
    {
        const char* point;
        bool testReplaced;
        bool trainReplaced;
    } cases[] = {
        {"read", false, false},          // both files read and checked
        {"writing", false, false},       // half of the new testing file written
        {"written", false, false},       // both new files written, none renamed
        {"test-renamed", true, false},   // the only point that leaves configurations twice
        {"train-renamed", true, true},   // both in place
    };
    for (const auto& c : cases)
    {
        sic.install();
        RunResult r = runSplit(KIRUN_BIN, "--split 0.2", "", c.point);
        EXPECT_EQ(r.status, 128 + 9) << c.point << "\n" << r.out << r.err;

        EXPECT_EQ(readFile("kirun.train") == sic.train, !c.trainReplaced) << c.point;
        EXPECT_EQ(readFile("kirun.test") == sic.test, !c.testReplaced) << c.point;
        const int twice = expectNothingLost(sic, c.point);
        EXPECT_EQ(twice, c.testReplaced && !c.trainReplaced ? 153 : 0) << c.point;
    }
}

TEST(Split, KillAtRandomInstantsLosesNothing)
{
    ScopedTempDir tmp;
    const ReferenceSet gan(GAN_DIR);
    auto timed = [&](const std::string& args) {
        gan.install();
        const auto t0 = std::chrono::steady_clock::now();
        RunResult r = runSplit(KIRUN_BIN, args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.out << r.err;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // kill instants spread from the start of the work to its end
    const double start = timed("--split 2");
    const double end = std::max(timed("--split 0.2"), start + 0.05);

    const int kills = 6;
    srand((unsigned) time(nullptr));
    for (int i = 0; i < kills; ++i)
    {
        const double delay = start + (end - start) * (i + (double) rand() / RAND_MAX) / kills;
        char seconds[32];
        snprintf(seconds, sizeof(seconds), "%.3f", delay);
        gan.install();
        RunResult r = runKillable("timeout -s KILL " + std::string(seconds) + " " + quote(KIRUN_BIN) + " --split 0.2");
        EXPECT_TRUE(r.status == 0 || r.status == 128 + 9) << seconds << " s: " << r.status << "\n" << r.err;
        expectNothingLost(gan, std::string("killed after ") + seconds + " s");
    }
}

TEST(Split, WriteFailureLeavesBothFilesAsTheyWere)
{
    ScopedTempDir tmp;
    // The file-size limit makes one of the new files fail part-way: the
    // testing file at rate 0.9, the training file at rate 0.1.
    const std::string gan = readFile(GAN_DIR + "kirun.train");
    const std::string oldTrain = gan + gan;
    const std::string oldTest = readFile(GAN_DIR + "kirun.test");
    const std::string limit = "trap '' XFSZ; ulimit -f 8192; ";
    writeFile("kirun.train", oldTrain);
    writeFile("kirun.test", oldTest);

    RunResult r = run(limit + quote(KIRUN_BIN) + " --split 2");
    if (r.out != std::string(PROMPT) + "\n  * Incorrect rate of splitting: 2.000\n\n")
    {
        GTEST_SKIP() << "the program does not start under a file-size limit of 8 MB:\n" << r.out << r.err;
    }

    const struct
    {
        const char* rate;
        const char* failed;
    } cases[] = {
        {"0.9", "kirun.test"},
        {"0.1", "kirun.train"},
    };
    for (const auto& c : cases)
    {
        r = run(limit + quote(KIRUN_BIN) + " --split " + c.rate);
        EXPECT_EQ(r.status, 1) << c.rate;
        EXPECT_EQ(r.out, "\n  * Read old training data.\n"
                         "\n  * Number of geometries in old training data: 1800.\n"
                         "[STOP] cannot open file: " + std::string(c.failed) + "\n") << c.rate;
        EXPECT_TRUE(readFile("kirun.train") == oldTrain) << c.rate;
        EXPECT_TRUE(readFile("kirun.test") == oldTest) << c.rate;
        EXPECT_EQ(directoryEntries(), (std::vector<std::string>{"kirun.test", "kirun.train"})) << c.rate;
    }
}
