// The driver's settings: the file of defaults and the missing scripts, the
// checks of every key (as a process: the exact "[STOP] ..." line and status
// 1), the accepted forms and the report.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "Property.h"

using namespace testutil;
using namespace drivertest;

namespace
{

// readProperty of movra.prop with the given text in a fresh directory (with
// a movra.restart, so that the report comes alone).
RunResult readSettings(const std::string& text)
{
    writeFile("movra.prop", text);
    writeFile("movra.restart", "");
    return runHelper("property movra.prop");
}

const char* const TEMPLATES[] = {"movra.prop", "espresso.sh", "lammps.sh", "kirun.sh", "kirun.prop"};

}

TEST(DriverSettings, MissingFileIsWrittenWithDefaultsAndMissingScripts)
{
    ScopedTempDir tmp;
    const std::string adapted = "restart 0\nepochs 5\n";
    writeFile("kirun.prop", adapted);

    const RunResult r = runHelper("property movra.prop");
    ASSERT_EQ(r.status, 0) << r.out;
    // No movra.restart: the restart request is dropped, with a word.
    EXPECT_EQ(r.out, "\n  * movra.restart is not found: the calculation starts from the beginning.\n" +
                         golden("reports/defaults.txt") + "done\n");

    for (const char* name : TEMPLATES)
    {
        if (std::string(name) != "kirun.prop")
        {
            EXPECT_EQ(readFile(name), golden(std::string("templates/") + name)) << name;
        }
    }
    EXPECT_EQ(readFile("kirun.prop"), adapted);
    EXPECT_FALSE(fileExists("espresso.in"));  // only --template writes it
    EXPECT_EQ(listDirectory(".").size(), 5u);  // no temporary file left

    // Read again: everything stays as it is.
    writeFile("espresso.sh", "#!/bin/sh\nmy-pw.x\n");
    ASSERT_EQ(runHelper("property movra.prop").status, 0);
    EXPECT_EQ(readFile("espresso.sh"), "#!/bin/sh\nmy-pw.x\n");
    EXPECT_EQ(readFile("kirun.prop"), adapted);
}

TEST(DriverSettings, ExistingUnreadableFileStopsAndIsLeftAlone)
{
    // A directory stands where the file should be (root ignores permission
    // bits); it must neither be read as empty settings nor be replaced.
    for (const char* name : TEMPLATES)
    {
        ScopedTempDir tmp;
        if (std::string(name) != "movra.prop")
        {
            writeFile("movra.prop", "");
        }
        makeDirectory(name);
        writeFile(std::string(name) + "/kept", "x");
        const RunResult r = runHelper("property movra.prop");
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(lastLine(r.out), std::string("[STOP] cannot open file: ") + name);
        EXPECT_EQ(readFile(std::string(name) + "/kept"), "x") << name;
    }
}

