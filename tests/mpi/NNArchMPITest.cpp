// The network model over several ranks: losses, merged gradients, error sums
// and outputs of a data set dealt over the ranks equal those of the whole
// set (every rank holding every geometry, which reproduces the one-process
// sums), and every rank keeps the same weights.
#include "ArchTestUtil.h"
#include "MyMPI.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <memory>

using namespace archtest;

namespace
{

#ifdef KIRUN_DOUBLE
// A double build is held to a tighter bound than a float build; near(), the gradient check and the
// output checks all scale their tolerance from this one constant.
const double REL = 1.0e-9;
#else
const double REL = 2.0e-4;
#endif

// The value a data file line gives for a number written "%.10f".
double written(double value)
{
    // The round trip cuts the value to ten decimals, so 1/3 comes back as 0.3333333333. Using the
    // exact fixture value instead would differ from the one read out of the data file.
    char text[64];
    snprintf(text, sizeof(text), "%.10f", value);
    return strtod(text, nullptr);
}

// Rounds to real before the multiplication and again after it, while the product itself is formed
// in double. In a float build, multiplying the unrounded value could change the last bit.
real scaled(double value, real factor)
{
    return (real) ((double) (real) value * (double) factor);
}

// Every geometry of the fixture, built on this rank as the reader and the
// preparation of the set would build them.
std::vector<Geometry*> allGeometries(const std::vector<GeomSpec>& specs, const GeometrySet* set)
{
    // The geometries are created with new and handed back as plain pointers, so the caller owns
    // them and has to delete them.
    std::vector<Geometry*> geoms;
    for (const GeomSpec& s : specs)
    {
        real lattice[9];
        for (int k = 0; k < 9; ++k)
        {
            lattice[k] = scaled(written(s.cell[k]), LENGTH_FACTOR);
        }
        const int natom = (int) s.labels.size();
        Geometry* g = new Geometry(lattice, natom, true);
        double etot = 0.0, shift = 0.0;
        for (int a = 0; a < natom; ++a)
        {
            etot += s.energy[a];
        }
        // The atom energies are summed first and the sum is then rounded to ten decimals, because
        // the total is a number of its own in the file. Summing rounded atom energies could give
        // another last digit.
        etot = written(etot) * RYDBERG_TO_EV_DOUBLE;
        for (int a = 0; a < natom; ++a)
        {
            int e = 0;
            // The search has no end bound, so every label must be among the elements of the set.
            // The index found follows the element order of the set, not that of the fixture.
            while (s.labels[a] != set->getElementName(e))
            {
                ++e;
            }
            // The mean of the element is taken off the atom's energy here and gathered in shift,
            // which is later taken off the total. Two atoms with means -3 and -5 give a shift of
            // -8, so the total and the atom energies stay consistent.
            const double mean = set->doubleElementEAve(e);
            g->setAtom(a, e, GeometrySet::elementToAtomNum(s.labels[a].c_str()),
                       scaled(written(s.pos[3 * a]), LENGTH_FACTOR), scaled(written(s.pos[3 * a + 1]), LENGTH_FACTOR),
                       scaled(written(s.pos[3 * a + 2]), LENGTH_FACTOR),
                       scaled(written(s.force[3 * a]), FORCE_FACTOR), scaled(written(s.force[3 * a + 1]), FORCE_FACTOR),
                       scaled(written(s.force[3 * a + 2]), FORCE_FACTOR),
                       written(s.energy[a]) * (double) ENERGY_FACTOR - mean, (real) written(s.charge[a]));
            shift += mean;
        }
        g->setTotEnergy(etot - shift);
        // Comes after the loop because it needs every atom of the geometry in place.
        g->haveSetAtoms(RCUT, false);
        geoms.push_back(g);
    }
    return geoms;
}

bool near(double a, double b)
{
    // The bound is relative to the sum of both magnitudes: in a float build two values near 1 may
    // differ by about 4e-4. The small absolute term lets a zero match rounding noise, and a NaN on
    // either side fails.
    return std::fabs(a - b) <= REL * (std::fabs(a) + std::fabs(b)) + 1.0e-12;
}

struct Evaluation
{
    double loss;
    std::vector<real> grad;
    // Error sums that a mode does not compute stay zero: the charge mode fills eatom only.
    real etot, eatom, force;
};

// Runs one full loss pass and gathers its results. The gradients are merged over the ranks, so
// every rank has to call this for the same network in the same order.
Evaluation evaluate(NNArch* arch, int mode, bool force)
{
    real energyScale[2] = {(real) 1.0, (real) 0.6};
    real forceScale[2] = {(real) 0.8, (real) 1.3};
    Evaluation ev{0.0, {}, ZERO, ZERO, ZERO};

    arch->resetLayers();
    if (mode == NNARCH_MODE_CHARGE)
    {
        arch->goForwardOnCharge();
        arch->goBackwardOnCharge(energyScale);
        ev.loss = arch->getChargeLoss();
        arch->squareErrorsOfCharge(&ev.eatom);
    }
    else
    {
        arch->goForwardOnEnergy();
        arch->goBackwardOnEnergy(energyScale);
        ev.loss = arch->getEnergyLoss();
        if (force)
        {
            arch->goBackwardOnForce();
            arch->goDoubleBackwardOnForce(forceScale);
            ev.loss += arch->getForceLoss();
        }
        // Without forces the null pointer leaves ev.force at zero, and the later comparison is
        // then zero against zero.
        arch->squareErrorsOfEnergy(&ev.etot, &ev.eatom, force ? &ev.force : nullptr);
    }
    arch->mergeLayers();
    ev.grad.resize(arch->sizeOfTotalData());
    // With true the call delivers the gradients, which must be read after the merge; the tests
    // pass false where they want the weights.
    arch->convertToTotalData(ev.grad.data(), true);
    return ev;
}

}

