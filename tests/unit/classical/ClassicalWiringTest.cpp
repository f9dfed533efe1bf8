// The pair potential removed from a data set during its preparation: what
// is removed, and the same result at any thread and rank count.
#include "ClassicalTestUtil.h"
#include "Random.h"
#include "ReferencePotentials.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>

namespace
{

const char* const CLASS_FILE =
    "2\n"
    "Ga 0.0\n"
    "N 0.0\n"
    "Ga Ga 2400.0 0.0 0.0 -30.0\n"
    "Ga N 1800.0 0.0 -25.0 -12.0\n"
    "N N 900.0 0.0 0.0 -20.0\n";

// The first configurations of the shared GaN testing set (64 atoms each).
std::string ganCut(int count)
{
    return datatest::firstBlocks(datatest::sharedPath("gan-classical/kirun.test"), count);
}

struct Prepared
{
    std::vector<double> energies;
    std::vector<double> totals;
    std::vector<real> forces;
};

// Reads and prepares the file with a fixed shuffle, at the given thread
// count, with or without the pair potential.
Prepared prepare(GeometrySet& set, const Property& property, int threads, bool withClassical, std::string* report)
{
    random_init();
    srand(4711);
    set.readGeometrySet("cut.train", false);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    datatest::StdoutCapture capture;
    const ClassicalReference reference("kirun.class");
    set.haveReadGeometrySet(&property, false, withClassical ? &reference : nullptr, 1);
    *report = capture.finish();
    omp_set_num_threads(saved);

    Prepared result;
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        result.totals.push_back(geometry->doubleTotEnergy());
        for (int i = 0; i < geometry->getNumAtoms(); ++i)
        {
            result.energies.push_back(geometry->doubleEnergy(i));
            for (int k = 0; k < 3; ++k) result.forces.push_back(geometry->getForce(i)[k]);
        }
    }
    return result;
}

}

// One shared object removes the pair potential from every geometry: the
// forces lose exactly its forces, the energies its per-atom energies, and
// the result is the same at 1 and 4 threads, bit for bit.
TEST(ClassicalRemoval, PreparationRemovesThePairPotentialAtAnyThreadCount)
{
    testutil::ScopedTempDir dir;
    testutil::writeFile("cut.train", ganCut(24));
    testutil::writeFile("kirun.class", CLASS_FILE);
    Property property = classtest::cutoffProperty((real) 5.0);

    GeometrySet one, four, plain;
    std::string reportOne, reportFour, reportPlain;
    const Prepared a = prepare(one, property, 1, true, &reportOne);
    const Prepared b = prepare(four, property, 4, true, &reportFour);
    const Prepared c = prepare(plain, property, 4, false, &reportPlain);

    EXPECT_EQ(a.energies, b.energies);
    EXPECT_EQ(a.totals, b.totals);
    EXPECT_EQ(a.forces, b.forces);
    EXPECT_EQ(reportOne, reportFour);
    EXPECT_EQ(reportOne.find("  * Restore the Lennard-Jones-like parameters from the file.\n\n"
                             "  * Remove energies and forces of the Lennard-Jones-like potential.\n\n"
                             "  Geometry Set:\n"), 0u) << reportOne;
    EXPECT_EQ(reportPlain.find("Lennard-Jones"), std::string::npos);

    // what went: the potential's own energies and forces
    ClassicalPot pot(&plain, &property);
    {
        datatest::StdoutCapture capture;
        pot.initializePotential("kirun.class");
    }
    size_t at = 0;
    double largest = 0.0;
    for (int g = 0; g < plain.getNumGeometries(); ++g)
    {
        const Geometry* geometry = plain.getGeometry(g);
        const int natom = geometry->getNumAtoms();
        std::vector<real> e(natom), f(3 * natom);
        pot.energyAndForceOfPotential(geometry, e.data(), f.data());
        double total = 0.0;
        double means = 0.0;
        double meansPlain = 0.0;
        for (int i = 0; i < natom; ++i, ++at)
        {
            const int k = geometry->getElement(i);
            total += (double) e[i];
            means += one.doubleElementEAve(k);
            meansPlain += plain.doubleElementEAve(k);
            const double removed = (c.energies[at] + plain.doubleElementEAve(k)) - (a.energies[at] + one.doubleElementEAve(k));
            EXPECT_NEAR(removed, (double) e[i], 1e-9) << g << " " << i;
            for (int m = 0; m < 3; ++m)
            {
                EXPECT_EQ(a.forces[3 * at + m], c.forces[3 * at + m] - f[3 * i + m]) << g << " " << i;
            }
            largest = std::max(largest, std::fabs((double) f[3 * i]));
        }
        EXPECT_NEAR((c.totals[g] + meansPlain) - (a.totals[g] + means), total, 1e-8) << g;
    }
    EXPECT_GT(largest, 0.1);  // the potential matters for these data
}

// The report of a set prepared with the pair potential is the same at 1 and
// 3 ranks and at 1 and 4 threads.
TEST(ClassicalRemoval, SameReportAtOneAndThreeRanks)
{
    testutil::ScopedTempDir dir;
    const std::string data = dir.path() + "/cut.train";
    const std::string classFile = dir.path() + "/kirun.class";
    testutil::writeFile(data, ganCut(24));
    testutil::writeFile(classFile, CLASS_FILE);

    const std::string options = "show=1 cutoff=5 classical=1 class=" + classFile;
    std::string first;
    for (const auto& run : std::vector<std::pair<int, int>>{{0, 1}, {0, 4}, {3, 2}, {3, 1}})
    {
        SCOPED_TRACE(std::to_string(run.first) + " ranks, " + std::to_string(run.second) + " threads");
        const datatest::ChildResult result =
            datatest::runChild("read", data, options + " threads=" + std::to_string(run.second), run.first);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        const std::string report = datatest::reportOf(result.out);
        ASSERT_NE(report.find("  * Remove energies and forces of the Lennard-Jones-like potential.\n\n"),
                  std::string::npos) << report;
        if (first.empty())
        {
            first = report;
        }
        EXPECT_EQ(report, first);
    }

    const datatest::ChildResult plain = datatest::runChild("read", data, "show=1 cutoff=5", 3);
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_NE(datatest::reportOf(plain.out), first);
}
