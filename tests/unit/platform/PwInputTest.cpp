// The pw.x layer's view of an input: the tkirun flag, the cleaned copy that
// pw.x gets, where the XML file and the record lie, and the refusals.
#include <gtest/gtest.h>

#include "PwInput.h"

#include <string>

namespace
{

// One input text with the copy and the flag value expected from parsing it.
struct CleaningCase
{
    const char* name;
    const char* text;
    // The whole expected text, compared byte for byte, so blanks and line ends count as well. With
    // \r\n line ends, the removed line takes its \r\n along.
    const char* cleaned;
    // The value of the last assignment that counts: .true. followed by false gives false, yet both
    // assignments are removed.
    bool kirun;
};

// A line that held nothing but the flag disappears; otherwise the flag goes with one separating
// comma, so "calculation='scf', tkirun=.true. , tprnfor=.true." becomes "calculation='scf',
// tprnfor=.true.". A trailing comment keeps its line. Only assignments inside a namelist count,
// whichever namelist it is: text in strings, behind ! or #, in cards or after &end stays as it is,
// and so does a longer key such as tkirunx.
const CleaningCase CLEANING[] = {
    {"flag alone on its line", "&control\n  tkirun = .true.\n/\n", "&control\n/\n", true},
    {"first of several keys", "&control\n tkirun=.true., tprnfor=.true.\n/\n",
     "&control\n tprnfor=.true.\n/\n", true},
    {"last of several keys", "&control\n calculation='scf', tkirun=.true.\n/\n",
     "&control\n calculation='scf'\n/\n", true},
    {"between two keys", "&control\n calculation='scf', tkirun=.true. , tprnfor=.true.\n/\n",
     "&control\n calculation='scf', tprnfor=.true.\n/\n", true},
    {"upper case", "&CONTROL\n  TKIRUN = .TRUE.\n/\n", "&CONTROL\n/\n", true},
    {"word T", "&control\n tkirun = T\n/\n", "&control\n/\n", true},
    {"word true", "&control\n tkirun=true\n/\n", "&control\n/\n", true},
    {"word .t.", "&control\n tkirun=.t.\n/\n", "&control\n/\n", true},
    {"word .false.", "&control\n tkirun=.false.\n/\n", "&control\n/\n", false},
    {"word F", "&control\n tkirun=F\n/\n", "&control\n/\n", false},
    {"word .f.", "&control\n tkirun=.f.\n/\n", "&control\n/\n", false},
    {"the last assignment holds", "&control\n tkirun=.true.\n tkirun=false\n/\n", "&control\n/\n",
     false},
    {"comment after the flag", "&control\n tkirun=.true. ! records\n/\n", "&control\n  ! records\n/\n",
     true},
    {"commented out with !", "&control\n ! tkirun=.true.\n/\n", "&control\n ! tkirun=.true.\n/\n",
     false},
    {"commented out with #", "&control\n # tkirun=.true.\n/\n", "&control\n # tkirun=.true.\n/\n",
     false},
    {"inside a string", "&control\n title='tkirun=.true.'\n/\n", "&control\n title='tkirun=.true.'\n/\n",
     false},
    {"on the namelist line", "&control tkirun=.true. /\n", "&control  /\n", true},
    {"joined to the slash", "&control\n tkirun=.true./\n", "&control\n /\n", true},
    {"value on the next line", "&control\n tkirun =\n   .true.\n/\n", "&control\n/\n", true},
    {"in another namelist", "&system\n nat=2, tkirun=.true.\n/\n", "&system\n nat=2\n/\n", true},
    {"a card line is no assignment", "&control\n/\nATOMIC_SPECIES\ntkirun=.true.\n",
     "&control\n/\nATOMIC_SPECIES\ntkirun=.true.\n", false},
    {"after &end", "&control\n tkirun=.true.\n&end\ntkirun=.true.\n", "&control\n&end\ntkirun=.true.\n",
     true},
    {"carriage returns", "&control\r\n tkirun=.true.\r\n/\r\n", "&control\r\n/\r\n", true},
    {"a longer key", "&control\n tkirunx=.true.\n/\n", "&control\n tkirunx=.true.\n/\n", false},
    {"string with a comma and a slash", "&control\n outdir='./a,b/', tkirun=.true.\n/\n",
     "&control\n outdir='./a,b/'\n/\n", true},
    {"string with a doubled quote", "&control\n title='it''s', tkirun=t\n/\n",
     "&control\n title='it''s'\n/\n", true},
    {"two flags on one line", "&control\n tkirun=t, tprnfor=t, tkirun=t\n/\n",
     "&control\n tprnfor=t\n/\n", true},
    {"no flag: the text unchanged", "&control\n calculation = 'scf'\n/\nK_POINTS gamma\n",
     "&control\n calculation = 'scf'\n/\nK_POINTS gamma\n", false},
};

TEST(PwInputTest, RemovesTheFlagAndReadsItsLogicalWord)
{
    for (const CleaningCase& c : CLEANING)
    {
        // A fresh object for each case, so no flag or text carries over from the one before.
        PwInput input;
        std::string error;
        // The results below mean something only after a successful parse. ASSERT leaves the test
        // at the first failure, so later cases do not run then.
        ASSERT_TRUE(input.parse(c.text, &error)) << c.name << ": " << error;
        EXPECT_EQ(input.cleanedText(), c.cleaned) << c.name;
        EXPECT_EQ(input.withKirun(), c.kirun) << c.name;
    }
}

// A flag whose value is not one clear logical word is an error, not false: this covers numbers,
// quoted words, yes, two values, an empty value and a subscript.
TEST(PwInputTest, RefusesWhatItCannotClean)
{
    const struct
    {
        const char* text;
        // Only a part of the error text is required. The first case also demands that the
        // offending assignment be quoted as it was written.
        const char* message;
    } cases[] = {
        {"&control\n tkirun = 1\n/\n", "tkirun must be set to .true. or .false.: tkirun = 1"},
        {"&control\n tkirun = 'true'\n/\n", "tkirun must be set"},
        {"&control\n tkirun = yes\n/\n", "tkirun must be set"},
        {"&control\n tkirun = .true. .false.\n/\n", "tkirun must be set"},
        {"&control\n tkirun = , tprnfor=.true.\n/\n", "tkirun must be set"},
        {"&control\n tkirun(1) = .true.\n/\n", "tkirun must be set"},
        {"&control\n title='abc\n/\n", "a string in the namelist &control is not closed"},
        {"&control\n tkirun=t\n/\n&system\n nat=1\n/\nATOMIC_POSITIONS angstrom\nSi 0 0 0\nSi 1 1 1\n",
         "ATOMIC_POSITIONS holds 2 atoms but nat is 1: pw.x would leave out the rest"},
    };
    for (const auto& c : cases)
    {
        PwInput input;
        std::string error;
        EXPECT_FALSE(input.parse(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
    }
}

// Only a flagged input is held to its atom count; atom lines are a label and
// three numbers, blank and comment lines between them pass.
TEST(PwInputTest, CountsAtomLinesAgainstNat)
{
    // Flag set and nat = 2 for all cases, so only the cards decide. &system is closed before they
    // are appended.
    const std::string head = "&control\n tkirun=.true.\n/\n&system\n nat=2\n/\n";
    // More atoms than nat are refused, fewer are accepted: one line passes, three fail. The card
    // name is matched in either case, and three further numbers behind the coordinates still make
    // an atom line. The next card ends the count, so "2 2 2 0 0 0" under K_POINTS is not taken for
    // an atom.
    const struct
    {
        const char* cards;
        bool accepted;
    } cases[] = {
        {"ATOMIC_POSITIONS angstrom\nSi 0 0 0\nSi 1 1 1\nK_POINTS gamma\n", true},
        {"ATOMIC_POSITIONS angstrom\nSi 0 0 0\n\n! moved\nSi 1 1 1\n", true},
        {"ATOMIC_POSITIONS angstrom\nSi 0 0 0\n", true},
        {"atomic_positions {bohr}\nSi 0 0 0 1 1 0\nSi 1 1 1 1 1 1\nC 2 2 2 0 0 0\n", false},
        {"ATOMIC_POSITIONS angstrom\nSi 0 0 0\nSi 1 1 1\n# a third\nC 2 2 2\nK_POINTS gamma\n", false},
        {"ATOMIC_POSITIONS angstrom\nSi 0 0 0\nSi 1 1 1\nK_POINTS automatic\n2 2 2 0 0 0\n", true},
    };
    for (const auto& c : cases)
    {
        PwInput input;
        std::string error;
        // head is a std::string, so the sum builds one complete input. The error text is shown
        // too, since an unexpected refusal explains itself there.
        EXPECT_EQ(input.parse(head + c.cards, &error), c.accepted) << c.cards << error;
    }

    // Two atoms against nat = 1 is the very mismatch refused above for a flagged input; without
    // the flag it passes.
    PwInput unflagged;
    std::string error;
    EXPECT_TRUE(unflagged.parse("&system\n nat=1\n/\nATOMIC_POSITIONS angstrom\nSi 0 0 0\nSi 1 1 1\n",
                                &error));
}

TEST(PwInputTest, FindsTheXmlFileAndTheRecord)
{
    // The directory is outdir if set, else tmpDir if it is neither null nor empty, else ".". With
    // outdir './tmp' and tmpDir '/scratch/run' the result is ./tmp/pwscf.xml. A slash at the end
    // of outdir is not doubled, blanks at the end of prefix are dropped, and key names match in
    // either case.
    const struct
    {
        const char* control;
        const char* tmpDir;
        const char* xml;
        const char* save;
        // Built from the prefix alone: neither outdir nor tmpDir moves the record, which thus
        // lands in the working directory.
        const char* record;
    } cases[] = {
        {"", nullptr, "./pwscf.xml", "./pwscf.save", "pwscf.kirun"},
        {"", "", "./pwscf.xml", "./pwscf.save", "pwscf.kirun"},
        {"", "/scratch/run", "/scratch/run/pwscf.xml", "/scratch/run/pwscf.save", "pwscf.kirun"},
        {"outdir='./tmp'", "/scratch/run", "./tmp/pwscf.xml", "./tmp/pwscf.save", "pwscf.kirun"},
        {"outdir = \"out/\"", nullptr, "out/pwscf.xml", "out/pwscf.save", "pwscf.kirun"},
        {"PREFIX='si8', OutDir='/w'", nullptr, "/w/si8.xml", "/w/si8.save", "si8.kirun"},
        {"prefix='si  '", nullptr, "./si.xml", "./si.save", "si.kirun"},
    };
    for (const auto& c : cases)
    {
        PwInput input;
        std::string error;
        // An empty control string leaves a line with a single blank in the namelist, which has to
        // parse as well.
        ASSERT_TRUE(input.parse(std::string("&control\n ") + c.control + "\n/\n", &error)) << error;
        EXPECT_EQ(input.xmlPath(c.tmpDir), c.xml) << c.control;
        EXPECT_EQ(input.saveDir(c.tmpDir), c.save) << c.control;
        EXPECT_EQ(input.recordPath(), c.record) << c.control;
    }

    // prefix and outdir belong to &control.
    PwInput other;
    std::string error;
    // The same two keys in &system are ignored, so the path below falls back to the defaults for
    // both directory and prefix.
    ASSERT_TRUE(other.parse("&system\n prefix='x', outdir='/y'\n/\n", &error));
    EXPECT_EQ(other.xmlPath(nullptr), "./pwscf.xml");
}

// pw.x writes no XML file with disk_io = 'none': for a flagged run the
// setting goes, and the files written for the record's sake are to go after.
TEST(PwInputTest, DropsDiskIoNoneOnlyForAFlaggedRun)
{
    // The last disk_io assignment decides: 'none' followed by 'low' is in effect 'low', so both
    // lines stay and nothing counts as dropped. The value is compared without regard to case, and
    // the order of flag and setting does not matter. With tkirun=f the flag is removed but
    // disk_io='none' stays.
    const struct
    {
        const char* text;
        const char* cleaned;
        // True only if the setting was really taken out, which tells the caller that the files
        // exist for the record alone.
        bool dropped;
    } cases[] = {
        {"&control\n tkirun=t, disk_io='none'\n/\n", "&control\n/\n", true},
        {"&control\n disk_io = 'NONE'\n tkirun=t\n/\n", "&control\n/\n", true},
        {"&control\n disk_io='none'\n/\n", "&control\n disk_io='none'\n/\n", false},
        {"&control\n disk_io='none', tkirun=f\n/\n", "&control\n disk_io='none'\n/\n", false},
        {"&control\n tkirun=t, disk_io='none'\n disk_io='low'\n/\n", "&control\n disk_io='none'\n disk_io='low'\n/\n",
         false},
        {"&control\n tkirun=t, disk_io='low'\n/\n", "&control\n disk_io='low'\n/\n", false},
    };
    for (const auto& c : cases)
    {
        PwInput input;
        std::string error;
        ASSERT_TRUE(input.parse(c.text, &error)) << error;
        EXPECT_EQ(input.cleanedText(), c.cleaned) << c.text;
        EXPECT_EQ(input.hasDroppedDiskIo(), c.dropped) << c.text;
    }
}

}
