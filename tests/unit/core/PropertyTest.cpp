/*
 * Checks how a Property gets its values: from the constructors, from a settings file with an
 * optional Behler definition file, and from the header of a data file. The tests write small
 * inputs, read them into a Property and compare its getters, then compare the text that the
 * template writers produce. Every test that touches files first creates a ScopedTempDir and keeps
 * it to its end. Within such a test the fixed file names are shared, so each write replaces the
 * input of the step before.
 */
#include <gtest/gtest.h>

#include "Property.h"
#include "TestUtil.h"

using namespace testutil;

TEST(Property, DefaultsAndCutoff)
{
    Property p;
    EXPECT_EQ(p.getSymmFunc(), SYMM_FUNC_CHEBYSHEV);
    EXPECT_EQ(p.getRcutoff(), (real) 6.0);
    EXPECT_EQ(p.getLineSearch(), LINE_SEARCH_MORE_THUENTE);
    // The casts matter when real is single precision: 0.1 rounded to float differs from the double
    // 0.1, and an exact comparison without the cast would fail.
    EXPECT_EQ(p.getMinQDev(), (real) 0.1);
    EXPECT_EQ(p.getLearnRateDecay(), (real) 0.9999);
    EXPECT_TRUE(p.hasCoefEnergy() && p.hasCoefForce() && p.hasCoefCharge());
    // The Behler arrays stay null until a definition is read, so code must test the pointer before
    // it indexes.
    EXPECT_EQ(p.getBehlerEta1(), nullptr);

    Property q(true);
    EXPECT_EQ(q.getLineSearch(), LINE_SEARCH_WOLFE);
    Property r(false);
    EXPECT_EQ(r.getLineSearch(), LINE_SEARCH_MORE_THUENTE);
}

// Settings through the file, as the program reads them.
static void readSettings(Property* p, const std::string& prop, const std::string& behler = "")
{
    writeFile("kirun.prop", prop);
    // Without Behler text nothing is written, so a definition file left by an earlier call in the
    // same test stays in place.
    if (!behler.empty())
    {
        writeFile("kirun.behler", behler);
    }
    // The capture keeps messages of the reader out of the test log, and its text is dropped.
    // Google Test allows only one stdout capture at a time, so a caller must not hold its own
    // around this call.
    testing::internal::CaptureStdout();
    p->readProperty("kirun.prop", "kirun.behler", false);
    testing::internal::GetCapturedStdout();
}

TEST(Property, CutoffByDescriptorKind)
{
    ScopedTempDir tmp;
    // Many-body takes router and ignores rcutRadius, so the first case gives 4.5 and not 7.
    // Otherwise the larger of the two cutoffs wins, and the angular one counts only when there are
    // angular functions: 5 and 7 give 7, but with numAngle 0 they give 5.
    const struct
    {
        const char* prop;
        real cutoff;
    } cases[] = {
        {"symmFunc many-body\nelemWeight 0\nrouter 4.5\nrcutRadius 7\n", (real) 4.5},
        {"rcutRadius 5.0\nrcutAngle 7.0\n", (real) 7.0},
        {"rcutRadius 5.0\nrcutAngle 3.0\n", (real) 5.0},
        {"rcutRadius 5.0\nrcutAngle 7.0\nnumAngle 0\n", (real) 5.0},
    };
    for (const auto& c : cases)
    {
        Property p;
        readSettings(&p, c.prop);
        EXPECT_EQ(p.getRcutoff(), c.cutoff) << c.prop;
    }

    // Behler: taken from the definition file.
    Property p;
    // The definition file overrides the 9 in the settings. Its cutoffs 4.0 and 5.5 give 5.5, the
    // larger, and the counts come from the number of rows under G2 and G3.
    readSettings(&p, "symmFunc behler\nrcutRadius 9\n", "Rcut\n4.0 5.5\nG2\n1 1\nG3\n1 1\n");
    EXPECT_EQ(p.getRcutoff(), (real) 5.5);
    EXPECT_EQ(p.getNumRadius(), 1);
    EXPECT_EQ(p.getNumAngle(), 1);
}

