/*
 * Checks that sampling settings read on rank 0 arrive unchanged on the other ranks. For each case
 * the root reads a settings text, all ranks call shareMetropolis together, and each rank then
 * flattens its object into one string. That string is compared with rank 0's string and with a
 * literal one. The shares must be reached by every rank in the same order, so they stand outside
 * the root's branch.
 */
#include <gtest/gtest.h>

#include "MetroTestUtil.h"
#include "MyMPI.h"
#include "NNMetropolis.h"
#include "Property.h"
#include "TestUtil.h"

#include <string>
#include <vector>

using namespace metrotest;

namespace
{

// Every setting of the object as one text, arrays and labels included.
std::string flatten(const NNMetropolis& m)
{
    std::string text;
    // to_string prints six decimals, so a float 0.2 and a double 0.2 both give "0.200000" and one
    // expected text serves either precision of real.
    auto add = [&text](double value) { text += std::to_string(value) + " "; };
    for (double value : {(double) m.getMaxSteps(), (double) m.getNumGeoms(), (double) m.getUnknownGeoms(),
                         (double) m.getWithShift(), (double) m.getShiftInit(), (double) m.getShiftCoord(),
                         (double) m.getShiftCoordInit(), (double) m.getTemperature(), (double) m.getUpperEnergy(),
                         (double) m.getLowerEnergy(), (double) m.getNumAtoms(), (double) m.getNumVoidAtoms(),
                         (double) m.getNumSubElems(), (double) m.getNumSwapElems()})
    {
        add(value);
    }
    text += "|";
    for (int fixed : m.getAtomFixeds())
    {
        add(fixed);
    }
    text += "|";
    for (int isubElem : m.getAtomSubElems())
    {
        add(isubElem);
    }
    text += "|";
    for (real coord : m.getVoidAtoms())
    {
        add(coord);
    }
    text += "|";
    for (const NNMetropolis::Label& label : m.getSubElemNames())
    {
        text += labelOf(label) + " ";
    }
    text += "|";
    for (int ipair = 0; ipair < m.getNumSwapElems(); ++ipair)
    {
        text += labelOf(m.getSwapElemNames()[ipair][0]) + "-" + labelOf(m.getSwapElemNames()[ipair][1]) + " ";
        add(m.getSwapElemTemps()[ipair]);
    }
    return text;
}

std::string textOfRoot(const std::string& mine)
{
    // The length goes first, so that every rank resizes its buffer to rank 0's length and the
    // second share has equal counts, even where the texts differ.
    int size = (int) mine.size();
    mympi_share(&size, 1);
    std::string root = mine;
    root.resize(size);
    mympi_share(&root[0], size);
    return root;
}

}

TEST(MetropolisShare, EveryRankHoldsTheSettingsOfRankZero)
{
    Property property;
    const struct
    {
        std::string metro;
        std::string expected;  // start of the flattened settings
    } cases[] = {
        {"maxSteps 77\nnumGeoms 5\nunknownGeoms 0\nwithShift 0\nshiftInit 0\nshiftCoord 0.5\n"
         "shiftCoordInit 0.25\ntemperature 1000\nupperEnergy 2\nlowerEnergy 3\n" +
             card(" Fe1 0 0 0 fix\n X 1 2 3\n O 1 1 1\n Fe2 2 2 2\n X 4 5 6\n Fe1 3 3 3\n", 6) +
             "SWAPPING\n 3\n Fe1 O 1200\n O X\n Fe1 Fe2\n",
         "77.000000 5.000000 0.000000 0.000000 0.000000 0.500000 0.250000 1000.000000 2.000000 3.000000 "
         "4.000000 2.000000 3.000000 3.000000 |1.000000 0.000000 0.000000 0.000000 |"
         "0.000000 1.000000 2.000000 0.000000 |1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 |"
         "Fe1 O Fe2 |Fe1-O 1200.000000 O-X -1.000000 Fe1-Fe2 -1.000000 "},
        // Nothing to send of the vacancies and pairs.
        {"maxSteps 9\n" + card(" O 1 1 1\n", 1),
         "9.000000 1000.000000 1.000000 1.000000 1.000000 0.200000 0.100000 300.000000 5.000000 5.000000 "
         "1.000000 0.000000 1.000000 0.000000 |0.000000 |0.000000 ||O |"},
    };
    for (const auto& c : cases)
    {
        // A fresh object for each case, so the second cannot inherit the vacancies and pairs of
        // the first.
        NNMetropolis m(&property);
        if (mympi_is_root())
        {
            testutil::ScopedTempDir tmp;
            readFiles(&m, c.metro);
        }
        mympi_wait();
        m.shareMetropolis();

        const std::string mine = flatten(m);
        EXPECT_EQ(mine, textOfRoot(mine)) << "rank " << mympi_get_this_rank();
        // Agreement with rank 0 would also hold if the root had read nothing, hence the literal.
        // In the first case six entries split into four atoms and two X vacancies, and the pair O
        // X without a temperature shows as -1.
        EXPECT_EQ(mine, c.expected) << "rank " << mympi_get_this_rank();
    }
}