TEST(DriverSettings, BadSettingsStopWithTheirMessage)
{
    const std::string longLine = "# " + std::string(254, 'x') + "\n";
    const std::string longKey = std::string(32, 'k') + " 1\n";
    const std::string longWord = "nphBoxType " + std::string(64, 'w') + "\n";
    struct Case
    {
        std::string text;
        std::string stop;
    };
    const Case cases[] = {
        // A value that cannot be read, per key.
        {"restart\n", "incorrect 'restart'"},
        {"initialTrain x\n", "incorrect 'initialTrain'"},
        {"refreshTrain 1.5\n", "incorrect 'refreshTrain'"},
        {"acceptedOnly yes\n", "incorrect 'acceptedOnly'"},
        {"nnpDumpAll\n", "incorrect 'nnpDumpAll'"},
        {"nnpCoulPPPM 1x\n", "incorrect 'nnpCoulPPPM'"},
        {"nnpSteps ten\n", "incorrect 'nnpSteps'"},
        {"nnpStepsAuto\n", "incorrect 'nnpStepsAuto'"},
        {"nnpStepsMax 1e3\n", "incorrect 'nnpStepsMax'"},
        {"nnpStepUp x\n", "incorrect 'nnpStepUp'"},
        {"nnpStepDown 0.1.2\n", "incorrect 'nnpStepDown'"},
        {"dftSteps\n", "incorrect 'dftSteps'"},
        {"trainSteps 5a\n", "incorrect 'trainSteps'"},
        {"timeStep fs\n", "incorrect 'timeStep'"},
        {"temperature\n", "incorrect 'temperature'"},
        {"aprioriNPH yes\n", "incorrect 'aprioriNPH'"},
        {"nphMethod\n", "incorrect 'nphMethod'"},
        {"nphBoxType\n", "incorrect 'nphBoxType'"},
        {"nphPressure high\n", "incorrect 'nphPressure'"},
        {"nphPresDamp\n", "incorrect 'nphPresDamp'"},
        // Numbers that are none: not finite, or outside int.
        {"timeStep nan\n", "incorrect 'timeStep'"},
        {"temperature -nan\n", "incorrect 'temperature'"},
        {"nphPressure inf\n", "incorrect 'nphPressure'"},
        {"nnpStepUp 1e400\n", "incorrect 'nnpStepUp'"},
        {"nnpSteps 4294967297\n", "incorrect 'nnpSteps'"},
        {"initialTrain -2147483649\n", "incorrect 'initialTrain'"},
        // Words.
        {"unknownKey 1\n", "unknown key word: unknownKey"},
        {"nphMethod npt\n", "incorrect nphMethod (npt): movra.prop"},
        {"nphBoxType cubic\n", "incorrect nphBoxType (cubic): movra.prop"},
        // Checks made right after a key.
        {"initialTrain -1\n", "initialTrain is negative: movra.prop"},
        {"nnpSteps 0\n", "nnpSteps is not positive: movra.prop"},
        {"nnpStepsMax 0\n", "nnpStepsMax is not positive: movra.prop"},
        {"dftSteps 0\n", "dftSteps is not positive: movra.prop"},
        {"trainSteps -3\n", "trainSteps is not positive: movra.prop"},
        {"nnpStepUp 1.01\n", "nnpStepUp is out of range: movra.prop"},
        {"nnpStepDown -0.01\n", "nnpStepDown is out of range: movra.prop"},
        {"timeStep 0\n", "timeStep is not positive: movra.prop"},
        {"temperature -300\n", "temperature is not positive: movra.prop"},
        {"nphPresDamp 0.0\n", "nphPresDamp is not positive: movra.prop"},
        // The first problem counts, also before a good line of the same key.
        {"nnpSteps 0\nnnpSteps 5\n", "nnpSteps is not positive: movra.prop"},
        // After the last line, with the automatic trajectory length.
        {"nnpSteps 2000\n", "nnpSteps >= nnpStepsMax: movra.prop"},
        {"nnpStepsMax 5\n", "nnpSteps >= nnpStepsMax: movra.prop"},
        {"nnpStepDown 0.3\n", "nnpStepDown > nnpStepUp: movra.prop"},
        // Over-long lines, keys and words.
        {longLine, "too long line in file: movra.prop"},
        {longKey, "too long key word in file: movra.prop"},
        {longWord, "too long word in file: movra.prop"},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        const RunResult r = readSettings(c.text);
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_EQ(r.out, "[STOP] " + c.stop + "\n") << c.text;
    }
}