TEST(Property, FileValuesAndDerivedMembers)
{
    ScopedTempDir tmp;
    Property p;
    // Several values contradict each other on purpose. The final learning rate 0.01 lies above the
    // start rate 0.001 and is lowered to it, and numAngle 0 turns the angular cutoff 5 into 0.
    readSettings(&p, "coefForce 0\ncoefEnergy 2.5\nlearnRate 0.001\nlearnRateFinal 0.01\n"
                     "numAngle 0\nrcutAngle 5\nactiv GELU\nlineSearch ARMIJO\nrestart 1\nmaxForce 150\n");
    EXPECT_FALSE(p.hasCoefForce());
    EXPECT_EQ(p.getCoefForce(), (real) 0);
    EXPECT_TRUE(p.hasCoefEnergy());
    EXPECT_EQ(p.getCoefEnergy(), (real) 2.5);
    EXPECT_EQ(p.getLearnRateFinal(), (real) 0.001);
    EXPECT_EQ(p.getRcutAngle(), (real) 0);
    EXPECT_EQ(p.getActivEnergy(), ACTIVATION_GELU);
    EXPECT_EQ(p.getLineSearch(), LINE_SEARCH_ARMIJO);
    EXPECT_EQ(p.getRestart(), 1);

    // The template of such a record: one decimal for a large maxForce.
    p.templateProperty("copy.prop", false, true);
    const std::string text = readFile("copy.prop");
    EXPECT_NE(text.find("maxForce       150.0\n"), std::string::npos);
    EXPECT_NE(text.find("activ          GELU\n"), std::string::npos);
    // Searching for the three lines as one string also fixes their order, and shows that the
    // derived cutoff 0 is written instead of the 5 that was read.
    EXPECT_NE(text.find("numAngle       0\nrcutRadius     6.000\nrcutAngle      0.000\n"), std::string::npos);

    // Without replace an existing file stays.
    Property fresh;
    // The third argument permits replacing. The check works because fresh holds defaults, so its
    // text must differ from the customised record already in copy.prop.
    fresh.templateProperty("copy.prop", false, false);
    EXPECT_EQ(readFile("copy.prop"), text);
    fresh.templateProperty("copy.prop", false, true);
    EXPECT_NE(readFile("copy.prop"), text);

    // Many-body template lines and the maxForce precision below 10.
    Property mb;
    readSettings(&mb, "symmFunc many-body\nelemWeight 0\nm2 64\nrinner 0.25\nmaxForce 7.5\n");
    mb.templateProperty("mb.prop", false, true);
    const std::string mbText = readFile("mb.prop");
    // Settings absent from the input, here m3 and router, appear with their defaults 10 and 6.000.
    EXPECT_NE(mbText.find("symmFunc       many-body\nm2             64\nm3             10\n"
                          "rinner         0.250\nrouter         6.000\n\n"), std::string::npos);
    EXPECT_NE(mbText.find("maxForce       7.500\n"), std::string::npos);
}

