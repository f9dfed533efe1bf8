// The fit of the Lennard-Jones-like reference potential as a user runs it
// (kirun --classical): recovery of a known potential from its own data, the
// same result at one and three ranks, the stop file, the end states and the
// retry listing, a fit whose values overflow, and the road from the fit
// through training, testing and export.
#include <gtest/gtest.h>

#include "ClassicalFitData.h"
#include "CliUtil.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace testutil;

namespace
{

const double RC = 3.0;
const std::vector<std::string> LABELS = {"Ga", "N"};

using fitdata::knownCoefs;
using fitdata::KNOWN_B;

// The known potential with the signs (+, -, +) for N-N (kinds 1-1), which no
// pattern accepts.
const pairsum::Coefs& unacceptedCoefs(int a, int b)
{
    static const pairsum::Coefs table[3] = {
        {2.0, -0.8, -0.5, -0.3}, {1.5, 0.6, -0.9, -0.4}, {0.8, -0.3, 0.2, -0.6}};
    return table[a + b];
}

std::vector<fitdata::Config> recoveryConfigs()
{
    return fitdata::configurations(40, 2, 2024u, 1.0, 2.0, 7.0);
}

// Radial functions only, within RC, and error targets that only the double
// build reaches. L-BFGS's own gradient test is relative to the size of the
// parameters and would end the fit well before those targets: large weights
// of the two terms postpone it. In the single-precision build such weights
// make the first line search fall below its smallest step; the fit there
// ends where the float sums stop improving.
std::string recoverySettings(bool isDouble)
{
    const char* weight = isDouble ? "10000" : "100";
    return std::string("symmFunc     chebyshev\n"
                       "numRadius    8\n"
                       "numAngle     0\n"
                       "rcutRadius   3.0\n"
                       "maxForce     1000\n"
                       "rmseEnergy   1.0e-10\n"
                       "rmseForce    1.0e-10\n"
                       "epochs       5000\n"
                       "coefEnergy   ") + weight + "\ncoefForce    " + weight + "\n";
}

struct ClassFile
{
    std::map<std::string, double> B;
    std::map<std::pair<std::string, std::string>, std::array<double, 4>> pairs;
};

ClassFile readClassFile(const std::string& name)
{
    ClassFile file;
    const std::vector<std::string> lines = splitLines(readFile(name));
    EXPECT_FALSE(lines.empty());
    const size_t n = lines.empty() ? 0 : (size_t) atoi(lines[0].c_str());
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const std::vector<std::string> w = splitWords(lines[i]);
        if (i <= n && w.size() == 2)
        {
            file.B[w[0]] = atof(w[1].c_str());
        }
        else if (i > n && w.size() == 6)
        {
            std::array<double, 4> a;
            for (int m = 0; m < 4; ++m) a[m] = atof(w[2 + m].c_str());
            file.pairs[std::make_pair(std::min(w[0], w[1]), std::max(w[0], w[1]))] = a;
        }
        else
        {
            ADD_FAILURE() << "line " << i << ": " << lines[i];
        }
    }
    return file;
}

const std::array<double, 4>& pairOf(const ClassFile& file, int a, int b)
{
    static const std::array<double, 4> none = {0, 0, 0, 0};
    const std::string& x = LABELS[a];
    const std::string& y = LABELS[b];
    auto it = file.pairs.find(std::make_pair(std::min(x, y), std::max(x, y)));
    EXPECT_NE(it, file.pairs.end()) << x << "-" << y;
    return it != file.pairs.end() ? it->second : none;
}

// The mean energy per atom of each kind that the data set takes out before
// the fit: the least-squares solution of sum_k n_gk mu_k = E_g.
std::array<double, 2> elementMeans(const std::vector<fitdata::Config>& configs,
                                   const std::function<const pairsum::Coefs&(int, int)>& coefs)
{
    double m[2][2] = {{0, 0}, {0, 0}}, b[2] = {0, 0};
    for (const fitdata::Config& c : configs)
    {
        double s[2] = {0, 0};
        for (int kind : c.kinds) s[kind] += 1.0;
        const double energy = fitdata::modelOf(c, coefs, KNOWN_B, RC, nullptr);
        for (int i = 0; i < 2; ++i)
        {
            b[i] += s[i] * energy;
            for (int j = 0; j < 2; ++j) m[i][j] += s[i] * s[j];
        }
    }
    const double det = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    return {(m[1][1] * b[0] - m[0][1] * b[1]) / det, (m[0][0] * b[1] - m[1][0] * b[0]) / det};
}