// Each case builds two networks on every rank, one over the rank's own share and one over all six
// geometries. Loss and gradients must agree as they stand, whereas the error sums of the full
// network are nprocs times larger and are divided before the comparison.
TEST(NNArchMPI, DealtSetEqualsWholeSet)
{
    struct Case
    {
        const char* name;
        int mode;
        bool force;
        int sqrtLoss, withHDNNP;
    };
    const Case cases[] = {
        {"energy-force", NNARCH_MODE_ENERGY, true, 0, 0},
        {"energy-force-sqrt", NNARCH_MODE_ENERGY, true, 1, 0},
        {"total-energy-force", NNARCH_MODE_ENERGY, true, 0, 1},
        {"charge", NNARCH_MODE_CHARGE, false, 0, 0},
    };
    const int nprocs = mympi_get_num_procs();

    testutil::ScopedTempDir dir;
    const std::vector<GeomSpec> specs = fixtureGeometries(6);
    if (mympi_is_root())
    {
        testutil::writeFile("arch.train", dataText(specs));
    }

    for (const Case& c : cases)
    {
        Property property;
        setupProperty(&property, 2, 2, 5, ACTIVATION_TANH, c.sqrtLoss, c.withHDNNP);
        // Only one capture of the standard output may be open at a time, so each turn of the loop
        // has to close its own before the next begins.
        testing::internal::CaptureStdout();
        std::unique_ptr<GeometrySet> set(readSet("arch.train", &property));
        // Needs the set that was just read, since the element order and the mean energies come
        // from it.
        std::vector<Geometry*> whole = allGeometries(specs, set.get());

        // dealt: each rank its own geometries
        std::unique_ptr<NNArch> dealt(makeArch(c.mode, set.get(), &property, true, true));
        dealt->setEnergyModeScheme(ENERGY_MODE_SCHEME_EXACT);
        dealt->statisticsSymmFuncs(set.get());
        std::vector<const Geometry*> mine = geometriesOf(set.get());
        dealt->setGeometries((int) mine.size(), mine.data());
        dealt->calculateSymmFuncs(c.force);
        dealt->renormalizeSymmFuncs();

        // whole: every rank every geometry, same weights and normalisation
        std::unique_ptr<NNArch> full(makeArch(c.mode, set.get(), &property, true, true));
        full->setEnergyModeScheme(ENERGY_MODE_SCHEME_EXACT);
        // The layers are copied before any pass runs; with starting weights of its own the full
        // network could not give the same loss.
        full->copyLayers(dealt.get());
        full->statisticsSymmFuncs(dealt.get());
        // Holds borrowed pointers only; the geometries still belong to whole and are deleted
        // through it.
        std::vector<const Geometry*> all(whole.begin(), whole.end());
        full->setGeometries((int) all.size(), all.data());
        full->calculateSymmFuncs(c.force);
        full->renormalizeSymmFuncs();
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(dealt->getNumGeometriesMerged(), (int) specs.size()) << c.name;
        // With 3 ranks the dealt network counts 6 geometries and the full one 18, as each rank
        // adds all six.
        EXPECT_EQ(full->getNumGeometriesMerged(), nprocs * (int) specs.size()) << c.name;

        const Evaluation a = evaluate(dealt.get(), c.mode, c.force);
        const Evaluation b = evaluate(full.get(), c.mode, c.force);

        EXPECT_TRUE(near(a.loss, b.loss)) << c.name << ": " << a.loss << " vs " << b.loss;
        // Two losses of zero would also pass the comparison above, so a positive value is asked
        // for as well.
        EXPECT_GT(a.loss, 0.0);
        ASSERT_EQ(a.grad.size(), b.grad.size());
        // Gradients are measured against the largest entry, not each against itself, since tiny
        // entries carry mostly rounding noise. With a largest entry of 5 a float build allows a
        // difference of 0.01. A NaN fails the comparison and is counted as bad.
        double gmax = 0.0;
        for (real g : b.grad)
        {
            gmax = std::max(gmax, (double) std::fabs(g));
        }
        int bad = 0;
        for (size_t k = 0; k < a.grad.size(); ++k)
        {
            bad += std::fabs(a.grad[k] - b.grad[k]) <= REL * 10 * gmax ? 0 : 1;
        }
        EXPECT_EQ(bad, 0) << c.name << " merged gradients";

        // error sums: the whole set counts every geometry once per rank
        EXPECT_TRUE(near(a.eatom, b.eatom / nprocs)) << c.name;
        EXPECT_TRUE(near(a.etot, b.etot / nprocs)) << c.name;
        EXPECT_TRUE(near(a.force, b.force / nprocs)) << c.name;

        // outputs of each dealt geometry equal those of the same geometry in the whole set
        if (c.mode == NNARCH_MODE_ENERGY)
        {
            // The outer vectors get their final size here and each buffer is sized before its
            // pointer is taken, so the pointers stay valid. A rank without geometries simply
            // passes empty lists.
            std::vector<std::vector<real>> ea(mine.size()), fa(mine.size()), eb(all.size()), fb(all.size());
            std::vector<real*> pea, pfa, peb, pfb;
            for (size_t i = 0; i < mine.size(); ++i)
            {
                ea[i].resize(mine[i]->getNumAtoms());
                fa[i].resize(3 * mine[i]->getNumAtoms());
                pea.push_back(ea[i].data());
                pfa.push_back(fa[i].data());
            }
            for (size_t i = 0; i < all.size(); ++i)
            {
                eb[i].resize(all[i]->getNumAtoms());
                fb[i].resize(3 * all[i]->getNumAtoms());
                peb.push_back(eb[i].data());
                pfb.push_back(fb[i].data());
            }
            dealt->obtainEnergies(pea.data());
            dealt->obtainForces(pfa.data());
            full->obtainEnergies(peb.data());
            full->obtainForces(pfb.data());
            for (size_t i = 0; i < mine.size(); ++i)
            {
                size_t j = 0;
                // The dealt order is not assumed: a geometry is found again by its total energy.
                // This needs fixture energies more than 1e-6 apart, as the first match wins;
                // without a match j ends at all.size() and the assertion stops the test.
                while (j < all.size() && std::fabs(all[j]->doubleTotEnergy() - mine[i]->doubleTotEnergy()) > 1.0e-6)
                {
                    ++j;
                }
                ASSERT_LT(j, all.size());
                for (size_t k = 0; k < ea[i].size(); ++k)
                {
                    // An absolute bound: 0.02 in a float build and 1e-7 in a double build.
                    EXPECT_NEAR(ea[i][k], eb[j][k], REL * 100);
                }
                for (size_t k = 0; k < fa[i].size(); ++k)
                {
                    EXPECT_NEAR(fa[i][k], fb[j][k], REL * 100);
                }
            }
        }

        // the same weights everywhere after the loss passes
        std::vector<real> w(dealt->sizeOfTotalData()), w0;
        dealt->convertToTotalData(w.data(), false);
        w0 = w;
        // Sent as bytes because real is float or double depending on the build. Afterwards w0
        // holds the weights of rank 0, and the comparison allows no tolerance.
        MPI_Bcast(w0.data(), (int) (w0.size() * sizeof(real)), MPI_BYTE, 0, MPI_COMM_WORLD);
        EXPECT_EQ(w, w0);

        // Both networks let go of their geometries before the ones in whole are deleted, so that
        // full keeps no pointer to freed memory.
        dealt->clearGeometries();
        full->clearGeometries();
        for (Geometry* g : whole)
        {
            delete g;
        }
    }
}

