// Descriptor histograms over several ranks: the sums equal the counts of the
// whole data set on every rank, and a read on rank 0 reaches every rank.
#include "DataTestUtil.h"
#include "SymmFuncTestUtil.h"
#include "SymmFuncDistribution.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <sstream>

using namespace sftest;

namespace
{

// Used both for the descriptors and for the neighbours gathered in haveSetAtoms; the two have to
// agree for the counts to match.
const real CUTOFF = (real) 4.5;

void prepare(GeometrySet& set)
{
    Property property;
    PropertyTestAccess::setDataSetCutoffs(&property, SYMM_FUNC_CHEBYSHEV, CUTOFF, 4, 3, CUTOFF, (real) 4.0);
    set.readGeometrySet(datatest::dataPath("gan-small.train").c_str(), false);
    set.haveReadGeometrySet(&property, false, nullptr, 0);
}

// Compares each rank's data with a copy of rank 0's. The minimum over the flags gives every rank
// the same answer: 1, 1, 0 becomes 0 everywhere. All ranks must call it with the same size, or the
// broadcast does not match up.
bool sameOnAllRanks(const int* data, int size)
{
    std::vector<int> root(data, data + size);
    MPI_Bcast(root.data(), size, MPI_INT, 0, MPI_COMM_WORLD);
    int same = std::equal(root.begin(), root.end(), data) ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, &same, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return same == 1;
}

}

TEST(SymmFuncDistributionMPI, SumsEqualTheWholeSetOnEveryRank)
{
    GeometrySet set;
    prepare(set);
    SymmFuncChebyshev symmFunc(set.getNumElements(), false, false, 4, 3, CUTOFF, (real) 4.0);
    const int nb = symmFunc.getNumBasis();
    const int ne = set.getNumElements();
    std::vector<real> ave, dev;
    normalisation(&symmFunc, set, ave, dev);

    SymmFuncDistribution dist(ne, ave.data(), dev.data(), &symmFunc);
    dist.calcDistribution(&set, 0, nullptr, nullptr);

    // the whole file on this rank alone, counted here
    GeometrySet whole;
    GeometrySetTestAccess::readFile(whole, datatest::dataPath("gan-small.train").c_str(), false);
    ASSERT_EQ(whole.getNumElements(), ne);
    // One block per element with 1000 bins of nb counts each, the bin being the slower index. The
    // comparison below relies on dist using the same layout.
    std::vector<std::vector<int>> expect(ne, std::vector<int>((size_t) 1000 * nb, 0));
    std::vector<real> data(nb);
    for (int g = 0; g < whole.getNumGeometries(); ++g)
    {
        Geometry* geometry = whole.getEditableGeometry(g);
        // The neighbours within the cutoff must be known before calculate is called for an atom.
        geometry->haveSetAtoms(CUTOFF, false);
        for (int i = 0; i < geometry->getNumAtoms(); ++i)
        {
            symmFunc.calculate(geometry, i, data.data(), nullptr);
            const int e = geometry->getElement(i);
            for (int k = 0; k < nb; ++k)
            {
                const real q = (data[k] - dist.getSymmInit(e)) / dist.getSymmStep(e);
                // Written as !(q > 0) so that a NaN also lands in bin 0 along with negative
                // values. The upper limit is tested before the cast, which keeps huge values from
                // overflowing int. With start -2 and step 0.004, the value -1.99 gives q = 2.5 and
                // bin 2, while 3 gives 1250 and bin 999.
                const int d = !(q > 0) ? 0 : (q >= (real) 999 ? 999 : (int) q);
                expect[e][(size_t) d * nb + k]++;
            }
        }
    }

    for (int e = 0; e < ne; ++e)
    {
        EXPECT_TRUE(std::equal(expect[e].begin(), expect[e].end(), dist.getDistData(e)))
            << "element " << e << " on rank " << mympi_get_this_rank();
        EXPECT_TRUE(sameOnAllRanks(dist.getDistData(e), 1000 * nb));
    }
}

TEST(SymmFuncDistributionMPI, ReadOnRankZeroIsShared)
{
    GeometrySet set;
    prepare(set);
    SymmFuncChebyshev symmFunc(set.getNumElements(), false, false, 4, 3, CUTOFF, (real) 4.0);
    const int nb = symmFunc.getNumBasis();
    const int ne = set.getNumElements();
    std::vector<real> ave, dev;
    normalisation(&symmFunc, set, ave, dev);
    SymmFuncDistribution dist(ne, ave.data(), dev.data(), &symmFunc);

    // rank 0 reads a file of 500 bins that it wrote itself
    std::string path;
    if (mympi_is_root())
    {
        // Being static, the directory lasts until the program ends and not just to the end of this
        // block. On the other ranks path stays empty.
        static testutil::ScopedTempDir dir;
        path = dir.path() + "/kirun.gdist";
        std::ostringstream text;
        // The header gives elements, basis functions and bins. One line per element with name,
        // step and start follows, then for each element 500 rows of nb counts.
        text << ne << " " << nb << " 500\n";
        for (int e = 0; e < ne; ++e)
        {
            char line[256];
            snprintf(line, sizeof(line), "%s " REAL_OUT " " REAL_OUT "\n", set.getElementName(e),
                     dist.getSymmStep(e), dist.getSymmInit(e));
            text << line;
        }
        for (int e = 0; e < ne; ++e)
            for (int d = 0; d < 500; ++d)
            {
                // The pattern depends on element, bin and basis function, so a shifted or swapped
                // index shows up: element 1, bin 2, function 3 gives 16 % 11 = 5.
                for (int k = 0; k < nb; ++k) text << " " << (e * 7 + d * 3 + k) % 11;
                text << "\n";
            }
        testutil::writeFile(path, text.str());
        dist.readDistribution(path.c_str(), &set);
    }
    mympi_wait();
    dist.shareDistribution();

    // Ranks other than 0 never read the file, so they can have the 500 bins only through
    // shareDistribution.
    ASSERT_EQ(dist.getNumDists(), 500);
    for (int e = 0; e < ne; ++e)
    {
        // Looks at the last bin, where a copy cut short would show: the count is 2 for element 0
        // and 9 for element 1. Needs at least two basis functions.
        EXPECT_EQ(dist.getDistData(e)[(size_t) 499 * nb + 1], (e * 7 + 499 * 3 + 1) % 11);
        EXPECT_TRUE(sameOnAllRanks(dist.getDistData(e), 500 * nb));
    }
}