// The root-mean-square errors of energy per atom and force that the
// parameters of the file give on the recovery data, with the element means
// that the data set took out.
std::array<double, 2> storedErrors(const ClassFile& file, const std::array<double, 2>& means)
{
    auto coefs = [&](int a, int b) -> const pairsum::Coefs& { return pairOf(file, a, b); };
    const std::vector<double> B = {file.B.at(LABELS[0]) + means[0], file.B.at(LABELS[1]) + means[1]};
    double energy = 0.0, force = 0.0;
    int configs = 0, components = 0;
    for (const fitdata::Config& c : recoveryConfigs())
    {
        std::vector<double> known, fitted;
        const double delta =
            fitdata::modelOf(c, coefs, B, RC, &fitted) - fitdata::modelOf(c, knownCoefs, KNOWN_B, RC, &known);
        energy += delta * delta / ((double) c.kinds.size() * c.kinds.size());
        configs++;
        for (size_t k = 0; k < known.size(); ++k)
        {
            force += (fitted[k] - known[k]) * (fitted[k] - known[k]);
            components++;
        }
    }
    return {std::sqrt(energy / configs), std::sqrt(force / components)};
}

void writeRecoveryData(const std::function<const pairsum::Coefs&(int, int)>& coefs, bool isDouble)
{
    writeFile("kirun.train", fitdata::dataFile(recoveryConfigs(), LABELS, coefs, KNOWN_B, RC));
    writeFile("kirun.prop", recoverySettings(isDouble));
}

