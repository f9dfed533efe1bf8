// The trainer adapter without the trainer: the inputs it copies into a
// training directory, the limits of the files it keeps, and the final errors
// it reads from reports that a scripted kirun.sh copies into place.
#include <gtest/gtest.h>

#include "DriverTestUtil.h"
#include "Marlovan.h"
#include "MarlovanTestUtil.h"


using namespace testutil;
using namespace drivertest;

namespace
{

const std::string TRAINED_E = "marlovan/trained.e_out";  // last epoch: 1.234e-03, 5.678e-02
const std::string TRAINED_Q = "marlovan/trained.q_out";  // last epoch: 9.218e-03

std::string linesOf(int count, const std::string& line)
{
    std::string text;
    for (int i = 0; i < count; ++i)
    {
        text += line + "\n";
    }
    return text;
}

// A text with its first piece from replaced by to.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at == std::string::npos)
    {
        ADD_FAILURE() << "not in the text: " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

// The lines of a report up to the one that begins with mark (without it).
std::string reportUpTo(const std::string& report, const std::string& mark)
{
    const size_t at = report.find("\n" + mark);
    EXPECT_NE(at, std::string::npos) << mark;
    return report.substr(0, at + 1);
}

// A kirun.sh that copies the reports the test leaves in fix/ into the run
// directory, as a training would write them; it always succeeds.
const char* const COPYING_SCRIPT = "#!/bin/sh\n"
                                   "[ -f ../fix/e_out ] && cp ../fix/e_out kirun.e_out\n"
                                   "[ -f ../fix/q_out ] && cp ../fix/q_out kirun.q_out\n"
                                   "exit 0\n";

void setReports(const std::string* energy, const std::string* charge)
{
    if (!isDirectory("fix"))
    {
        makeDirectory("fix");
    }
    remove("fix/e_out");
    remove("fix/q_out");
    if (energy != nullptr)
    {
        writeFile("fix/e_out", *energy);
    }
    if (charge != nullptr)
    {
        writeFile("fix/q_out", *charge);
    }
}

std::vector<std::string> headingsOf(const std::string& report)
{
    std::vector<std::string> headings;
    for (const std::string& line : splitLines(report))
    {
        if (line.size() > 2 && line[0] == '[' && line.back() == ']' && line.find("tdir/") == 1)
        {
            headings.push_back(line);
        }
    }
    return headings;
}

}

TEST(Marlovan, CopiesTheTrainerInputsVerbatim)
{
    ScopedTempDir tmp;
    TemplateFiles::templateShellOfMarlovan("kirun.sh", false);
    TemplateFiles::templateInputOfMarlovan("kirun.prop", false);

    // Only the settings when the optional inputs are absent.
    {
        Marlovan marlovan("kirun.prop");
        makeDirectory("tdir");
        ASSERT_TRUE(marlovan.writeInpFile("tdir"));
        EXPECT_EQ(listDirectory("tdir"), std::vector<std::string>{"kirun.prop"});
        EXPECT_EQ(readFile("tdir/kirun.prop"), readFile("kirun.prop"));
        EXPECT_FALSE(marlovan.isWithCharge());
    }

    // Every byte of each file comes through: tabs, carriage returns, blank
    // lines, trailing blanks, the longest lines allowed; a last line
    // without its line end gets one.
    const std::string behler = "# Behler-type functions\r\n"
                               "  Si\tSi  2 \t 0.5 \r\n"
                               "\n"
                               "   \n" +
                               std::string(511, 'b') + "\n";
    const std::string reax = "Reactive MD-force field\n" + linesOf(3, std::string(2047, 'r')) + "end";
    const std::string gpu = "0 0\n1 1\n";
    writeFile("kirun.behler", behler);
    writeFile("ffield.reax", reax);
    writeFile("kirun.mpi2gpu", gpu);
    Marlovan marlovan("kirun.prop");

    // The copies are those of the start: later edits do not reach them.
    writeFile("kirun.behler", "edited\n");
    remove("kirun.mpi2gpu");
    makeDirectory("tdir2");
    ASSERT_TRUE(marlovan.writeInpFile("tdir2"));
    EXPECT_EQ(listDirectory("tdir2"),
              (std::vector<std::string>{"ffield.reax", "kirun.behler", "kirun.mpi2gpu", "kirun.prop"}));
    EXPECT_EQ(readFile("tdir2/kirun.behler"), behler);
    EXPECT_EQ(readFile("tdir2/ffield.reax"), reax + "\n");
    EXPECT_EQ(readFile("tdir2/kirun.mpi2gpu"), gpu);

    // A directory that cannot take a file.
    std::string out;
    {
        CaptureStdout capture;
        EXPECT_FALSE(marlovan.writeInpFile("missing/tdir"));
        out = capture.text();
    }
    EXPECT_EQ(out, "\ncannot open the file: missing/tdir/kirun.prop\n\n");

    // The eleven files of the crash report, the script first.
    const std::vector<std::string> names = {"kirun.sh",    "kirun.prop",    "kirun.behler", "ffield.reax",
                                            "kirun.mpi2gpu", "kirun.e_out", "kirun.e_err",  "kirun.q_out",
                                            "kirun.q_err",  "kirun.c_out",   "kirun.c_err"};
    char name[Calculator::NAME_LENGTH];
    for (size_t i = 0; i < names.size(); ++i)
    {
        ASSERT_TRUE(marlovan.nameOfCrash((int) i, name));
        EXPECT_EQ(name, names[i]);
    }
    EXPECT_FALSE(marlovan.nameOfCrash((int) names.size(), name));
    marlovan.nameOfShell(name);
    EXPECT_STREQ(name, "kirun.sh");
}

TEST(Marlovan, LimitsOfTheKeptFiles)
{
    struct Case
    {
        const char* name;  // the file besides kirun.sh and kirun.prop
        std::string text;
        std::string out;  // the end of standard output
        int status;
    };
    const std::string done = "withCharge: 0\ndone\n";
    const std::string tooMany = "[STOP] too much lines in a file.\n";
    const Case cases[] = {
        {"kirun.prop", linesOf(2047, "restart 1"), done, 0},
        {"kirun.prop", linesOf(2048, "restart 1"), tooMany, 1},
        {"kirun.prop", "restart 1\n" + std::string(511, 'x') + "\n", done, 0},
        {"kirun.prop", "restart 1\n" + std::string(512, 'x') + "\n", "[STOP] too long line in file: kirun.prop\n", 1},
        {"kirun.behler", linesOf(2047, "Si Si 2 0.5"), done, 0},
        {"kirun.behler", linesOf(2048, "Si Si 2 0.5"), tooMany, 1},
        {"kirun.behler", std::string(512, 'b'), "[STOP] too long line in file: kirun.behler\n", 1},
        {"ffield.reax", linesOf(8191, std::string(2047, 'r')), done, 0},
        {"ffield.reax", linesOf(8192, "r"), tooMany, 1},
        {"ffield.reax", std::string(2048, 'r') + "\n", "[STOP] too long line in file: ffield.reax\n", 1},
        {"kirun.mpi2gpu", linesOf(2047, "0 0"), done, 0},
        {"kirun.mpi2gpu", linesOf(2048, "0 0"), tooMany, 1},
        {"kirun.mpi2gpu", std::string(600, '0') + "\n", "[STOP] too long line in file: kirun.mpi2gpu\n", 1},
        // An empty optional file is as good as none.
        {"kirun.behler", "", done, 0},
    };
    for (const Case& c : cases)
    {
        ScopedTempDir tmp;
        TemplateFiles::templateShellOfMarlovan("kirun.sh", false);
        writeFile("kirun.prop", "restart 1\n");
        writeFile(c.name, c.text);
        const RunResult r = runHelper("marlovan kirun.prop");
        EXPECT_EQ(r.status, c.status) << c.name << " " << c.text.size();
        const std::string tail = r.out.size() >= c.out.size() ? r.out.substr(r.out.size() - c.out.size()) : r.out;
        EXPECT_EQ(tail, c.out) << c.name << " " << c.text.size();
    }

    // No settings, or an optional input that is there but cannot be read
    // (the trainer would write its own defaults in the training directory).
    {
        ScopedTempDir tmp;
        TemplateFiles::templateShellOfMarlovan("kirun.sh", false);
        RunResult r = runHelper("marlovan kirun.prop");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\ncannot open the file: kirun.prop\n\n[STOP] error in reading the file: kirun.prop\n");

        writeFile("kirun.prop", "restart 1\n");
        makeDirectory("kirun.behler");
        r = runHelper("marlovan kirun.prop");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "[STOP] cannot open file: kirun.behler\n");
    }
}