TEST(NNArchMPI, StoreOnRankZeroRestoreEverywhere)
{
    testutil::ScopedTempDir dir;
    const std::vector<GeomSpec> specs = fixtureGeometries(4);
    if (mympi_is_root())
    {
        testutil::writeFile("arch.train", dataText(specs));
    }
    Property property;
    setupProperty(&property, 2, 1, 4, ACTIVATION_TANH, 0, 0);
    testing::internal::CaptureStdout();
    std::unique_ptr<GeometrySet> set(readSet("arch.train", &property));
    std::unique_ptr<NNArch> a(makeArch(NNARCH_MODE_ENERGY, set.get(), &property, false));
    a->statisticsSymmFuncs(set.get());
    a->store("kirun.data", set.get());
    std::unique_ptr<NNArch> b(makeArch(NNARCH_MODE_ENERGY, set.get(), &property, false));
    // Network b was made separately, so agreement with a has to come through the file.
    b->restore("kirun.data", set.get(), true);
    testing::internal::GetCapturedStdout();

    std::vector<real> wa(a->sizeOfTotalData()), wb(b->sizeOfTotalData());
    a->convertToTotalData(wa.data(), false);
    b->convertToTotalData(wb.data(), false);
    for (size_t k = 0; k < wa.size(); ++k)
    {
        // The bound is absolute for small weights and relative for large ones: a weight of 0.5 may
        // be off by 3e-4 in a float build.
        EXPECT_NEAR(wa[k], wb[k], REL * (1 + std::fabs(wa[k]))) << "entry " << k << " rank " << mympi_get_this_rank();
    }
    EXPECT_EQ(NNArchTestAccess::symmDev(b.get())[1], NNArchTestAccess::symmDev(a.get())[1]);
}
