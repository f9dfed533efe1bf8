// Descriptor histograms: bins and their edges, the file and its reading by
// label, the unknown-environment test, and the file written at one and at
// three ranks.
#include "DataTestUtil.h"
#include "SymmFuncDistribution.h"
#include "SymmFuncTestUtil.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace sftest;

namespace
{

// Bins are numbered 0 to 999, so the range is divided into 999 steps; the literal 999 in the tests
// below is this count less one and has to follow it.
const int NUM_DISTS = 1000;

// sic-small prepared for a small Chebyshev calculator (6 + 9 = 15 values).
struct SicFixture
{
    // The calculator is built in the initialiser list; the body then loads the set and derives ave
    // and dev from both, so those two are valid only at the end of the constructor.
    GeometrySet set;
    SymmFuncChebyshev symmFunc;
    std::vector<real> ave, dev;

    SicFixture() : symmFunc(2, true, false, 3, 3, (real) 4.5, (real) 4.0)
    {
        Property property;
        // The kind, the 3 and 3 orders and the radii 4.5 and 4.0 repeat the arguments given to
        // symmFunc above; change them together, or set and calculator describe different
        // descriptors.
        PropertyTestAccess::setDataSetCutoffs(&property, SYMM_FUNC_CHEBYSHEV, (real) 4.5, 3, 3, (real) 4.5, (real) 4.0);
        set.readGeometrySet(datatest::dataPath("sic-small.train").c_str(), false);
        set.haveReadGeometrySet(&property, false, nullptr, 0);
        normalisation(&symmFunc, set, ave, dev);
    }
};

// A set of one two-atom configuration with the given element labels.
void adoptPair(GeometrySet& set, const std::vector<std::string>& labels)
{
    const double cell[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};
    // The two atoms are 2 apart, inside the cutoff of 4.5, so each has the other as a neighbour.
    // Their element numbers 0 and 1 index the labels.
    std::unique_ptr<Geometry> g = makeGeometry(cell, {{0, 5, 5, 5}, {1, 7, 5, 5}}, 4.5);
    // release() ends the unique_ptr's ownership, so the pointer is left to the set alone. The
    // closing {1, 1} gives one atom per element.
    GeometrySetTestAccess::adopt(set, {g.release()}, labels, {1, 1});
}

// std::getline drops the newline and yields no extra entry after a final one, so the size of the
// result is the number of lines written.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}

// Follows one table from calculation to file. The counts kept in computed are the reference for
// the second calculation from given descriptors and for the text read back at the end.
TEST(SymmFuncDistribution, CountsBinsAndTheFile)
{
    SicFixture f;
    const int nb = f.symmFunc.getNumBasis();
    SymmFuncDistribution dist(2, f.ave.data(), f.dev.data(), &f.symmFunc);
    EXPECT_EQ(dist.getNumDists(), NUM_DISTS);
    for (int e = 0; e < 2; ++e)
    {
        // The first bin is centred on ave - dev and the last on ave + dev, hence the start half a
        // step lower. With ave 1 and dev 0.5 the step is 1/999 = 0.001001 and the start 0.4994995.
        // The comparison is exact, so the arithmetic stays in real.
        const real step = (((real) 2) * f.dev[e]) / (real) 999;
        EXPECT_EQ(dist.getSymmStep(e), step);
        EXPECT_EQ(dist.getSymmInit(e), (f.ave[e] - f.dev[e]) - (real) 0.5 * step);
    }

    // computed here: every atom counted once per descriptor; the smallest and
    // largest values land in the end bins
    dist.calcDistribution(&f.set, 0, nullptr, nullptr);
    std::vector<std::vector<int>> computed(2);
    for (int e = 0; e < 2; ++e)
    {
        // One row per bin and one column per descriptor: the count of descriptor k in bin d is at
        // d * nb + k.
        const int* table = dist.getDistData(e);
        computed[e].assign(table, table + (size_t) NUM_DISTS * nb);
        for (int k = 0; k < nb; ++k)
        {
            int total = 0;
            // The column sum equals the number of atoms of the element only if no value is dropped
            // for lying at or past an edge.
            for (int d = 0; d < NUM_DISTS; ++d) total += table[d * nb + k];
            EXPECT_EQ(total, f.set.getElementMult(e)) << e << " " << k;
        }
        // ave and dev are shared by all descriptors of an element, so the extreme value may belong
        // to any of them; the end bins are therefore summed over k.
        int lowEnd = 0, highEnd = 0;
        for (int k = 0; k < nb; ++k)
        {
            lowEnd += table[k];
            highEnd += table[999 * nb + k];
        }
        EXPECT_GT(lowEnd, 0);
        EXPECT_GT(highEnd, 0);
    }

    // the same counts from descriptors handed in
    std::vector<DescriptorRows> rows(f.set.getNumGeometries());
    std::vector<const Geometry*> geometries;
    std::vector<const real**> data;
    for (int g = 0; g < f.set.getNumGeometries(); ++g)
    {
        // Null ave and dev ask for the raw values, which is what calcDistribution() bins. The
        // unknown-environment test further down works on normalised ones instead.
        describeRows(&f.symmFunc, f.set.getGeometry(g), nullptr, nullptr, rows[g]);
        geometries.push_back(f.set.getGeometry(g));
        // rows got its full size before the loop, so no element moves while data holds pointers
        // into it.
        data.push_back(rows[g].pointers.data());
    }
    SymmFuncDistribution given(2, f.ave.data(), f.dev.data(), &f.symmFunc);
    given.calcDistribution(&f.set, (int) geometries.size(), geometries.data(), data.data());
    for (int e = 0; e < 2; ++e)
    {
        EXPECT_TRUE(std::equal(computed[e].begin(), computed[e].end(), given.getDistData(e))) << e;
    }

    // values at the ends and beyond them
    {
        GeometrySet pair;
        adoptPair(pair, {"Si", "C"});
        // Si covers 0.5 to 1.5 and C covers -6 to 2, so 0.5 and 2.0 sit exactly on an outer bin
        // centre.
        const real ave[2] = {(real) 1.0, (real) -2.0};
        const real dev[2] = {(real) 0.5, (real) 4.0};
        SymmFuncDistribution edges(2, const_cast<real*>(ave), const_cast<real*>(dev), &f.symmFunc);
        std::vector<real> row0(nb, (real) 0.5), row1(nb, (real) 2.0);   // ave - dev of Si, ave + dev of C
        row0[1] = (real) -7;  // below the range
        row1[1] = (real) 99;  // above it
        const real* atoms[2] = {row0.data(), row1.data()};
        const real** one[1] = {atoms};
        const Geometry* g[1] = {pair.getGeometry(0)};
        edges.calcDistribution(&pair, 1, g, one);
        // The exact edge and the value far outside it share an end bin: 0.5 and -7 both count in
        // bin 0 of Si, 2.0 and 99 both in bin 999 of C.
        EXPECT_EQ(edges.getDistData(0)[0 * nb + 0], 1);
        EXPECT_EQ(edges.getDistData(0)[0 * nb + 1], 1);
        EXPECT_EQ(edges.getDistData(1)[999 * nb + 0], 1);
        EXPECT_EQ(edges.getDistData(1)[999 * nb + 1], 1);
    }

    // the file: dimensions, labels with step and start, one line per bin,
    // every count after a blank; written through a temporary file
    testutil::ScopedTempDir dir;
    const std::string path = dir.path() + "/kirun.gdist";
    // The path already holds a file, so the line count below also shows that writing replaces the
    // old content and does not append to it.
    testutil::writeFile(path, "old\n");
    dist.writeDistribution(path.c_str(), &f.set);
    const std::vector<std::string> lines = linesOf(testutil::readFile(path));
    ASSERT_EQ(lines.size(), (size_t) 3 + 2 * NUM_DISTS);
    EXPECT_EQ(lines[0], "2 15 1000");
    char expect[256];
    // The numbers are printed with the REAL_OUT format and compared as text, so a change of
    // precision in the file shows up here.
    snprintf(expect, sizeof(expect), "Si " REAL_OUT " " REAL_OUT, dist.getSymmStep(0), dist.getSymmInit(0));
    EXPECT_EQ(lines[1], expect);
    snprintf(expect, sizeof(expect), "C " REAL_OUT " " REAL_OUT, dist.getSymmStep(1), dist.getSymmInit(1));
    EXPECT_EQ(lines[2], expect);
    for (size_t l = 3; l < lines.size(); ++l)
    {
        // The stream extraction below skips blanks, so the leading one has to be checked on its
        // own.
        ASSERT_EQ(lines[l][0], ' ');
        std::istringstream in(lines[l]);
        int count, n = 0;
        while (in >> count)
        {
            // Three header lines come first, then 1000 lines per element. Line index 1010 gives e
            // = 1 and d = 1007 % 1000 = 7.
            const int e = l < 3 + NUM_DISTS ? 0 : 1;
            const int d = (int) (l - 3) % NUM_DISTS;
            EXPECT_EQ(count, computed[e][(size_t) d * nb + n]);
            ++n;
        }
        ASSERT_EQ(n, nb);
    }
    // The option -a lists dot files too, and grep -c prints 0 when nothing matches, so the output
    // shows that no name containing tmp is left behind.
    EXPECT_EQ(testutil::run("ls -a " + testutil::quote(dir.path()) + " | grep -c tmp").out, "0\n");
}

// Reads one written file into objects with another element order, with fewer elements and with
// another bin count.
TEST(SymmFuncDistribution, ReadsByLabelWithOtherBinCounts)
{
    SicFixture f;
    const int nb = f.symmFunc.getNumBasis();
    SymmFuncDistribution dist(2, f.ave.data(), f.dev.data(), &f.symmFunc);
    dist.calcDistribution(&f.set, 0, nullptr, nullptr);
    testutil::ScopedTempDir dir;
    const std::string path = dir.path() + "/kirun.gdist";
    dist.writeDistribution(path.c_str(), &f.set);

    // the elements in the other order: the tables follow the labels
    GeometrySet swapped;
    adoptPair(swapped, {"C", "Si"});
    // The step and start in the file are compared with those of the reading object, so ave and dev
    // have to change places together with the labels.
    real ave[2] = {f.ave[1], f.ave[0]};
    real dev[2] = {f.dev[1], f.dev[0]};
    SymmFuncDistribution other(2, ave, dev, &f.symmFunc);
    other.readDistribution(path.c_str(), &swapped);
    other.shareDistribution();
    for (int e = 0; e < 2; ++e)
    {
        const int* a = dist.getDistData(e);
        // Si is element 0 of dist but element 1 of other, hence the index 1 - e.
        EXPECT_TRUE(std::equal(a, a + (size_t) NUM_DISTS * nb, other.getDistData(1 - e))) << e;
    }

    // a data set of one element of the file reads its table alone
    {
        const double cell[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};
        std::unique_ptr<Geometry> g = makeGeometry(cell, {{0, 5, 5, 5}}, 4.5);
        GeometrySet carbon;
        GeometrySetTestAccess::adopt(carbon, {g.release()}, {"C"}, {1});
        // the calculator of the file's descriptor length
        SymmFuncDistribution c(1, &ave[0], &dev[0], &f.symmFunc);
        // After the swap ave[0] and dev[0] are those of carbon. Its table is the second in the
        // file, so the reader has to pass over the Si block to reach it.
        c.readDistribution(path.c_str(), &carbon);
        const int* a = dist.getDistData(1);
        EXPECT_TRUE(std::equal(a, a + (size_t) NUM_DISTS * nb, c.getDistData(0)));
    }

    // a file of 500 bins replaces the bin count; starts within 0.001 pass
    std::ostringstream text;
    text << "2 " << nb << " 500\n";
    char line[256];
    // The step of Si is off by 0.0009 here and the start of C in the line below, so each of the
    // two numbers is tried within the tolerance once.
    snprintf(line, sizeof(line), "Si " REAL_OUT " " REAL_OUT "\n", dist.getSymmStep(0) + (real) 0.0009, dist.getSymmInit(0));
    text << line;
    snprintf(line, sizeof(line), "C " REAL_OUT " " REAL_OUT "\n", dist.getSymmStep(1), dist.getSymmInit(1) - (real) 0.0009);
    text << line;
    for (int e = 0; e < 2; ++e)
        for (int d = 0; d < 500; ++d)
        {
            // Each count encodes its own place: element 1, bin 7, descriptor 2 gives 100000 + 700
            // + 2 = 100702. A shifted row or column therefore reads as a wrong number. The missing
            // first blank and the double blanks vary the layout.
            for (int k = 0; k < nb; ++k) text << (k == 0 ? "" : "  ") << (e * 100000 + d * 100 + k);
            text << "\n";
        }
    const std::string path500 = dir.path() + "/bins500";
    testutil::writeFile(path500, text.str());
    SymmFuncDistribution small(2, f.ave.data(), f.dev.data(), &f.symmFunc);
    small.readDistribution(path500.c_str(), &f.set);
    ASSERT_EQ(small.getNumDists(), 500);
    EXPECT_EQ(small.getDistData(0)[499 * nb + 3], 49903);
    EXPECT_EQ(small.getDistData(1)[7 * nb + 2], 100702);
}

TEST(SymmFuncDistribution, UnknownEnvironments)
{
    SicFixture f;
    SymmFuncDistribution dist(2, f.ave.data(), f.dev.data(), &f.symmFunc);
    dist.calcDistribution(&f.set, 0, nullptr, nullptr);

    // every structure of the training data is known to its own histograms
    for (int g = 0; g < f.set.getNumGeometries(); ++g)
    {
        DescriptorRows rows;
        // The values are normalised with the same ave and dev that built the histograms; any other
        // pair would look up the wrong bins.
        describeRows(&f.symmFunc, f.set.getGeometry(g), f.ave.data(), f.dev.data(), rows);
        EXPECT_FALSE(dist.isUnknownSymmFunc(f.set.getGeometry(g), rows.pointers.data(), 1)) << g;
    }

    // a copy compressed by 15 % is not
    const Geometry* g0 = f.set.getGeometry(0);
    double lattice[9];
    // Lattice and coordinates shrink by one factor, so the relative positions stay and only the
    // distances change: 2.0 becomes 1.7.
    for (int k = 0; k < 9; ++k) lattice[k] = 0.85 * g0->getLattice()[k];
    std::vector<Atom> atoms;
    for (int i = 0; i < g0->getNumAtoms(); ++i)
    {
        const real* r = g0->getCoord(i);
        atoms.push_back({g0->getElement(i), 0.85 * r[0], 0.85 * r[1], 0.85 * r[2]});
    }
    // The neighbours are searched again with the cutoff of 4.5, so a pair once 5.0 apart, now at
    // 4.25, enters the descriptors as well.
    std::unique_ptr<Geometry> compressed = makeGeometry(lattice, atoms, 4.5);
    DescriptorRows rows;
    describeRows(&f.symmFunc, compressed.get(), f.ave.data(), f.dev.data(), rows);
    EXPECT_TRUE(dist.isUnknownSymmFunc(compressed.get(), rows.pointers.data(), 1));

    // bins of normalised values: -1 and 1 are the end bins; a quotient above
    // -1 still counts as bin 0; 1 + a/2 is outside
    GeometrySet pair;
    adoptPair(pair, {"Si", "C"});
    const int nb = f.symmFunc.getNumBasis();
    // One bin width on the normalised scale, where a range of 2 dev becomes 2.
    const real a = (real) 2 / (real) 999;
    std::vector<real> low(nb, (real) -1), high(nb, (real) 1);
    const real* atomsRows[2] = {low.data(), high.data()};
    const real* given[2] = {low.data(), high.data()};
    const real** all[1] = {given};
    const Geometry* gs[1] = {pair.getGeometry(0)};
    // With ave 0 and dev 1 raw and normalised values are the same, so the same rows serve for
    // filling the table and for the lookup.
    real ave[2] = {0, 0}, dev[2] = {1, 1};
    SymmFuncDistribution ends(2, ave, dev, &f.symmFunc);
    ends.calcDistribution(&pair, 1, gs, all);
    // Each occupied bin holds a count of 1. That is enough with a last argument of 1 and too
    // little with 2, so the argument is the smallest count that makes a bin known.
    EXPECT_FALSE(ends.isUnknownSymmFunc(pair.getGeometry(0), atomsRows, 1));
    EXPECT_TRUE(ends.isUnknownSymmFunc(pair.getGeometry(0), atomsRows, 2));

    struct Case { real lowValue; real highValue; bool unknown; };
    // The bin is (value + 1 + a/2) / a cut to an integer. For the low value -0.4 gives bin 0, -1.1
    // gives -1 and 3.5 gives the empty bin 3; for the high value 1000.0001 is past bin 999 and
    // 999.9 is still in it. Unlike the filling, the lookup does not move outside values into the
    // end bins.
    const Case cases[] = {
        {(real) -1 - (real) 0.9 * a, (real) 1, false},          // within one width below the edge
        {(real) -1 - (real) 1.6 * a, (real) 1, true},           // more than that
        {(real) -1, (real) 1 + (real) 0.5001 * a, true},        // past the last bin
        {(real) -1, (real) 1 + (real) 0.4 * a, false},
        {(real) -1 + (real) 3 * a, (real) 1, true},             // an empty bin
    };
    for (const Case& c : cases)
    {
        std::vector<real> lo(nb, c.lowValue), hi(nb, c.highValue);
        const real* r[2] = {lo.data(), hi.data()};
        EXPECT_EQ(ends.isUnknownSymmFunc(pair.getGeometry(0), r, 1), c.unknown) << c.lowValue << " " << c.highValue;
    }
}

TEST(SymmFuncDistribution, SameFileAtOneAndThreeRanks)
{
    testutil::ScopedTempDir dir;
    const std::string data = datatest::dataPath("gan-small.train");
    const std::string one = dir.path() + "/one.gdist";
    const std::string three = dir.path() + "/three.gdist";
    datatest::ChildResult r1 = datatest::runChild("gdist", data, "out=" + one, 1);
    ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
    datatest::ChildResult r3 = datatest::runChild("gdist", data, "out=" + three, 3);
    ASSERT_EQ(r3.status, 0) << r3.out << r3.err;
    const std::string a = testutil::readFile(one);
    // Two empty files would also be equal, so the size is checked first.
    EXPECT_GT(a.size(), 1000u);
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(a == testutil::readFile(three));
}