TEST(Marlovan, FinalErrorsOfScriptedReports)
{
    const std::string trainedE = golden(TRAINED_E);
    const std::string trainedQ = golden(TRAINED_Q);
    const std::string untilOptimization = reportUpTo(trainedE, "  >>> Energy-gradient");
    const std::string converged = untilOptimization + "\n  Converged.\n\n  * Store the neural network to the file.\n";
    const std::string stopAfterStore = reportUpTo(trainedE, "  * Store the neural network") +
                                       "[STOP] cannot open file: kirun.data\n";

    const std::string eOut = "tdir/kirun.e_out";
    const std::string qOut = "tdir/kirun.q_out";
    const std::string cannotRead = "\ncannot read RMSE from the file: ";
    const std::string cannotParse = "\ncannot parse RMSE from the file: ";
    const std::string stopped = "\nthe training has stopped, see the file: ";

    // Every case runs after a run of both trained reports, whose errors a
    // failed case leaves as they were.
    const double before[3] = {1.234e-03, 5.678e-02, 9.218e-03};
    struct Case
    {
        const char* what;
        const std::string* energy;  // null: the script writes no report
        const std::string* charge;
        bool result;
        double errors[3];     // energy, force and charge RMSE after the run
        std::string message;  // what the adapter printed, before the runner's line
    };
    const std::string nanEnergy = replaced(trainedE, "RMSE(E): 1.234e-03", "RMSE(E):       nan");
    const std::string nanForce = replaced(trainedE, "RMSE(F): 5.678e-02", "RMSE(F):      -nan");
    const std::string infEnergy = replaced(trainedE, "RMSE(E): 1.234e-03", "RMSE(E):       inf");
    const std::string cut = reportUpTo(trainedE, "  #.     5") + "  #.     5  RMSE(E): 1.234e-03\n";
    const std::string longLine = replaced(trainedE, "  Optimization:", std::string(100000, '=') + "\n  Optimization:");
    const std::string bothMarks = replaced(trainedE, "  All epochs have been done.", "  Converged.");
    const std::string neither = untilOptimization;
    const std::string stopAfterConverged = converged + "[STOP] cannot open file: kirun.data\n";
    const std::string nanCharge = replaced(trainedQ, "RMSE(Q): 9.218e-03", "RMSE(Q):       nan");
    const std::string chargeConverged = reportUpTo(trainedQ, "  #.     1") + "\n  Converged.\n";
    const std::string chargeNeither = reportUpTo(trainedQ, "  #.     1");
    const std::string chargeStopped = trainedQ + "[STOP] cannot open file: kirun.data_q\n";
    const Case cases[] = {
        {"energy only: no charge RMSE, the earlier q_out removed", &trainedE, nullptr, true,
         {1.234e-03, 5.678e-02, -1.0}, ""},
        {"charge report", &trainedE, &trainedQ, true, {1.234e-03, 5.678e-02, 9.218e-03}, ""},
        {"converged without epoch lines", &converged, nullptr, true, {0.0, 0.0, -1.0}, ""},
        {"epoch lines count, not the converged mark", &bothMarks, nullptr, true, {1.234e-03, 5.678e-02, -1.0}, ""},
        {"a line of any length", &longLine, nullptr, true, {1.234e-03, 5.678e-02, -1.0}, ""},
        {"neither", &neither, nullptr, false, {before[0], before[1], before[2]}, cannotRead + eOut},
        {"no report", nullptr, nullptr, false, {before[0], before[1], before[2]}, "\ncannot open the file: " + eOut},
        {"nan energy", &nanEnergy, nullptr, false, {before[0], before[1], before[2]}, cannotParse + eOut},
        {"nan force", &nanForce, nullptr, false, {before[0], before[1], before[2]}, cannotParse + eOut},
        {"inf energy", &infEnergy, nullptr, false, {before[0], before[1], before[2]}, cannotParse + eOut},
        {"no force value", &cut, nullptr, false, {before[0], before[1], before[2]}, cannotParse + eOut},
        {"stop after the epochs", &stopAfterStore, nullptr, false, {before[0], before[1], before[2]}, stopped + eOut},
        {"stop after converged", &stopAfterConverged, nullptr, false, {before[0], before[1], before[2]},
         stopped + eOut},
        {"charge converged without epoch lines", &trainedE, &chargeConverged, true, {1.234e-03, 5.678e-02, 0.0}, ""},
        {"charge neither", &trainedE, &chargeNeither, false, {1.234e-03, 5.678e-02, before[2]}, cannotRead + qOut},
        {"nan charge", &trainedE, &nanCharge, false, {1.234e-03, 5.678e-02, before[2]}, cannotParse + qOut},
        {"charge stopped", &trainedE, &chargeStopped, false, {1.234e-03, 5.678e-02, before[2]}, stopped + qOut},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ScopedTempDir tmp;
        writeFile("kirun.sh", COPYING_SCRIPT);
        TemplateFiles::templateInputOfMarlovan("kirun.prop", false);
        Marlovan marlovan("kirun.prop");

        std::string out;
        setReports(&trainedE, &trainedQ);
        ASSERT_TRUE(calculateQuietly(&marlovan, "tdir", &out)) << out;
        EXPECT_EQ(out, "");

        setReports(c.energy, c.charge);
        const bool result = calculateQuietly(&marlovan, "tdir", &out);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(marlovan.getRmseEnergy(), c.errors[0]);
        EXPECT_EQ(marlovan.getRmseForce(), c.errors[1]);
        EXPECT_EQ(marlovan.getRmseCharge(), c.errors[2]);
        if (c.result)
        {
            EXPECT_EQ(out, "");
            EXPECT_FALSE(fileExists("movra.CRASH"));
            continue;
        }
        EXPECT_EQ(out, c.message + "\n\n\nerror on calculated: tdir\n\n");

        // The crash report holds the eleven files, those that exist with
        // their contents.
        const std::string crash = readFile("movra.CRASH");
        EXPECT_EQ(headingsOf(crash),
                  (std::vector<std::string>{"[tdir/kirun.sh]", "[tdir/kirun.prop]", "[tdir/kirun.behler]",
                                            "[tdir/ffield.reax]", "[tdir/kirun.mpi2gpu]", "[tdir/kirun.e_out]",
                                            "[tdir/kirun.e_err]", "[tdir/kirun.q_out]", "[tdir/kirun.q_err]",
                                            "[tdir/kirun.c_out]", "[tdir/kirun.c_err]"}));
        if (c.energy != nullptr)
        {
            EXPECT_NE(crash.find("[tdir/kirun.e_out]\n" + *c.energy + "\n[tdir/kirun.e_err]\n"), std::string::npos);
        }
    }
}