TEST(Property, PeekForms)
{
    ScopedTempDir tmp;
    // Each row is a header followed by the values expected from it. Shorter headers get defaults:
    // a lone 3 means elemWeight 0 and tanhCutoff 1, and a network line without its fourth number
    // means one model. The fourth number of the first line selects classical (1) or ReaxFF (2),
    // and 2 adds a line with its two values. A Behler header with a single cutoff uses it for both
    // kinds and sets behlerG4 to 1.
    const struct
    {
        const char* header;
        int symmFunc, elemWeight, tanhCutoff, withClassical, withReaxFF;
        int numRadius, numAngle;
        real rcutRadius, rcutAngle;
        int behlerG4, withCharge, layers, nodes, activ, models;
    } cases[] = {
        {"3 1 0 1\n40 20 6.5 5.0\n0\n2 32 5 8\n", 3, 1, 0, 1, 0, 40, 20, (real) 6.5, (real) 5.0, 0, 0, 2, 32, 5, 8},
        {"3 0 1\n40 0 6.5 5.0\n0\n2 32 5\n", 3, 0, 1, 0, 0, 40, 0, (real) 6.5, (real) 0.0, 0, 0, 2, 32, 5, 1},
        {"3\n10 5 4.0 4.0\n0\n1 8 3 2\n", 3, 0, 1, 0, 0, 10, 5, (real) 4.0, (real) 4.0, 0, 0, 1, 8, 3, 2},
        {"3 1 1 2\n5.5 0.75\n30 10 6.0 6.0\n0\n2 40 5 16\n", 3, 1, 1, 0, 1, 30, 10, (real) 6.0, (real) 6.0, 0, 0, 2, 40, 5, 16},
        {"2 0 1 0\n2 1 5.0\n1.0 1.0\n2.0 2.0\n0.5 3.0\n0\n2 20 3 4\n", 2, 0, 1, 0, 0, 2, 1, (real) 5.0, (real) 5.0, 1, 0, 2, 20, 3, 4},
        {"2 0 1 0\n2 1 5.0 4.0 0\n1.0 1.0\n2.0 2.0\n0.5 3.0 1.5\n1\n2 20 3 4\n3 10 2\n", 2, 0, 1, 0, 0, 2, 1, (real) 5.0, (real) 4.0, 0, 1, 2, 20, 3, 4},
    };
    for (const auto& c : cases)
    {
        writeFile("kirun.data", c.header);
        Property p;
        p.peekProperty("kirun.data", true);
        EXPECT_EQ(p.getSymmFunc(), c.symmFunc) << c.header;
        EXPECT_EQ(p.getElemWeight(), c.elemWeight) << c.header;
        EXPECT_EQ(p.getTanhCutoff(), c.tanhCutoff) << c.header;
        EXPECT_EQ(p.getWithClassical(), c.withClassical) << c.header;
        EXPECT_EQ(p.getWithReaxFF(), c.withReaxFF) << c.header;
        EXPECT_EQ(p.getNumRadius(), c.numRadius) << c.header;
        EXPECT_EQ(p.getNumAngle(), c.numAngle) << c.header;
        EXPECT_EQ(p.getRcutRadius(), c.rcutRadius) << c.header;
        EXPECT_EQ(p.getRcutAngle(), c.rcutAngle) << c.header;
        EXPECT_EQ(p.getBehlerG4(), c.behlerG4) << c.header;
        EXPECT_EQ(p.getWithCharge(), c.withCharge) << c.header;
        EXPECT_EQ(p.getLayersEnergy(), c.layers) << c.header;
        EXPECT_EQ(p.getNodesEnergy(), c.nodes) << c.header;
        EXPECT_EQ(p.getActivEnergy(), c.activ) << c.header;
        EXPECT_EQ(p.getModelsEnergy(), c.models) << c.header;
    }

    // ReaxFF values, Behler arrays and the charge network of the last forms.
    writeFile("kirun.data", cases[3].header);
    // The table is indexed by position here and below, so a row inserted before the last three
    // would change what these checks read.
    Property reax;
    reax.peekProperty("kirun.data", true);
    EXPECT_EQ(reax.getRcutReaxFF(), (real) 5.5);
    EXPECT_EQ(reax.getRateReaxFF(), (real) 0.75);

    writeFile("kirun.data", cases[5].header);
    Property behler;
    behler.peekProperty("kirun.data", true);
    // This must be an ASSERT, since the lines below index the arrays and would crash on null.
    ASSERT_NE(behler.getBehlerEta1(), nullptr);
    EXPECT_EQ(behler.getBehlerEta1()[1], (real) 2.0);
    EXPECT_EQ(behler.getBehlerRs1()[0], (real) 1.0);
    EXPECT_EQ(behler.getBehlerEta2()[0], (real) 0.5);
    EXPECT_EQ(behler.getBehlerZeta()[0], (real) 3.0);
    EXPECT_EQ(behler.getBehlerRs2()[0], (real) 1.5);
    // The flag 1 after the Behler rows announces a second network line, "3 10 2", which again
    // leaves out the model count and gets 1.
    EXPECT_EQ(behler.getLayersCharge(), 3);
    EXPECT_EQ(behler.getNodesCharge(), 10);
    EXPECT_EQ(behler.getModelsCharge(), 1);

    writeFile("kirun.data", cases[4].header);
    Property older;
    older.peekProperty("kirun.data", true);
    // The angular row "0.5 3.0" has no third number, so its rs is 0.
    EXPECT_EQ(older.getBehlerRs2()[0], (real) 0.0);

    // A missing file changes nothing and prints nothing.
    unlink("kirun.data");
    Property none;
    testing::internal::CaptureStdout();
    none.peekProperty("kirun.data", true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(none.getNumRadius(), 50);

    // A broken header keeps what was taken before the break.
    writeFile("kirun.data", "1 0 1 0\n64 8 0.5 5.0\n");
    // The header stops where the charge flag is due. The second line has already been taken as
    // many-body sizes and radii, while the network keeps its default of 2 layers.
    Property partial;
    partial.peekProperty("kirun.data", true);
    EXPECT_EQ(partial.getSymmFunc(), SYMM_FUNC_MANYBODY);
    EXPECT_EQ(partial.getM2(), 64);
    EXPECT_EQ(partial.getRouter(), (real) 5.0);
    EXPECT_EQ(partial.getLayersEnergy(), 2);
}

TEST(Property, DefinitionFileForms)
{
    ScopedTempDir tmp;
    Property p;
    // Covers loose input: section names in either case, comments starting with ! or #, and extra
    // words after a name. The pair before the first section is not counted as a row. Only the
    // first row under rcut is used, and its single 5.0 serves both cutoffs, so 6.0 and 7.0 have no
    // effect.
    readSettings(&p, "symmFunc behler\n",
                 "! comment\n0.5 0.5\nrcut # cut-offs\n5.0\n6.0 7.0\n"
                 "g2\n0.5 1.0\n# comment between rows\n0.25 2.0\n"
                 "G4 eta zeta rs\n0.1 2.0\n0.2 4.0 1.5\n");
    EXPECT_EQ(p.getRcutRadius(), (real) 5.0);
    EXPECT_EQ(p.getRcutAngle(), (real) 5.0);
    EXPECT_EQ(p.getNumRadius(), 2);
    EXPECT_EQ(p.getNumAngle(), 2);
    EXPECT_EQ(p.getBehlerG4(), 1);
    EXPECT_EQ(p.getBehlerEta1()[1], (real) 0.25);
    EXPECT_EQ(p.getBehlerRs1()[1], (real) 2.0);
    EXPECT_EQ(p.getBehlerRs2()[0], (real) 0.0);
    EXPECT_EQ(p.getBehlerRs2()[1], (real) 1.5);
    EXPECT_EQ(p.getBehlerZeta()[1], (real) 4.0);

    // Many rows: the arrays grow as needed.
    std::string many = "Rcut\n6.0\nG2\n";
    for (int i = 0; i < 500; ++i)
    {
        // Row 499 becomes "4.990000 0.499000", as std::to_string writes six decimals.
        many += std::to_string(0.01 * i) + " " + std::to_string(0.001 * i) + "\n";
    }
    Property big;
    readSettings(&big, "symmFunc behler\n", many);
    EXPECT_EQ(big.getNumRadius(), 500);
    EXPECT_EQ(big.getNumAngle(), 0);
    // The single 6.0 would serve both kinds, but without angular rows the angular cutoff drops to
    // 0.
    EXPECT_EQ(big.getRcutAngle(), (real) 0);
    EXPECT_NEAR(big.getBehlerEta1()[499], 4.99, 1e-5);

    // Template rows from counts: rounding up an odd angular count.
    Property odd;
    readSettings(&odd, "numAngle 5\nrcutAngle 4.0\nnumRadius 3\nrcutRadius 3.0\n");
    // Five angular functions give three G3 rows, 5 / 2 rounded up. The radial shifts run evenly
    // from 0.5 to 2.5, half a unit inside the cutoff 3. The angular etas equal 1 / (2 w * w) for
    // the evenly spaced widths 1, 2.25 and 3.5, for example 1 / 10.125 = 0.098765.
    odd.templateBehler("odd.behler", false);
    EXPECT_EQ(readFile("odd.behler"),
              "Rcut # for G2 and G3\n3.000000  4.000000\n\n"
              "G2 # eta rs\n0.500000  0.500000\n0.500000  1.500000\n0.500000  2.500000\n\n"
              "G3 # eta zeta rs\n0.500000  1.000000  0.000000\n0.098765  1.000000  0.000000\n"
              "0.040816  1.000000  0.000000\n");

    // Counts of one write no rows.
    odd.templateBehler("one.behler", 1, 1, (real) 6.0, (real) 6.0, true);
    EXPECT_EQ(readFile("one.behler"), "Rcut # for G2 and G3\n6.000000  6.000000\n");
}