// Runs a command and creates the stop file when the first progress line
// arrives; returns the whole output and the exit status.
RunResult runAndStop(const std::string& command)
{
    RunResult result{-1, "", ""};
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
    {
        return result;
    }
    char line[4096];
    bool stopped = false;
    while (fgets(line, sizeof(line), pipe) != nullptr)
    {
        result.out += line;
        if (!stopped && strncmp(line, "  #.", 4) == 0)
        {
            writeFile("kirun.EXIT", "");
            stopped = true;
        }
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The first configurations of the gan-classical training set, which the
// pair potential cannot fit exactly: a fit on them goes on for many
// iterations of some milliseconds each.
std::string ganCut(int blocks)
{
    const std::vector<std::string> lines =
        splitLines(readFile(std::string(SHARED_DATA_DIR) + "/gan-classical/kirun.train"));
    std::string text;
    size_t at = 0;
    for (int b = 0; b < blocks && at < lines.size(); ++b)
    {
        const size_t end = at + 4 + (size_t) atoi(lines[at].c_str());
        for (; at < end && at < lines.size(); ++at) text += lines[at] + "\n";
    }
    return text;
}

const char* const GAN_SETTINGS =
    "symmFunc     chebyshev\n"
    "numRadius    8\n"
    "numAngle     4\n"
    "rcutRadius   5.0\n"
    "rcutAngle    4.0\n"
    "maxForce     100\n"
    "rmseEnergy   1.0e-9\n"
    "rmseForce    1.0e-9\n"
    "epochs       100000\n";

}

// Data written from a known two-element potential: the fit converges on its
// first try and gives the potential back; B plus the mean energy of its
// element that the data set took out is the potential's B.
TEST(ClassicalFit, RecoversAKnownPotential)
{
    ScopedTempDir tmp;
    const std::array<double, 2> means = elementMeans(recoveryConfigs(), knownCoefs);

    for (const Program& p : PROGRAMS)
    {
        SCOPED_TRACE(p.name);
        writeRecoveryData(knownCoefs, p.isDouble);
        unlink("kirun.class");
        RunResult r = runPlain(p.path, "--classical");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("  * L-BFGS optimizer is used.\n\n"
                             "  * Full-batch algorithm is used.\n\n"
                             "  Classical Potential's Optimization:\n\n"
                             "  #.     1  RMSE(E):"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n\n  Converged.\n\n  Lennard-Jones-like Potential:\n\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Try to optimize again"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  * Store the Lennard-Jones-like parameters to the file.\n\n"
                             "  * Print the classical potential to the csv-file.\n\n"
                             "  * Wall time: "), std::string::npos) << r.out;

        const ClassFile fit = readClassFile("kirun.class");
        ASSERT_EQ(fit.pairs.size(), 3u);
        for (int a = 0; a < 2; ++a)
        {
            EXPECT_NEAR(fit.B.at(LABELS[a]) + means[a], KNOWN_B[a], p.isDouble ? 1e-6 : 1e-3) << LABELS[a];
            for (int b = a; b < 2; ++b)
            {
                const std::array<double, 4>& A = pairOf(fit, a, b);
                const pairsum::Coefs& known = knownCoefs(a, b);
                for (int m = 0; m < 4; ++m)
                {
                    EXPECT_NEAR(A[m], known[m], (p.isDouble ? 1e-4 : 0.1) * std::fabs(known[m]))
                        << LABELS[a] << "-" << LABELS[b];
                }
                // the float build's coefficients are far less certain than
                // the pair energies over the distances of the data
                for (double r = 1.0; r < RC; r += 0.05)
                {
                    const pairsum::Coefs coefs = {A[0], A[1], A[2], A[3]};
                    EXPECT_NEAR(pairsum::pairEnergy(coefs, r, RC), pairsum::pairEnergy(known, r, RC),
                                p.isDouble ? 1e-7 : 1e-3) << LABELS[a] << "-" << LABELS[b] << " at " << r;
                }
            }
        }
        EXPECT_EQ(splitLines(readFile("kirun.class.csv")).size(), 1001u);

        // the stored parameters are those of the last progress line, also
        // where L-BFGS ended on a failed line search and rejected a trial
        // (the float build's own rounding adds to its printed force error)
        const std::vector<std::string> progress = linesStartingWith(r.out, "  #.");
        ASSERT_FALSE(progress.empty());
        const std::array<double, 2> errors = storedErrors(fit, means);
        const double rel = p.isDouble ? 2e-3 : 5e-2;
        EXPECT_NEAR(errors[0], printedValue(progress.back(), "RMSE(E):"), rel * errors[0]) << progress.back();
        EXPECT_NEAR(errors[1], printedValue(progress.back(), "RMSE(F):"), rel * errors[1]) << progress.back();
    }
}

// The same fit on one and on three ranks (each with its share of the data,
// summed in another order) ends at the same parameters.
TEST(ClassicalFit, SameParametersAtOneAndThreeRanks)
{
    ScopedTempDir tmp;
    writeRecoveryData(knownCoefs, true);
    std::vector<ClassFile> files;
    for (int nprocs : {1, 3})
    {
        SCOPED_TRACE(nprocs);
        RunResult r = runMpi(KIRUN_D_BIN, nprocs, "--classical");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\n  Converged.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Try to optimize again"), std::string::npos) << r.out;
        files.push_back(readClassFile("kirun.class"));
    }
    ASSERT_EQ(files[0].pairs.size(), 3u);
    for (const auto& item : files[0].pairs)
    {
        for (int m = 0; m < 4; ++m)
        {
            EXPECT_NEAR(files[1].pairs.at(item.first)[m], item.second[m], 1e-6 * std::fabs(item.second[m]))
                << item.first.first << "-" << item.first.second << " coefficient " << m;
        }
    }
    for (const auto& item : files[0].B)
    {
        EXPECT_NEAR(files[1].B.at(item.first), item.second, 1e-6 * std::fabs(item.second)) << item.first;
    }
}

