/*
 * Checks that a Property filled from files on rank 0 is the same on every rank after
 * shareProperty. readOnRoot does the reading and sharing, flatten turns the record into a list of
 * doubles, and expectSameOnAllRanks compares that list with rank 0's. The tests then look at
 * single values, since equal lists alone would not show that the files were read. Reading is local
 * to the root, while sharing and comparing need all ranks.
 */
#include <gtest/gtest.h>

#include "MyMPI.h"
#include "Property.h"
#include "TestUtil.h"

#include <unistd.h>

#include <vector>

// Every value of the record as doubles, arrays included.
static std::vector<double> flatten(const Property& p)
{
    std::vector<double> v = {
        (double) p.getRestart(), (double) p.getInsituTest(), (double) p.getDirectSF(), (double) p.getRegularElem(),
        p.getMaxForce(), p.getMinEDev(), p.getMaxEDev(), p.getMinQDev(), p.getMaxQDev(),
        (double) p.getSymmFunc(), (double) p.getElemWeight(), (double) p.getTanhCutoff(), (double) p.getM2(),
        (double) p.getM3(), p.getRinner(), p.getRouter(), (double) p.getNumRadius(), (double) p.getNumAngle(),
        p.getRcutRadius(), p.getRcutAngle(), (double) p.getBehlerG4(),
        (double) p.getModelsEnergy(), (double) p.getLayersEnergy(), (double) p.getNodesEnergy(),
        (double) p.getActivEnergy(), (double) p.getModelsCharge(), (double) p.getLayersCharge(),
        (double) p.getNodesCharge(), (double) p.getActivCharge(), (double) p.getLBFGS(),
        (double) p.getLineSearch(), (double) p.getLineSteps(), (double) p.getBatchs(), (double) p.getEpochs(),
        (double) p.getEpochsStore(), (double) p.getEpochsOnlyE(), (double) p.getEpochsApproxF(),
        (double) p.getSuperEpochs(), (double) p.getGeomsEpoch(), (double) p.getSqrtLoss(),
        (double) p.getRenormLoss(), (double) p.getWithCharge(), (double) p.getWithHDNNP(),
        (double) p.getWithClassical(), (double) p.getWithReaxFF(), p.getRcutReaxFF(), p.getRateReaxFF(),
        (double) p.hasCoefEnergy(), (double) p.hasCoefForce(), (double) p.hasCoefCharge(),
        (double) p.getApproxForce(), p.getRmseEnergy(), p.getRmseForce(), p.getRmseCharge(),
        p.getCoefEnergy(), p.getCoefForce(), p.getCoefCharge(), p.getLearnRate(), p.getLearnRateFinal(),
        p.getLearnRateDecay(), p.getAdamBeta1(), p.getAdamBeta2(), (double) p.getClassicalTry(),
        p.getClassicalLower(), (double) p.getGpuThreads(), (double) p.getGpuAtomBlock(),
    };
    // The entries of arrays and sizes belong together by index: two radial arrays, then three
    // angular ones.
    const real* arrays[5] = {p.getBehlerEta1(), p.getBehlerRs1(), p.getBehlerEta2(), p.getBehlerZeta(),
                             p.getBehlerRs2()};
    const int sizes[5] = {p.getNumRadius(), p.getNumRadius(), p.getNumAngle(), p.getNumAngle(), p.getNumAngle()};
    for (int k = 0; k < 5; ++k)
    {
        // The flag records whether the array exists, so an absent one still leaves a trace. With
        // 20 radial rows and no angular arrays this part is 1, 20 values, 1, 20 values, 0, 0, 0,
        // which makes 45 entries.
        v.push_back(arrays[k] != nullptr ? 1.0 : 0.0);
        // The null test sits in the loop condition, so an absent array is not read even if its
        // size is above zero.
        for (int i = 0; arrays[k] != nullptr && i < sizes[k]; ++i)
        {
            v.push_back(arrays[k][i]);
        }
    }
    return v;
}

// Rank 0 reads the files in its own directory; the others never see them.
static void readOnRoot(Property* p, const char* prop, const char* behler)
{
    // A pointer lets the directory outlive the branch that creates it. On the other ranks it stays
    // null, and deleting null does nothing.
    testutil::ScopedTempDir* tmp = nullptr;
    if (mympi_is_root())
    {
        tmp = new testutil::ScopedTempDir();
        testutil::writeFile("kirun.prop", prop);
        if (behler != nullptr)
        {
            testutil::writeFile("kirun.behler", behler);
        }
        // The reader's printout is captured and dropped to keep it out of the test log.
        testing::internal::CaptureStdout();
        p->readProperty("kirun.prop", "kirun.behler", false);
        testing::internal::GetCapturedStdout();
    }
    delete tmp;
    mympi_wait();
    p->shareProperty();
}