TEST(DriverSettings, AcceptedForms)
{
    struct Case
    {
        std::string text;
        int nnpSteps, nphMethod, nphBoxType;
        double stepUp, stepDown;
    };
    const std::string limits = std::string(245, ' ') + "dftSteps 7\n";  // a line of 255 characters
    const Case cases[] = {
        // Case is ignored in keys and words; tabs separate; extra words are ignored.
        {"NPHBOXTYPE XY-ISO\nnphmethod\tASNPTMC extra\n", 10, 2, 4, 0.2, 0.05},
        // Lines after endProperty are not read, whatever they hold.
        {"nnpSteps 20\nendProperty\nnnpSteps 0\nnot a key\n", 20, 2, 3, 0.2, 0.05},
        // Comments: a first word beginning with '#' or '!', of any length.
        {"  # nnpSteps 0\n!x\n#" + std::string(60, '-') + "\n\n", 10, 2, 3, 0.2, 0.05},
        // aprioriNPH: nonzero selects apriori, 0 changes nothing.
        {"nphMethod none\naprioriNPH 1\n", 10, 1, 3, 0.2, 0.05},
        {"nphMethod apriori\naprioriNPH 0\n", 10, 1, 3, 0.2, 0.05},
        {"aprioriNPH 1\nnphMethod none\n", 10, 0, 3, 0.2, 0.05},
        // Equal bounds of the adaptation.
        {"nnpStepUp 1.0\nnnpStepDown 1.0\n", 10, 2, 3, 1.0, 1.0},
        // Without adaptation the checks after the last line do not apply.
        {"nnpStepsAuto 0\nnnpSteps 2000\nnnpStepDown 0.3\n", 2000, 2, 3, 0.2, 0.3},
        {"nnpSteps 5\nnnpSteps 1999\n", 1999, 2, 3, 0.2, 0.05},
        {limits, 10, 2, 3, 0.2, 0.05},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        writeFile("movra.prop", c.text);
        writeFile("movra.restart", "");
        Property property;
        CaptureStdout capture;
        property.readProperty("movra.prop");
        capture.text();
        EXPECT_EQ(property.getNnpSteps(), c.nnpSteps) << c.text;
        EXPECT_EQ(property.getNphMethod(), c.nphMethod) << c.text;
        EXPECT_EQ(property.getNphBoxType(), c.nphBoxType) << c.text;
        EXPECT_EQ(property.getNnpStepUp(), c.stepUp) << c.text;
        EXPECT_EQ(property.getNnpStepDown(), c.stepDown) << c.text;
        EXPECT_EQ(property.getRestart(), 1) << c.text;
    }

    ScopedTempDir tmp;
    const RunResult r = readSettings("nphBoxType XY-ISO\n");
    EXPECT_NE(r.out.find("    Box Type of NPT Ensemble      = XY-Isotropic\n"), std::string::npos) << r.out;
}

TEST(DriverSettings, DefaultsOfKeysTheTemplateLeavesOut)
{
    const Property property;
    EXPECT_EQ(property.getNnpDumpAll(), 0);
    EXPECT_EQ(property.getNnpCoulPPPM(), 0);
    EXPECT_EQ(property.getNnpStepsMax(), 2000);
    EXPECT_EQ(property.getNnpStepUp(), 0.2);
    EXPECT_EQ(property.getNnpStepDown(), 0.05);
}

TEST(DriverSettings, GoldenReports)
{
    struct Case
    {
        const char* text;
        const char* report;
    };
    const Case cases[] = {
        {"", "defaults"},
        {"nphMethod none\n", "nph-none"},
        {"nphMethod apriori\nnphBoxType xy\nnphPressure 12345.6\n", "nph-apriori"},
        {"nnpStepsAuto 0\nnnpSteps 2000\n", "auto-off"},
        {"timeStep 2000\n", "timestep-2000"},
        {"nphPressure -5000\n", "pressure-minus-5000"},
        // The largest values print in full.
        {"timeStep 1e300\nnphPresDamp 1e300\nnphPressure -1e300\ntemperature 1e300\n", "timestep-1e300"},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        const RunResult r = readSettings(c.text);
        EXPECT_EQ(r.status, 0) << c.text;
        EXPECT_EQ(r.out, golden(std::string("reports/") + c.report + ".txt") + "done\n") << c.report;
    }
}

TEST(DriverSettings, TextsOfValues)
{
    const Property p;
    char text[Property::TEXT_LENGTH];
    struct Case
    {
        double value;
        const char* time;
        const char* pressure;
    };
    const Case cases[] = {
        {999.9994, " 999.999 fs", " 999.999 bar"},
        {1000.0, "   1.000 ps", "   1.000 kbar"},
        {-1000.0, "-1000.000 fs", "  -1.000 kbar"},
        {999999.0, " 999.999 ps", " 999.999 kbar"},
        {1.0e6, "   1.000 ns", "   1.000 Mbar"},
        {-2.5e9, "-2500000000.000 fs", "  -2.500 Gbar"},
    };
    for (const Case& c : cases)
    {
        p.timeStepToString(text, c.value);
        EXPECT_STREQ(text, c.time);
        p.pressureToString(text, c.value);
        EXPECT_STREQ(text, c.pressure);
    }
    p.nphBoxTypeToString(text, 16, true);
    EXPECT_STREQ(text, "????");
    p.nphBoxTypeToString(text, 0, false);
    EXPECT_STREQ(text, "????");
    p.nphBoxTypeToString(text, 11, false);
    EXPECT_STREQ(text, "xz-aniso");
    p.nphMethodToString(text, 3);
    EXPECT_STREQ(text, "????");
}