// A stop file created once the first progress line is out ends the fit at
// its next iteration with "Exited by user.", and both files are written.
TEST(ClassicalFit, StopFileEndsTheFit)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", ganCut(100));
    writeFile("kirun.prop", GAN_SETTINGS);
    for (const Program& p : PROGRAMS)
    {
        SCOPED_TRACE(p.name);
        unlink("kirun.class");
        unlink("kirun.class.csv");
        RunResult r = runAndStop(plainCommand(p.path, "--classical"));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("]\n\n  Exited by user.\n\n  Lennard-Jones-like Potential:\n\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Try to optimize again"), std::string::npos) << r.out;
        EXPECT_GE(count(r.out, "  #."), 1u);
        EXPECT_FALSE(fileExists("kirun.EXIT"));
        EXPECT_EQ(readClassFile("kirun.class").pairs.size(), 3u);
        EXPECT_EQ(splitLines(readFile("kirun.class.csv")).size(), 1001u);
    }
}

// End states that the retries give, on a few configurations whose targets
// are out of reach: a stop file left from before is removed and stops
// nothing; the epochs of the last try used up end "NOT converged."; before
// that they lead to a random restart.
TEST(ClassicalFit, EndStatesOfTheTries)
{
    ScopedTempDir tmp;
    writeFile("kirun.train", readFile(std::string(TEST_DATA_DIR) + "/gan-small.train"));
    const struct
    {
        const char* settings;
        bool staleStopFile;
        size_t progressLines;
        size_t restarts;
    } cases[] = {
        {"classicalTry 1\nepochs 3\n", true, 3, 0},
        {"classicalTry 1\nepochs 1\n", false, 1, 0},
        {"classicalTry 2\nepochs 1\n", false, 2, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.settings);
        writeFile("kirun.prop", std::string(GAN_SETTINGS) + c.settings);
        unlink("kirun.class");
        if (c.staleStopFile) writeFile("kirun.EXIT", "");
        RunResult r = runPlain(KIRUN_BIN, "--classical");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(fileExists("kirun.EXIT"));
        EXPECT_EQ(count(r.out, "  #."), c.progressLines) << r.out;
        EXPECT_EQ(count(r.out, "  * Try to optimize again ("), c.restarts) << r.out;
        if (c.restarts > 0)
        {
            // the listing before the restart has no marks: no try converged
            EXPECT_NE(r.out.find("]\n\n  Lennard-Jones-like Potential:\n\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(" /r^6\n\n  * Try to optimize again (1).\n\n  #."), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("[ERROR]"), std::string::npos) << r.out;
        }
        EXPECT_NE(r.out.find("]\n\n  NOT converged.\n\n  Lennard-Jones-like Potential:\n\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Exited by user."), std::string::npos);
        EXPECT_EQ(readClassFile("kirun.class").pairs.size(), 3u);
    }
}

// Data of a potential whose N-N signs no pattern accepts: the first try
// converges to it, the listing marks that pair, the repaired parameters
// converge to it again and the fit ends converged with the pair kept.
TEST(ClassicalFit, UnacceptedPairIsMarkedRepairedAndKept)
{
    ScopedTempDir tmp;
    writeRecoveryData(unacceptedCoefs, true);
    RunResult r = runPlain(KIRUN_D_BIN, "--classical");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const size_t again = r.out.find("  * Try to optimize again (1).\n\n");
    ASSERT_NE(again, std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "Try to optimize again"), 1u) << r.out;
    const size_t listing = r.out.rfind("]\n\n  Lennard-Jones-like Potential:\n\n", again);
    ASSERT_NE(listing, std::string::npos) << r.out;
    const std::vector<std::string> lines = splitLines(r.out.substr(listing, again - listing));
    ASSERT_EQ(lines.size(), 8u) << r.out;
    for (size_t k = 4; k < 7; ++k)
    {
        const bool nn = lines[k].compare(0, 21, "      N      N      :") == 0;
        const std::string mark = "  [ERROR]";
        EXPECT_EQ(lines[k].size() > mark.size() && lines[k].substr(lines[k].size() - mark.size()) == mark, nn)
            << lines[k];
    }
    EXPECT_NE(r.out.find("      N      N      :   +8.000e-01 /r^12  -3.000e-01 /r^10  +2.000e-01 /r^8"
                         "  -6.000e-01 /r^6  [ERROR]\n"), std::string::npos) << r.out;

    EXPECT_NE(r.out.find("]\n\n  Converged.\n\n  Lennard-Jones-like Potential:\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "[ERROR]"), 1u) << r.out;
    const std::array<double, 4>& A = pairOf(readClassFile("kirun.class"), 1, 1);
    for (int m = 0; m < 4; ++m)
    {
        EXPECT_NEAR(A[m], unacceptedCoefs(1, 1)[m], 1e-4 * std::fabs(unacceptedCoefs(1, 1)[m])) << m;
    }
}

// A last try that ends with values that are not finite (here forces too
// large to square) prints "NOT converged." and stops before writing: the
// files of an earlier fit stay as they were.
TEST(ClassicalFit, NonFiniteValuesKeepTheOldFiles)
{
    ScopedTempDir tmp;
    const char* const oldClass = "2\nGa 0.0\nN 0.0\nGa Ga 1 0 0 0\nGa N 1 0 0 0\nN N 1 0 0 0\n";
    for (const Program& p : PROGRAMS)
    {
        SCOPED_TRACE(p.name);
        // the first atom's force x, in Ry/bohr, overflows when squared
        std::vector<std::string> lines = splitLines(readFile(std::string(TEST_DATA_DIR) + "/gan-small.train"));
        std::vector<std::string> w = splitWords(lines[4]);
        w[5] = p.isDouble ? "1.0e200" : "1.0e30";
        lines[4].clear();
        for (const std::string& word : w) lines[4] += word + " ";
        std::string data;
        for (const std::string& line : lines) data += line + "\n";
        writeFile("kirun.train", data);
        writeFile("kirun.prop", std::string(GAN_SETTINGS) + "maxForce 0\nclassicalTry 1\n");
        writeFile("kirun.class", oldClass);
        writeFile("kirun.class.csv", "old table\n");

        RunResult r = runPlain(p.path, "--classical");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string end = "\n\n  NOT converged.\n\n"
                                "[STOP] values of the Lennard-Jones-like fit are not finite: "
                                "kirun.class is not written.\n";
        ASSERT_GE(r.out.size(), end.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
        EXPECT_EQ(readFile("kirun.class"), oldClass);
        EXPECT_EQ(readFile("kirun.class.csv"), "old table\n");
    }
}

// The road of a user: the fit on the gan-classical cut writes kirun.class,
// training removes that potential from the data, testing adds it back, and
// the exported potential carries its pair lines.
TEST(ClassicalFit, FitThenTrainTestAndExport)
{
    ScopedTempDir tmp;
    const std::string data = readFile(std::string(TEST_DATA_DIR) + "/gan-small.train");
    writeFile("kirun.train", data);
    writeFile("kirun.test", data);
    const std::string settings = "symmFunc     chebyshev\n"
                                 "numRadius    8\n"
                                 "numAngle     4\n"
                                 "rcutRadius   5.0\n"
                                 "rcutAngle    4.0\n"
                                 "models       1\n"
                                 "layers       2\n"
                                 "nodes        6\n"
                                 "maxForce     100\n"
                                 "epochs       300\n";
    writeFile("kirun.prop", settings + "classicalTry 2\n");
    RunResult r = runPlain(KIRUN_BIN, "--classical");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> classLines = splitLines(readFile("kirun.class"));
    ASSERT_EQ(classLines.size(), 6u);

    writeFile("kirun.prop", settings + "withClassical 1\nepochs 5\n");
    r = runPlain(KIRUN_BIN, "--train");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  * Restore the Lennard-Jones-like parameters from the file.\n\n"
                         "  * Remove energies and forces of the Lennard-Jones-like potential.\n\n"),
              std::string::npos) << r.out;

    r = runPlain(KIRUN_BIN, "--test");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  * Restore the Lennard-Jones-like parameters from the file.\n\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(splitLines(readFile("kirun.etot")).size(), 4u);

    r = runPlain(KIRUN_BIN, "--export");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile("ffield.kirun"), readFile("kirun.data") + "3\n" + classLines[3] + "\n" + classLines[4] + "\n" +
                                            classLines[5] + "\n" + readFile("kirun.data_e"));
}
