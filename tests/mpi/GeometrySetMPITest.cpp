// Data sets over several ranks: the deal, the geometry message, the
// statistics and the report, which must not depend on the rank count.
#include "DataTestUtil.inc"

#include <mpi.h>

#include <algorithm>
#include <memory>

namespace
{

int numProcs()
{
    return mympi_get_num_procs();
}

int thisRank()
{
    return mympi_get_this_rank();
}

// Collects per-geometry signatures of every rank on every rank.
std::vector<double> gatherSignatures(const GeometrySet& set)
{
    std::vector<double> mine;
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        const Geometry* geometry = set.getGeometry(g);
        // Energy, atom count and one coordinate folded into one number. With 8 atoms, energy -40.5
        // and x = 1.25 it is 8000 - 40.5 + 1.25 = 7960.75. It can be compared without knowing
        // which rank holds the geometry.
        mine.push_back(geometry->doubleTotEnergy() + 1000.0 * geometry->getNumAtoms() + geometry->getX(0));
    }
    int count = (int) mine.size();
    std::vector<int> counts(numProcs());
    // The ranks may hold different numbers of geometries, so the counts are exchanged first. Every
    // rank must make this call and the next, also one with nothing to send.
    MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> offsets(numProcs(), 0);
    // Each offset is the sum of the counts before it. Six geometries on four ranks, dealt 2, 2, 1,
    // 1, give offsets 0, 2, 4, 5 and a total of 5 + 1 = 6.
    for (int r = 1; r < numProcs(); ++r) offsets[r] = offsets[r - 1] + counts[r - 1];
    std::vector<double> all(offsets.back() + counts.back());
    MPI_Allgatherv(mine.data(), count, MPI_DOUBLE, all.data(), counts.data(), offsets.data(), MPI_DOUBLE,
                   MPI_COMM_WORLD);
    // The gathered order follows the deal and not the file, so both sides of a comparison are
    // sorted.
    std::sort(all.begin(), all.end());
    return all;
}

template <typename T>
void expectSameOnAllRanks(T value, const char* what)
{
    // Collective, so all ranks must call it equally often and in the same order. The value travels
    // as raw bytes, which suits plain numbers but no type that holds pointers. The comparison is
    // exact, with no tolerance.
    T root = value;
    MPI_Bcast(&root, sizeof(T), MPI_BYTE, 0, MPI_COMM_WORLD);
    EXPECT_EQ(value, root) << what << " on rank " << thisRank();
}

Property cutoffProperty(real cutoff)
{
    Property property;
    PropertyTestAccess::setDataSetCutoffs(&property, SYMM_FUNC_MANYBODY, cutoff, 1, 1, cutoff, cutoff);
    return property;
}

}

TEST(GeometrySetMPI, DealsEveryGeometryOnceWithTheWholeTable)
{
    const std::string file = datatest::dataPath("sic-small.train");
    GeometrySet set;
    set.readGeometrySet(file.c_str(), false);

    const int n = 6;
    // The first n % P ranks get one geometry more. On four ranks 6 % 4 = 2, so ranks 0 and 1
    // expect two and ranks 2 and 3 expect one; beyond six ranks some expect none.
    const int expected = n / numProcs() + (thisRank() < n % numProcs() ? 1 : 0);
    EXPECT_EQ(set.getNumGeometries(), expected);

    ASSERT_EQ(set.getNumElements(), 2);
    EXPECT_STREQ(set.getElementName(0), "Si");
    EXPECT_STREQ(set.getElementName(1), "C");
    EXPECT_EQ(set.getElementANum(0), 14);
    EXPECT_EQ(set.getElementANum(1), 6);
    // The same numbers are expected on each rank, whatever share of the geometries it holds.
    EXPECT_EQ(set.getElementMult(0), 44);
    EXPECT_EQ(set.getElementMult(1), 12);
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        EXPECT_FALSE(set.getGeometry(g)->isWithKIRUN());
        // Reading alone builds no neighbour lists; in the report test below they are there after
        // haveReadGeometrySet.
        EXPECT_EQ(set.getGeometry(g)->getNumNeighbors(0), 0);
    }

    // the union over the ranks is the file
    GeometrySet whole;
    // Every rank reads the file in full, without the deal, to have its own reference.
    GeometrySetTestAccess::readFile(whole, file.c_str(), false);
    std::vector<double> fromFile;
    for (int g = 0; g < whole.getNumGeometries(); ++g)
    {
        const Geometry* geometry = whole.getGeometry(g);
        fromFile.push_back(geometry->doubleTotEnergy() + 1000.0 * geometry->getNumAtoms() + geometry->getX(0));
    }
    std::sort(fromFile.begin(), fromFile.end());
    // Exact equality is meant: both sides form the signature with the same arithmetic. A geometry
    // dealt twice or lost would change the length of the list.
    EXPECT_EQ(gatherSignatures(set), fromFile);
    EXPECT_EQ(GeometrySetTestAccess::rejected(set), 0);
}