static void expectSameOnAllRanks(const Property& p)
{
    std::vector<double> mine = flatten(p);
    int size = (int) mine.size();
    int sizeRoot = size;
    mympi_share(&sizeRoot, 1);
    // The length depends on which arrays a rank holds, so it is compared before the values. A
    // failed ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(size, sizeRoot);
    std::vector<double> root = mine;
    mympi_share(root.data(), size);
    for (int i = 0; i < size; ++i)
    {
        // Exact equality is right here, because shared values are copied and not computed again.
        EXPECT_EQ(mine[i], root[i]) << "value " << i << " on rank " << mympi_get_this_rank();
    }
}

TEST(PropertyShare, EveryValueReachesEveryRank)
{
    Property p;
    readOnRoot(&p,
               "symmFunc behler\nelemWeight 0\ntanhCutoff 0\nrestart 1\nmaxForce 12.5\nmodels 3\nlbfgs 0\n"
               "learnRate 0.003\ncoefForce 0\nwithHDNNP 0\nwithReaxFF 1\nrateReaxFF 0.3\ngpuThreads 64\n"
               "classicalLower -7.5\nsqrtLoss 1\nbatchs 17\n",
               "Rcut\n5.0 4.5\nG2\n1.0 0.5\n2.0 1.5\n3.0 2.5\nG4\n0.1 1.0 0.5\n0.2 2.0\n");
    expectSameOnAllRanks(p);
    EXPECT_EQ(p.getNumRadius(), 3);
    EXPECT_EQ(p.getBehlerG4(), 1);
    EXPECT_FALSE(p.hasCoefForce());
    // The second G4 row, "0.2 2.0", gives no third number, and its shift is expected to be zero.
    EXPECT_EQ(p.getBehlerRs2()[1], (real) 0.0);
    EXPECT_EQ(p.getGpuThreads(), 64);
}

TEST(PropertyShare, OnlyTheArraysInUseAreSent)
{
    // Twenty radial rows and no angular rows: the angular arrays stay absent.
    std::string behler = "Rcut\n5.0\nG2\n";
    for (int i = 0; i < 20; ++i)
    {
        behler += "1.0 " + std::to_string(0.2 * i) + "\n";
    }
    Property p;
    readOnRoot(&p, "symmFunc behler\n", behler.c_str());
    expectSameOnAllRanks(p);
    EXPECT_EQ(p.getNumRadius(), 20);
    EXPECT_EQ(p.getBehlerEta2(), nullptr);
    EXPECT_EQ(p.getBehlerZeta(), nullptr);
    EXPECT_EQ(p.getBehlerRs2(), nullptr);
    // The last row has 0.2 * 19 = 3.8. The tolerance covers the rounding of the printed text and
    // of a single-precision real.
    EXPECT_NEAR(p.getBehlerRs1()[19], 3.8, 1e-5);

    // Chebyshev: rank 0 may hold arrays from a stored header, none are sent.
    Property q;
    if (mympi_is_root())
    {
        testutil::ScopedTempDir tmp;
        testutil::writeFile("kirun.data", "2 0 1 0\n1 1 5.0 5.0 0\n1.0 1.0\n0.5 1.0 0.0\n0\n2 20 3 4\n");
        q.peekProperty("kirun.data", true);
        testutil::writeFile("kirun.prop", "symmFunc chebyshev\n");
        testing::internal::CaptureStdout();
        q.readProperty("kirun.prop", "kirun.behler", false);
        testing::internal::GetCapturedStdout();
        // The precondition of this part: if rank 0 held no array, the null checks on the other
        // ranks would pass without proving anything.
        ASSERT_NE(q.getBehlerEta1(), nullptr);
    }
    mympi_wait();
    q.shareProperty();
    // Rank 0 is left out because it keeps the arrays it took from the header.
    if (!mympi_is_root())
    {
        EXPECT_EQ(q.getBehlerEta1(), nullptr);
        EXPECT_EQ(q.getBehlerEta2(), nullptr);
    }
    EXPECT_EQ(q.getSymmFunc(), SYMM_FUNC_CHEBYSHEV);
    EXPECT_EQ(q.getNumRadius(), 1);
    EXPECT_EQ(q.getNodesEnergy(), 20);
}
