// The ReaxFF potential removed from a data set during its preparation: what
// is removed (with the settings' cut-off and mixing rate), and the same
// values at any thread and rank count.
#include "ClassicalTestUtil.h"
#include "Random.h"
#include "ReferencePotentials.h"
#include "ReaxPot.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{

#ifdef KIRUN_DOUBLE
const bool DOUBLE_BUILD = true;
#else
const bool DOUBLE_BUILD = false;
#endif

const real RCUT_REAXFF = (real) 4.5;
const real RATE_REAXFF = (real) 0.3;

// The first configurations of the shared SiC training set (7 to 16 atoms).
std::string sicCut(int count)
{
    return datatest::firstBlocks(datatest::sharedPath("sic-dft/kirun.train"), count);
}

Property reaxProperty()
{
    Property property = classtest::cutoffProperty((real) 5.0);
    PropertyTestAccess::setReaxFF(&property, RCUT_REAXFF, RATE_REAXFF);
    return property;
}

// A set read from "cut.train" with a fixed shuffle and prepared at the given
// thread count, with or without ReaxFF. Its reference set is the file read
// and not prepared, whose mean energies are all zero: the energies after the
// preparation are the data's less what the removal took.
struct Prepared
{
    GeometrySet reference;
    GeometrySet set;
    std::string report;

    Prepared(const Property& property, int threads, bool withReaxFF)
    {
        random_init();
        srand(4711);
        this->reference.readGeometrySet("cut.train", false);
        this->set.setRefGeometrySet(&this->reference);
        this->set.readGeometrySet("cut.train", false);
        const int saved = omp_get_max_threads();
        omp_set_num_threads(threads);
        datatest::StdoutCapture capture;
        const ReaxFFReference reference("ffield.reax");
        this->set.haveReadGeometrySet(&property, false, withReaxFF ? &reference : nullptr, 1);
        this->report = capture.finish();
        omp_set_num_threads(saved);
    }
};

}

// Each thread's own evaluator removes the potential from its share: the
// energies, totals and forces lose exactly what a fresh evaluator with the
// settings' cut-off and rate gives, and come out the same at 1 and 8
// threads, bit for bit.
TEST(ReaxFFRemoval, PreparationRemovesThePotentialAtAnyThreadCount)
{
    testutil::ScopedTempDir dir;
    testutil::writeFile("cut.train", sicCut(40));
    testutil::writeFile("ffield.reax", testutil::readFile(datatest::dataPath("ffield.reax.SiC")));
    const Property property = reaxProperty();

    const Prepared one(property, 1, true);
    const Prepared eight(property, 8, true);
    const Prepared plain(property, 8, false);
    ASSERT_EQ(plain.set.getNumGeometries(), 40);

    EXPECT_EQ(datatest::dumpGeometries(one.set), datatest::dumpGeometries(eight.set));
    EXPECT_EQ(one.report, eight.report);
    EXPECT_EQ(one.report.find("  * Remove energies and forces of the ReaxFF potential.\n\n  Geometry Set:\n"), 0u)
        << one.report;
    EXPECT_EQ(plain.report.find("ReaxFF"), std::string::npos);

    ReaxPot fresh(RCUT_REAXFF, RATE_REAXFF, "ffield.reax");
    double largestForce = 0.0;
    for (int g = 0; g < plain.set.getNumGeometries(); ++g)
    {
        const Geometry* before = plain.set.getGeometry(g);
        const Geometry* after = one.set.getGeometry(g);
        const int natom = before->getNumAtoms();
        ASSERT_EQ(after->getNumAtoms(), natom);
        ASSERT_EQ(after->getCoord(0)[0], before->getCoord(0)[0]) << "the same shuffle";

        std::vector<real> e(natom), f(3 * natom);
        const double total = (double) fresh.energyAndForceOfPotential(before, e.data(), f.data());
        const double totalTol = DOUBLE_BUILD ? 1e-9 : 2e-6 * std::max(1.0, std::fabs(total));
        EXPECT_NEAR(before->doubleTotEnergy() - after->doubleTotEnergy(), total, totalTol) << g;
        for (int i = 0; i < natom; ++i)
        {
            const double tol = DOUBLE_BUILD ? 1e-10 : 1e-6 * std::max(1.0, std::fabs((double) e[i]));
            EXPECT_NEAR(before->doubleEnergy(i) - after->doubleEnergy(i), (double) e[i], tol) << g << " " << i;
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_EQ(after->getForce(i)[k], before->getForce(i)[k] - f[3 * i + k]) << g << " " << i;
                largestForce = std::max(largestForce, std::fabs((double) f[3 * i + k]));
            }
        }
    }
    EXPECT_GT(largestForce, 0.1);  // the potential matters for these data
}

// The same set prepared at 1 and 3 ranks, with 1 to 8 threads each, holds
// the same configurations with the same values, bit for bit, and prints the
// same report.
TEST(ReaxFFRemoval, SameValuesAtOneAndThreeRanks)
{
    testutil::ScopedTempDir dir;
    const std::string data = dir.path() + "/cut.train";
    const std::string ffield = dir.path() + "/ffield.reax";
    testutil::writeFile(data, sicCut(24));
    testutil::writeFile(ffield, testutil::readFile(datatest::dataPath("ffield.reax.SiC")));

    const std::string options = "show=1 cutoff=5 reaxff=1 rcutReaxFF=4.5 rateReaxFF=0.3 class=" + ffield +
                                " ref=" + data;
    std::vector<std::string> first;
    std::string firstReport;
    for (const auto& run : std::vector<std::pair<int, int>>{{0, 2}, {3, 4}, {3, 1}, {1, 8}})
    {
        SCOPED_TRACE(std::to_string(run.first) + " ranks, " + std::to_string(run.second) + " threads");
        const std::string dump = dir.path() + "/dump" + std::to_string(run.first) + "x" + std::to_string(run.second);
        const datatest::ChildResult result = datatest::runChild(
            "read", data, options + " dump=" + dump + " threads=" + std::to_string(run.second), run.first);
        ASSERT_EQ(result.status, 0) << result.out << result.err;

        std::vector<std::string> lines;
        for (int rank = 0; rank < std::max(run.first, 1); ++rank)
        {
            const std::vector<std::string> part = testutil::splitLines(testutil::readFile(dump + "." + std::to_string(rank)));
            EXPECT_FALSE(part.empty()) << rank;
            lines.insert(lines.end(), part.begin(), part.end());
        }
        std::sort(lines.begin(), lines.end());
        const std::string report = datatest::reportOf(result.out);
        ASSERT_NE(report.find("  * Remove energies and forces of the ReaxFF potential.\n\n"), std::string::npos)
            << report;
        if (first.empty())
        {
            first = lines;
            firstReport = report;
            ASSERT_EQ(first.size(), 24u);
        }
        EXPECT_EQ(lines, first);
        EXPECT_EQ(report, firstReport);
    }

    // without the removal the values differ
    const datatest::ChildResult plain =
        datatest::runChild("read", data, "show=1 cutoff=5 ref=" + data + " dump=" + dir.path() + "/plain", 0);
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_NE(testutil::readFile(dir.path() + "/plain.0"), testutil::readFile(dir.path() + "/dump0x2.0"));
}