TEST(GeometrySetMPI, TransferCarriesTheWholeRecord)
{
    // The off-diagonal entries differ from one another, so a transposed or shifted lattice would
    // be noticed.
    const real lattice[9] = {(real) 5.5, 0, 0, (real) 0.3, (real) 6.1, 0, (real) -0.2, (real) 0.4, (real) 7.2};
    auto build = [&]() {
        std::unique_ptr<Geometry> geometry(new Geometry(lattice, 3, false));
        for (int i = 0; i < 3; ++i)
        {
            // Elements alternate: atoms 0 and 2 are element 0 with number 14, atom 1 is element 1
            // with number 14 - 8 = 6. The energies differ by 1e-9 near -100, which single
            // precision cannot hold, so the test fails if they travel as float.
            geometry->setAtom(i, i % 2, 14 - 8 * (i % 2), (real) (0.5 + i), (real) (1.25 * i), (real) (2.0 - i),
                              (real) (0.1 * i), (real) (-0.2 * i), (real) 0.3, -100.0 - 1.0e-9 * i, (real) (0.25 * i));
        }
        geometry->setTotEnergy(-301.123456789);
        return geometry;
    };

    // Built on every rank, so that the receiver can compare without a second message.
    const std::unique_ptr<Geometry> source = build();
    // On a single rank sender and receiver are the same, so that case is covered too.
    const int dst = numProcs() - 1;
    // Every rank makes the call, but only rank 0 passes a geometry and only dst gets one back. The
    // unique_ptr takes over the returned object.
    std::unique_ptr<Geometry> received(Geometry::transfer(thisRank() == 0 ? source.get() : nullptr, dst, 7));

    if (thisRank() != dst)
    {
        EXPECT_EQ(received, nullptr);
        return;
    }
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->getNumAtoms(), 3);
    EXPECT_FALSE(received->isWithKIRUN());
    EXPECT_EQ(received->doubleTotEnergy(), source->doubleTotEnergy());
    for (int k = 0; k < 9; ++k) EXPECT_EQ(received->getLattice()[k], lattice[k]);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(received->getElement(i), source->getElement(i));
        EXPECT_EQ(received->getAtomNum(i), source->getAtomNum(i));
        EXPECT_EQ(received->doubleEnergy(i), source->doubleEnergy(i));
        EXPECT_EQ(received->getCharge(i), source->getCharge(i));
        for (int k = 0; k < 3; ++k)
        {
            EXPECT_EQ(received->getCoord(i)[k], source->getCoord(i)[k]);
            EXPECT_EQ(received->getForce(i)[k], source->getForce(i)[k]);
        }
        // The received geometry is expected to come without neighbour lists.
        EXPECT_EQ(received->getNumNeighbors(i), 0);
    }
}

