// The exported potential evaluated as a molecular-dynamics program uses it:
// the potential evaluator on ffield.kirun alone gives the absolute energies
// and the forces that the tester with the bias involved writes from the
// stored networks and a data set.
#include <gtest/gtest.h>

#include "CliUtil.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace testutil;

namespace
{

const std::string POTENTIAL_DIR = std::string(TEST_DATA_DIR) + "/potential/sic";

// The first count configurations of a data file.
std::string firstBlocks(const std::string& text, int count)
{
    std::istringstream in(text);
    std::string out;
    std::string line;
    for (int iblock = 0; iblock < count && std::getline(in, line); ++iblock)
    {
        int natom = 0;
        EXPECT_EQ(sscanf(line.c_str(), "%d", &natom), 1) << line;
        out += line + "\n";
        for (int k = 0; k < 3 + natom && std::getline(in, line); ++k)
        {
            out += line + "\n";
        }
    }
    return out;
}

// The two columns of a comparison file.
std::vector<std::pair<double, double>> columns(const std::string& fileName)
{
    std::vector<std::pair<double, double>> rows;
    const std::vector<std::string> lines = splitLines(readFile(fileName));
    for (size_t i = 1; i < lines.size(); ++i)
    {
        double a = 0.0, b = 0.0;
        EXPECT_EQ(sscanf(lines[i].c_str(), "%lf %lf", &a, &b), 2) << fileName << ": " << lines[i];
        rows.emplace_back(a, b);
    }
    return rows;
}

// One configuration as the evaluator's harness prints it.
struct Evaluated
{
    int natom;
    double reference;  // per atom
    double energy;
    std::vector<double> forces;
};

std::vector<Evaluated> evaluated(const std::string& out)
{
    std::vector<Evaluated> result;
    std::istringstream in(out);
    std::string word;
    while (in >> word)
    {
        if (word != "config")
        {
            continue;
        }
        Evaluated e;
        in >> e.natom >> e.reference >> e.energy;
        e.forces.resize(3 * (size_t) e.natom);
        for (double& f : e.forces)
        {
            in >> f;
        }
        result.push_back(e);
    }
    return result;
}

// The potentials: the stored networks of a directory of tests/data/potential
// and, for one trained with a reference potential, that potential's file in
// the working directory; the test configurations of a data set.
struct Tested
{
    const char* name;
    const char* dir;
    const char* referenceFile;
    std::string referenceSource;
    const char* data;
    int count;
};

const Tested TESTED[] = {
    {"SiC", "sic", nullptr, "", "sic-dft/kirun.test", 20},
    {"GaN with the pair potential", "gan-classical", "kirun.class",
     std::string(TEST_DATA_DIR) + "/potential/gan-classical/kirun.class", "gan-classical/kirun.test", 6},
    {"SiC with ReaxFF", "sic-reaxff", "ffield.reax", std::string(TEST_DATA_DIR) + "/ffield.reax.SiC",
     "sic-dft/kirun.test", 20},
};

}

TEST(PotentialEvaluation, EqualsTheTesterWithBias)
{
    struct Variant
    {
        const char* program;
        const char* harness;
        double energyTolerance;  // relative
        double forceTolerance;   // eV/Angstrom
        double forceRelative;    // of the printed digits
    };
    // The double build prints 17 digits. The single-precision build prints 9
    // and adds the element means to the output bias in single precision,
    // where the tester subtracts and adds them in double.
    const Variant variants[] = {
        {KIRUN_D_BIN, POTENTIAL_EVAL_D_BIN, 1.0e-12, 1.0e-10, 0.0},
        {KIRUN_BIN, POTENTIAL_EVAL_BIN, 3.0e-7, 1.0e-10, 1.0e-8},
    };

    for (const Tested& tested : TESTED)
    {
        SCOPED_TRACE(tested.name);
        for (const Variant& v : variants)
        {
            ScopedTempDir dir;
            const std::string base = std::string(TEST_DATA_DIR) + "/potential/" + tested.dir;
            writeFile("kirun.data", readFile(base + "/kirun.data"));
            writeFile("kirun.data_e", readFile(base + "/kirun.data_e"));
            if (tested.referenceFile != nullptr)
            {
                writeFile(tested.referenceFile, readFile(tested.referenceSource));
            }
            writeFile("kirun.test",
                      firstBlocks(readFile(std::string(SHARED_DATA_DIR) + "/" + tested.data), tested.count));

            // the single-precision tester adds the reference's forces (of a
            // few eV/A) to the network's in single precision, the evaluator in
            // double: a few units of the last place of a float apart
            const bool floatSum = tested.referenceFile != nullptr && v.forceRelative > 0.0;
            const double forceTolerance = floatSum ? 3.0e-7 : v.forceTolerance;
            const double forceRelative = floatSum ? 3.0e-7 : v.forceRelative;

            RunResult r = runPlain(v.program, "--export");
            ASSERT_EQ(r.status, 0) << r.out;
            r = runPlain(v.program, "--test-with-bias");
            ASSERT_EQ(r.status, 0) << r.out;
            // the evaluator has the potential file alone
            if (tested.referenceFile != nullptr)
            {
                unlink(tested.referenceFile);
            }
            r = runPlain(v.harness, "ffield.kirun kirun.test");
            ASSERT_EQ(r.status, 0) << r.out;

            const std::vector<Evaluated> configs = evaluated(r.out);
            const std::vector<std::pair<double, double>> etot = columns("kirun.etot");
            const std::vector<std::pair<double, double>> force = columns("kirun.force");
            ASSERT_EQ(configs.size(), (size_t) tested.count);
            ASSERT_EQ(etot.size(), (size_t) tested.count);

            // Both programs shuffle the configurations as they read them: the
            // rows are matched by their reference energies (the nearest; the
            // single-precision tester adds the reference's total back in
            // single precision), and the force rows follow the tester's order.
            size_t row = 0;
            std::vector<bool> used(configs.size(), false);
            for (const std::pair<double, double>& e : etot)
            {
                size_t match = configs.size();
                for (size_t k = 0; k < configs.size(); ++k)
                {
                    const double d = std::fabs(configs[k].reference - e.first);
                    if (!used[k] && d <= 1.0e-5 * std::fabs(e.first) &&
                        (match == configs.size() || d < std::fabs(configs[match].reference - e.first)))
                    {
                        match = k;
                    }
                }
                ASSERT_LT(match, configs.size()) << "no configuration with the reference energy " << e.first;
                used[match] = true;

                const Evaluated& c = configs[match];
                const double expected = c.natom * e.second;
                EXPECT_NEAR(c.energy, expected, v.energyTolerance * std::fabs(expected)) << v.harness;
                ASSERT_LE(row + c.forces.size(), force.size());
                for (size_t k = 0; k < c.forces.size(); ++k)
                {
                    const double f = force[row + k].second;
                    EXPECT_NEAR(c.forces[k], f, forceTolerance + forceRelative * std::fabs(f))
                        << v.harness << ", row " << row + k;
                }
                row += c.forces.size();
            }
            EXPECT_EQ(row, force.size());
        }
    }
}