TEST(GeometrySetMPI, ReportAndStatisticsDoNotDependOnTheRanks)
{
    GeometrySet set;
    // The limits and the mode are set before the data are read and processed.
    set.setMaxForce((real) 6.0);
    set.setMinEDev((real) 0.01);
    set.setAsHDNNP(true);
    set.readGeometrySet(datatest::dataPath("sic-small.train").c_str(), false);

    const Property property = cutoffProperty(6);
    std::string report;
    {
        // The capture covers just the call that prints. Its text is taken with finish before any
        // check, so messages of the test itself do not get into the report.
        datatest::StdoutCapture capture;
        set.haveReadGeometrySet(&property, false, nullptr, 1);
        report = capture.finish();
    }
    if (thisRank() == 0)
    {
        // The text must match the stored report exactly, whatever the number of ranks the test is
        // run on.
        EXPECT_EQ(report, testutil::readFile(datatest::dataPath("sic-small.report")));
    }
    else
    {
        // Only rank 0 may print; otherwise the report would appear once per rank.
        EXPECT_EQ(report, "");
    }

    // Each pass makes collective calls, so the loop relies on all ranks having the same number of
    // elements.
    for (int k = 0; k < set.getNumElements(); ++k)
    {
        expectSameOnAllRanks(set.doubleElementEAve(k), "mean energy");
        expectSameOnAllRanks(set.doubleElementEDev(k), "energy spread");
        expectSameOnAllRanks(GeometrySetTestAccess::eMax(set, k), "largest energy");
        expectSameOnAllRanks(GeometrySetTestAccess::fMin(set, k), "smallest force");
        expectSameOnAllRanks(set.getElementQDev(k), "charge spread");
    }

    // every geometry of every rank carries lists at the many-body radius
    int withLists = 0;
    for (int g = 0; g < set.getNumGeometries(); ++g)
    {
        // Atom 0 stands for its geometry. On a rank without geometries both sides of the check
        // below are 0.
        withLists += set.getGeometry(g)->getNumNeighbors(0) > 0 ? 1 : 0;
    }
    EXPECT_EQ(withLists, set.getNumGeometries());
}

// A rank without geometries still takes part in every collective step.
TEST(GeometrySetMPI, RankWithoutGeometriesDoesNotHang)
{
    const real lattice[9] = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    std::vector<Geometry*> geoms;
    // Rank 0 holds all three geometries and any other rank an empty list, a more uneven split than
    // the reader's deal gives.
    if (thisRank() == 0)
    {
        for (int g = 0; g < 3; ++g)
        {
            Geometry* geometry = new Geometry(lattice, 2, false);
            // The two atoms are 2 apart in a cell of 10, well within the cut-off of 4 used below.
            geometry->setAtom(0, 0, 14, 1, 1, 1, 0, 0, 0, 0.0, 0);
            geometry->setAtom(1, 1, 6, 3, 1, 1, 0, 0, 0, 0.0, 0);
            geometry->setTotEnergy(-10.0 * (g + 1));
            geoms.push_back(geometry);
        }
    }
    GeometrySet set;
    set.setAsHDNNP(true);
    // The table is given on every rank, also on those with no geometries: each element has one
    // atom in each of three geometries, hence 3 and 3. The test does not delete the geometries
    // after this call.
    GeometrySetTestAccess::adopt(set, geoms, {"Si", "C"}, {3, 3});

    const Property property = cutoffProperty(4);
    std::string report;
    {
        datatest::StdoutCapture capture;
        // All ranks must enter this call. If an empty rank left early, the others would wait for
        // it and the test would hang.
        set.haveReadGeometrySet(&property, false, nullptr, 2);
        report = capture.finish();
    }
    if (thisRank() == 0)
    {
        EXPECT_NE(report.find("    Accepted Geometries = 3\n"), std::string::npos) << report;
    }
    // the totals 10, 20, 30 for Si1C1, Si1C1, Si1C1: means of 10 each
    EXPECT_NEAR(set.doubleElementEAve(0), -10.0, 1e-9);
    // The totals add up to -60 over 6 atoms, which is -10 per atom. The check runs on every rank,
    // so those without data must have received the means.
    EXPECT_NEAR(set.doubleElementEAve(1), -10.0, 1e-9);
}
