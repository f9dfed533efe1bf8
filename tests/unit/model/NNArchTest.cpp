// Tests of the network model: forces against finite differences of the
// ensemble energy, packed loss gradients against finite differences of the
// losses, batches, descriptors at several thread counts, the energy-mode
// scheme and the failure path of the model's checks.

#include <gtest/gtest.h>

#include "ArchTestUtil.h"
#include "NNTestUtil.h"
#include "MyMPI.h"
#include "Random.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>

using namespace archtest;

namespace
{

// A data set of the fixture in a temporary directory.
struct Fixture
{
    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // constructor body writes arch.train, and both it and property outlive set, which was read
    // with a pointer to property.
    testutil::ScopedTempDir dir;
    Property property;
    std::unique_ptr<GeometrySet> set;

    // property must be filled before readSet receives it. numRandom goes to fixtureGeometries and
    // so changes the number of geometries and the cost of the finite-difference loops.
    Fixture(int models, int layers, int nodes, int activ, int sqrtLoss, int withHDNNP, int numRandom = 3)
    {
        setupProperty(&property, models, layers, nodes, activ, sqrtLoss, withHDNNP);
        testutil::writeFile("arch.train", dataText(fixtureGeometries(numRandom)));
        set.reset(readSet("arch.train", &property));
    }
};

// A copy of a geometry with one coordinate moved (neighbour lists rebuilt).
Geometry* displaced(const Geometry* src, int iatom, int c, real delta)
{
    // The caller owns the returned geometry. The source is only read, so a pair of copies at
    // +delta and -delta can be taken from one geometry. c is 0, 1 or 2, and an iatom that matches
    // no index would give an unmoved copy.
    const int natom = src->getNumAtoms();
    Geometry* g = new Geometry(src->getLattice(), natom, src->isWithKIRUN());
    for (int i = 0; i < natom; ++i)
    {
        real x[3] = {src->getX(i), src->getY(i), src->getZ(i)};
        if (i == iatom)
        {
            x[c] += delta;
        }
        // Reference forces, energy and charge are taken over unchanged although the atom has
        // moved. evalEnergy returns the network outputs, not these labels, so a finite difference
        // built on it does not see them.
        g->setAtom(i, src->getElement(i), src->getAtomNum(i), x[0], x[1], x[2],
                   src->getFx(i), src->getFy(i), src->getFz(i), src->doubleEnergy(i), src->getCharge(i));
    }
    // This comes after the last setAtom, because neighbours can only be found once all positions
    // are known. It uses the same cut-off as the test calculator.
    g->haveSetAtoms(RCUT, false);
    return g;
}

// Energy of one geometry (sum of ensemble-mean atomic energies) and,
// optionally, its forces.
double evalEnergy(NNArch* arch, const Geometry* geometry, std::vector<real>* forces)
{
    // Runs one complete batch cycle and leaves the network without a batch, so calls can follow
    // each other directly. Two things must hold on entry: no batch is set, and statisticsSymmFuncs
    // has run, since setGeometries and renormalizeSymmFuncs stop otherwise. The weights are not
    // touched, so two calls differ only through the geometry.
    const Geometry* geoms[1] = {geometry};
    arch->setGeometries(1, geoms);
    // Descriptor derivatives are needed only for the backward pass, so the energy-only calls of
    // the finite differences skip them.
    arch->calculateSymmFuncs(forces != nullptr);
    arch->renormalizeSymmFuncs();
    arch->goForwardOnEnergy();

    std::vector<real> energies(geometry->getNumAtoms());
    real* e[1] = {energies.data()};
    arch->obtainEnergies(e);

    if (forces != nullptr)
    {
        // The layout is three values per atom, component c of atom i at 3 * i + c. The buffer is
        // sized and zeroed here, so whatever the caller's vector held before is discarded.
        forces->assign(3 * geometry->getNumAtoms(), ZERO);
        arch->goBackwardOnForce();
        real* f[1] = {forces->data()};
        arch->obtainForces(f);
    }

    arch->clearGeometries();

    // The sum is kept in double even if real is narrower, because the callers subtract two nearly
    // equal energies and would lose the difference to rounding.
    double sum = 0.0;
    for (real v : energies)
    {
        sum += v;
    }
    return sum;
}

// Every coordinate of every atom is moved by +h and -h, and the energy slope is compared with the
// force from a single backward pass. Three ensemble members are used, so a missing or wrong
// averaging over the members would also show up as a mismatch.
TEST(NNArchForces, MinusGradientOfEnsembleEnergy)
{
    // the test calculator with two activations; the Chebyshev-type calculator
    for (int variant = 0; variant < 3; ++variant)
    {
        // Variant 0 is tanh with the test calculator, variant 1 is GELU with the test calculator,
        // and variant 2 is tanh with the Chebyshev-type calculator, selected by the last argument
        // of makeArch.
        const int activ = variant == 1 ? ACTIVATION_GELU : ACTIVATION_TANH;
        Fixture fx(3, 2, 6, activ, 0, 0, 1);
        // fixed initial weights, so that a failure can be reproduced
        random_init();
        // The seed is set after random_init and before makeArch, so it is the one in force when
        // the weights are drawn. The variants use 1234, 1235 and 1236.
        srand(1234u + (unsigned) variant);
        testing::internal::CaptureStdout();
        std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false, variant == 2));
        arch->statisticsSymmFuncs(fx.set.get());
        testing::internal::GetCapturedStdout();

        // The step is a compromise: the error of a central difference grows with h squared, while
        // rounding noise in the energies is divided by h. The larger step therefore goes with the
        // looser tolerances below.
        const real h = (real) nntest::tol(1.0e-4, 2.0e-2);
        int lone = 0;

        for (int igeom = 0; igeom < fx.set->getNumGeometries(); ++igeom)
        {
            const Geometry* geometry = fx.set->getGeometry(igeom);
            std::vector<real> forces;
            evalEnergy(arch.get(), geometry, &forces);

            double net[3] = {0, 0, 0};
            double fmax = 0.0;
            for (int iatom = 0; iatom < geometry->getNumAtoms(); ++iatom)
            {
                // Counts atoms without neighbours over all geometries. The check after the loop
                // makes sure that this edge case, where an atom has no descriptor contributions,
                // really was exercised.
                lone += geometry->getNumNeighbors(iatom) == 0 ? 1 : 0;
                for (int c = 0; c < 3; ++c)
                {
                    std::unique_ptr<Geometry> gp(displaced(geometry, iatom, c, h));
                    std::unique_ptr<Geometry> gm(displaced(geometry, iatom, c, -h));
                    const double ep = evalEnergy(arch.get(), gp.get(), nullptr);
                    const double em = evalEnergy(arch.get(), gm.get(), nullptr);
                    // The force is minus the slope. With h = 1e-4, ep = -5.0002 and em = -5.0000,
                    // the difference is -0.0002, divided by 0.0002 gives -1, and the sign turns it
                    // into a force of +1.
                    const double fd = -(ep - em) / (2.0 * h);
                    const double f = forces[3 * iatom + c];
                    EXPECT_TRUE(nntest::near(f, fd, nntest::tol(1.0e-6, 3.0e-2), nntest::tol(1.0e-8, 3.0e-3)))
                        << "variant " << variant << " geometry " << igeom << " atom " << iatom << " c " << c
                        << ": " << f << " vs " << fd;
                    net[c] += f;
                    fmax = std::max(fmax, std::fabs(f));
                }
            }

            // If all forces were zero, the comparisons above would pass without proving anything,
            // so a visible force is required in each geometry.
            ASSERT_GT(fmax, 1.0e-5) << "forces must not vanish";
            for (int c = 0; c < 3; ++c)
            {
                // The energy does not change when all atoms shift together, so the forces must
                // cancel in each direction. The tolerance grows with the largest force because the
                // rounding error of the sum does too.
                EXPECT_NEAR(net[c], 0.0, nntest::tol(1.0e-11, 1.0e-5) * (1.0 + fmax)) << "net force, geometry " << igeom;
            }
        }
        EXPECT_EQ(lone, 1) << "the fixture holds one atom without neighbours";
    }
}

// A copy of a geometry strained as r -> r (1 + e) (positions and cell
// vectors as rows), e with the single entry e[c][d] = delta.
Geometry* strained(const Geometry* src, int c, int d, real delta)
{
    // Adds r[c] * delta to component d and leaves the others alone. With c = 0, d = 1 and delta =
    // 0.01, the row (2, 3, 4) becomes (2, 3.02, 4). It reads r and writes out, so the diagonal
    // case c == d uses the unstrained value.
    auto strain = [&](const real* r, real* out) {
        for (int k = 0; k < 3; ++k)
        {
            out[k] = r[k];
        }
        out[d] += r[c] * delta;
    };

    real lattice[9];
    // The cell vectors take the same strain as the atoms. Fractional coordinates are thereby
    // unchanged and the periodic images move along; straining the atoms alone would give a
    // different derivative in a periodic cell.
    for (int v = 0; v < 3; ++v)
    {
        strain(src->getLattice() + 3 * v, lattice + 3 * v);
    }
    const int natom = src->getNumAtoms();
    Geometry* g = new Geometry(lattice, natom, src->isWithKIRUN());
    for (int i = 0; i < natom; ++i)
    {
        real x[3];
        strain(src->getCoord(i), x);
        // The labels are set to zero because only model energies are taken from strained copies.
        // The caller owns the result.
        g->setAtom(i, src->getElement(i), src->getAtomNum(i), x[0], x[1], x[2], ZERO, ZERO, ZERO, 0.0, ZERO);
    }
    g->haveSetAtoms(RCUT, false);
    return g;
}

// Virials of the geometries as one batch, or one at a time.
std::vector<std::vector<real>> evalVirials(NNArch* arch, const std::vector<const Geometry*>& geoms, bool oneBatch)
{
    // Each geometry gets six components. With oneBatch the loop runs once over everything,
    // otherwise once per geometry. An empty list gives a step of zero, but the loop condition 0 <
    // 0 already fails, so it returns an empty result instead of looping forever.
    std::vector<std::vector<real>> virials(geoms.size(), std::vector<real>(6));
    const int nbatch = oneBatch ? (int) geoms.size() : 1;
    for (size_t first = 0; first < geoms.size(); first += nbatch)
    {
        // The cast removes only the constness of the pointer array, which the parameter type of
        // setGeometries does not accept; the geometries stay const. Adding first selects the slice
        // that belongs to this batch.
        arch->setGeometries(nbatch, const_cast<const Geometry**>(geoms.data()) + first);
        arch->calculateSymmFuncs(true);
        arch->renormalizeSymmFuncs();
        arch->goForwardOnEnergy();
        // The argument requests the virials during the backward sweep, which is why it must be
        // given here for obtainVirials to be called below. The descriptors were computed with
        // derivatives for the same reason.
        arch->goBackwardOnForce(true);
        std::vector<real*> w;
        for (int k = 0; k < nbatch; ++k)
        {
            w.push_back(virials[first + k].data());
        }
        arch->obtainVirials(w.data());
        arch->clearGeometries();
    }
    return virials;
}

}  // namespace

// Checks each virial component against the energy change under a small strain, and checks that the
// two ways of sharing work between threads give the same result.
TEST(NNArchForces, VirialIsMinusStrainDerivativeInEitherSweep)
{
    // the test calculator; the Chebyshev-type calculator. The fixture holds a
    // cell smaller than the cut-off (atoms see their own images) and an atom
    // without neighbours.
    for (bool factory : {false, true})
    {
        Fixture fx(2, 2, 6, ACTIVATION_TANH, 0, 0, 3);
        random_init();
        srand(4321u);
        testing::internal::CaptureStdout();
        std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false, factory));
        arch->statisticsSymmFuncs(fx.set.get());
        testing::internal::GetCapturedStdout();

        // the whole set in one batch (a geometry per thread, two threads) and
        // one geometry at a time (its atoms over the threads)
        const std::vector<const Geometry*> geoms = geometriesOf(fx.set.get());
        // The thread count is process-wide, so it is saved and put back once both evaluations are
        // done; later tests and the finite differences below run with the original setting.
        const int savedThreads = omp_get_max_threads();
        omp_set_num_threads(2);
        // With a single geometry, the batched and the one-at-a-time evaluation would be the same
        // call and their comparison would prove nothing.
        ASSERT_GE((int) geoms.size(), 2);
        const std::vector<std::vector<real>> batched = evalVirials(arch.get(), geoms, true);
        const std::vector<std::vector<real>> single = evalVirials(arch.get(), geoms, false);
        omp_set_num_threads(savedThreads);

        const real h = (real) nntest::tol(1.0e-5, 1.0e-2);
        // Maps the index k of a virial to its strain entry (c, d): the diagonal first, then 01, 02
        // and 12. It has to follow the order in which obtainVirials writes its six values.
        static const int COMPONENTS[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
        double wmax = 0.0;
        for (size_t ig = 0; ig < geoms.size(); ++ig)
        {
            for (int k = 0; k < 6; ++k)
            {
                const int c = COMPONENTS[k][0], d = COMPONENTS[k][1];
                std::unique_ptr<Geometry> gp(strained(geoms[ig], c, d, h));
                std::unique_ptr<Geometry> gm(strained(geoms[ig], c, d, -h));
                // The virial is the plain strain derivative of the energy with its sign reversed.
                // There is no division by the cell volume, so the values are energies and not
                // stresses.
                const double fd = -(evalEnergy(arch.get(), gp.get(), nullptr) -
                                    evalEnergy(arch.get(), gm.get(), nullptr)) / (2.0 * h);
                EXPECT_TRUE(nntest::near(single[ig][k], fd, nntest::tol(1.0e-7, 3.0e-2), nntest::tol(1.0e-9, 3.0e-3)))
                    << (factory ? "factory" : "test") << " calculator, geometry " << ig << ", component " << k << ": "
                    << single[ig][k] << " vs " << fd;
                // Both sides are analytic results, so there is no finite-difference error here and
                // the tolerance can be much tighter than in the check above.
                EXPECT_NEAR(batched[ig][k], single[ig][k], nntest::tol(1.0e-12, 1.0e-5) * (1.0 + std::fabs(fd)));
                wmax = std::max(wmax, std::fabs((double) single[ig][k]));
            }
        }
        ASSERT_GT(wmax, 1.0e-4) << "virials must not vanish";
    }
}

namespace
{

// Loss of the model on its batch at the packed parameters x; with grad, the
// packed gradient as well.
struct LossCase
{
    // The cases are written as positional aggregates, so the order of these fields is part of the
    // tables below; a new field belongs at the end with a default. sqrtLoss, withHDNNP and models
    // configure the Fixture, while mode, force and oneSweep choose the path through evalLoss.
    const char* name;
    int mode;
    bool force;
    int sqrtLoss;
    int withHDNNP;
    int models = 2;
    bool oneSweep = false;  // both force passes through the trainer's single call
};

// The batch must already be set, with normalised descriptors, and with derivatives if forces are
// used, as lossArch prepares it. The parameters x stay loaded in the network after the call, so
// each caller passes the full vector again rather than relying on the previous state.
double evalLoss(NNArch* arch, const LossCase& lc, const std::vector<real>& x, std::vector<real>* grad)
{
    // The entries of each pair differ, so a gradient that used one scale where the loss uses the
    // other would not match the finite differences.
    static real energyScale[2] = {(real) 1.0, (real) 0.6};
    static real forceScale[2] = {(real) 0.8, (real) 1.3};
    static real chargeScale[2] = {(real) 1.0, (real) 0.5};

    // Loading the parameters and resetting the layers comes before any pass, so that repeated
    // evaluations on one network start from the same state and the gradient read at the end
    // belongs to this evaluation alone.
    arch->convertFromTotalData(x.data());
    arch->resetLayers();

    double loss;
    if (lc.mode == NNARCH_MODE_CHARGE)
    {
        // The loss is read only after the backward pass, here and in the energy branch. The
        // backward passes therefore also run for the shifted points of a finite difference, where
        // no gradient is asked for.
        arch->goForwardOnCharge();
        arch->goBackwardOnCharge(chargeScale);
        loss = arch->getChargeLoss();
    }
    else
    {
        arch->goForwardOnEnergy();
        arch->goBackwardOnEnergy(energyScale);
        loss = arch->getEnergyLoss();
        // oneSweep matters only together with force. Both branches end with the same force loss
        // added to the energy loss, so the gradient has to cover the sum of the two.
        if (lc.force && lc.oneSweep)
        {
            arch->goBackwardAndDoubleBackwardOnForce(forceScale);
            loss += arch->getForceLoss();
        }
        else if (lc.force)
        {
            arch->goBackwardOnForce();
            arch->goDoubleBackwardOnForce(forceScale);
            loss += arch->getForceLoss();
        }
    }

    if (grad != nullptr)
    {
        // The flag selects what is packed: true gives the gradient, false the parameters, both in
        // the same order. That shared order is what allows entry k of the gradient to be compared
        // with a shift of entry k of x.
        grad->assign(x.size(), ZERO);
        arch->convertToTotalData(grad->data(), true);
    }
    return loss;
}

// A model on the whole fixture as one batch, descriptors with derivatives.
NNArch* lossArch(Fixture& fx, const LossCase& lc, std::vector<const Geometry*>& geoms)
{
    // The network is created as learnable, which the gradient tests need. The caller owns it and
    // finds the batch still set, so it must call clearGeometries itself. geoms is filled here for
    // the caller to size its output buffers.
    NNArch* arch = makeArch(lc.mode, fx.set.get(), &fx.property, true);
    // The double backward pass stops when no scheme is set. The exact scheme is the one whose
    // gradient can match finite differences; tests of other schemes replace it after this call.
    arch->setEnergyModeScheme(ENERGY_MODE_SCHEME_EXACT);
    arch->statisticsSymmFuncs(fx.set.get());
    geoms = geometriesOf(fx.set.get());
    arch->setGeometries((int) geoms.size(), geoms.data());
    arch->calculateSymmFuncs(true);
    arch->renormalizeSymmFuncs();
    return arch;
}

TEST(NNArchLossGradient, PackedGradientMatchesFiniteDifferences)
{
    // After the name come mode, force, sqrtLoss, withHDNNP, models and oneSweep; trailing values
    // left out mean two models and separate passes. The one-network cases cover an ensemble in
    // which the mean is the single member itself.
    const LossCase cases[] = {
        {"energy", NNARCH_MODE_ENERGY, false, 0, 0},
        {"energy-sqrt", NNARCH_MODE_ENERGY, false, 1, 0},
        {"total-energy", NNARCH_MODE_ENERGY, false, 0, 1},
        {"total-energy-sqrt", NNARCH_MODE_ENERGY, false, 1, 1},
        {"energy-force", NNARCH_MODE_ENERGY, true, 0, 0},
        {"energy-force-sqrt", NNARCH_MODE_ENERGY, true, 1, 0},
        {"total-energy-force", NNARCH_MODE_ENERGY, true, 0, 1},
        {"energy-force-one-network", NNARCH_MODE_ENERGY, true, 0, 0, 1},
        {"energy-force-one-sweep", NNARCH_MODE_ENERGY, true, 0, 0, 2, true},
        {"energy-force-sqrt-one-sweep-one-network", NNARCH_MODE_ENERGY, true, 1, 0, 1, true},
        {"charge", NNARCH_MODE_CHARGE, false, 0, 0},
        {"charge-sqrt", NNARCH_MODE_CHARGE, false, 1, 0},
    };

    // googletest allows one active capture of stdout at a time, so a single capture spans the
    // whole loop and nothing inside may start another.
    testing::internal::CaptureStdout();
    for (const LossCase& lc : cases)
    {
        Fixture fx(lc.models, 2, 5, ACTIVATION_TANH, lc.sqrtLoss, lc.withHDNNP);
        std::vector<const Geometry*> geoms;
        std::unique_ptr<NNArch> arch(lossArch(fx, lc, geoms));

        const int n = arch->sizeOfTotalData();
        std::vector<real> x(n), grad;
        arch->convertToTotalData(x.data(), false);
        // The analytic gradient is taken once at the unshifted point x, before the loop loads
        // shifted parameters into the network.
        evalLoss(arch.get(), lc, x, &grad);

        double gmax = 0.0;
        for (real g : grad)
        {
            gmax = std::max(gmax, (double) std::fabs(g));
        }
        ASSERT_GT(gmax, 0.0) << lc.name;

        const double h = nntest::tol(1.0e-5, 3.0e-3);
        // The narrower precision checks every seventh entry only. More than 20 entries must still
        // be checked, which with a stride of 7 needs at least 141 parameters (k = 0, 7, ..., 140).
        const int stride = nntest::IS_DOUBLE ? 1 : 7;
        int checked = 0;
        for (int k = 0; k < n; k += stride)
        {
            std::vector<real> xp = x, xm = x;
            xp[k] += (real) h;
            xm[k] -= (real) h;
            const double fd = (evalLoss(arch.get(), lc, xp, nullptr) - evalLoss(arch.get(), lc, xm, nullptr)) / (2.0 * h);
            // The absolute tolerance is scaled by the largest gradient entry. A tiny entry cannot
            // be resolved by a difference of whole losses, so it is judged against the size of the
            // gradient and not only against itself.
            EXPECT_TRUE(nntest::near(grad[k], fd, nntest::tol(1.0e-5, 5.0e-2), nntest::tol(1.0e-7, 2.0e-2) * gmax))
                << lc.name << " entry " << k << ": " << grad[k] << " vs " << fd;
            ++checked;
        }
        EXPECT_GT(checked, 20);
        arch->clearGeometries();
    }
    testing::internal::GetCapturedStdout();
}

// Ensemble forces of every geometry of the current batch.
std::vector<std::vector<real>> allForces(NNArch* arch, const std::vector<const Geometry*>& geoms)
{
    std::vector<std::vector<real>> forces(geoms.size());
    std::vector<real*> ptrs(geoms.size());
    for (size_t i = 0; i < geoms.size(); ++i)
    {
        // Each buffer gets its final size before its address is taken, since a later resize could
        // move the storage and leave obtainForces writing through a stale pointer.
        forces[i].assign(3 * geoms[i]->getNumAtoms(), ZERO);
        ptrs[i] = forces[i].data();
    }
    arch->obtainForces(ptrs.data());
    return forces;
}

// Runs both paths on the same network, batch and parameters and demands identical numbers, for a
// single member and for an ensemble, under each of the three schemes.
TEST(NNArchLossGradient, OneSweepEqualsTwoPasses)
{
    // the trainer's single call does the same arithmetic as the two passes
    testing::internal::CaptureStdout();
    for (int models : {1, 3})
    {
        for (int scheme : {ENERGY_MODE_SCHEME_ENERGY, ENERGY_MODE_SCHEME_APPROX, ENERGY_MODE_SCHEME_EXACT})
        {
            LossCase two = {"two passes", NNARCH_MODE_ENERGY, true, 0, 0, models, false};
            LossCase one = two;
            one.oneSweep = true;
            Fixture fx(models, 2, 5, ACTIVATION_TANH, 0, 0);
            std::vector<const Geometry*> geoms;
            std::unique_ptr<NNArch> arch(lossArch(fx, two, geoms));
            // Replaces the exact scheme chosen by lossArch, and must come before the first
            // evaluation so that both paths run under the scheme of this round.
            arch->setEnergyModeScheme(scheme);

            std::vector<real> x(arch->sizeOfTotalData()), gradTwo, gradOne;
            arch->convertToTotalData(x.data(), false);
            const double lossTwo = evalLoss(arch.get(), two, x, &gradTwo);
            // The forces are copied out before the second evaluation, which runs its own force
            // pass on the same network and batch.
            const std::vector<std::vector<real>> forcesTwo = allForces(arch.get(), geoms);
            const double lossOne = evalLoss(arch.get(), one, x, &gradOne);
            const std::vector<std::vector<real>> forcesOne = allForces(arch.get(), geoms);

            // Equality is exact on purpose: no tolerance is applied to loss, gradient or forces,
            // so even a changed order of additions in one of the paths can make this fail.
            EXPECT_EQ(lossTwo, lossOne) << models << " models, scheme " << scheme;
            EXPECT_EQ(gradTwo, gradOne) << models << " models, scheme " << scheme;
            EXPECT_EQ(forcesTwo, forcesOne) << models << " models, scheme " << scheme;
            arch->clearGeometries();
        }
    }
    testing::internal::GetCapturedStdout();
}

TEST(NNArchLossGradient, SameAtOneAndTwoThreads)
{
    // two threads run the six networks (three members, two elements) side by
    // side, one thread runs them one after the other
    testing::internal::CaptureStdout();
    const int saved = omp_get_max_threads();
    for (int scheme : {ENERGY_MODE_SCHEME_APPROX, ENERGY_MODE_SCHEME_EXACT})
    {
        const LossCase lc = {"energy-force", NNARCH_MODE_ENERGY, true, 0, 0, 3, true};
        Fixture fx(lc.models, 2, 5, ACTIVATION_TANH, 0, 0);
        std::vector<const Geometry*> geoms;
        std::unique_ptr<NNArch> arch(lossArch(fx, lc, geoms));
        arch->setEnergyModeScheme(scheme);

        std::vector<real> x(arch->sizeOfTotalData()), grad[2];
        arch->convertToTotalData(x.data(), false);
        double loss[2];
        for (int run = 0; run < 2; ++run)
        {
            // Run 0 uses one thread and run 1 uses two. Both start from the same x, so the thread
            // count is the only difference between them.
            omp_set_num_threads(run + 1);
            loss[run] = evalLoss(arch.get(), lc, x, &grad[run]);
        }
        omp_set_num_threads(saved);

        // The losses must agree exactly, whereas the gradient entries below may differ by
        // rounding, with a bound that grows with the size of the entry.
        EXPECT_EQ(loss[0], loss[1]) << "scheme " << scheme;
        ASSERT_EQ(grad[0].size(), grad[1].size());
        for (size_t k = 0; k < grad[0].size(); ++k)
        {
            EXPECT_NEAR(grad[0][k], grad[1][k], nntest::tol(1.0e-13, 1.0e-6) * (1.0 + std::fabs(grad[0][k])))
                << "scheme " << scheme << " entry " << k;
        }
        arch->clearGeometries();
    }
    testing::internal::GetCapturedStdout();
}

TEST(NNArchLossGradient, ApproximateSchemeDiffersForTanh)
{
    const LossCase lc = {"energy-force", NNARCH_MODE_ENERGY, true, 0, 0};
    testing::internal::CaptureStdout();
    Fixture fx(1, 2, 5, ACTIVATION_TANH, 0, 0);
    std::vector<const Geometry*> geoms;
    std::unique_ptr<NNArch> arch(lossArch(fx, lc, geoms));

    std::vector<real> x(arch->sizeOfTotalData()), exact, approx;
    arch->convertToTotalData(x.data(), false);
    // lossArch has set the exact scheme, so this first evaluation gives the exact gradient; the
    // second one changes nothing but the scheme.
    const double lossExact = evalLoss(arch.get(), lc, x, &exact);
    arch->setEnergyModeScheme(ENERGY_MODE_SCHEME_APPROX);
    const double lossApprox = evalLoss(arch.get(), lc, x, &approx);
    testing::internal::GetCapturedStdout();

    // The scheme affects only how the gradient is formed, not the value of the loss, so the two
    // losses must coincide while the gradients may not.
    EXPECT_DOUBLE_EQ(lossExact, lossApprox);
    double diff = 0.0, norm = 0.0;
    for (size_t k = 0; k < x.size(); ++k)
    {
        diff += (exact[k] - approx[k]) * (exact[k] - approx[k]);
        norm += exact[k] * exact[k];
    }
    // This is the relative distance of the two gradients. If every entry were off by 1 percent, it
    // would be 0.01 and pass; identical gradients give 0 and fail, which would mean that the
    // scheme setting has no effect.
    EXPECT_GT(std::sqrt(diff / norm), 1.0e-3);
}

TEST(NNArchLossGradient, SchemeOneLeavesGradientsAndLossesZero)
{
    Fixture fx(2, 2, 4, ACTIVATION_TANH, 0, 0);
    testing::internal::CaptureStdout();
    std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false));
    arch->setEnergyModeScheme(ENERGY_MODE_SCHEME_ENERGY);
    testing::internal::GetCapturedStdout();
    arch->statisticsSymmFuncs(fx.set.get());
    std::vector<const Geometry*> geoms = geometriesOf(fx.set.get());
    arch->setGeometries((int) geoms.size(), geoms.data());
    arch->calculateSymmFuncs(true);
    arch->renormalizeSymmFuncs();
    arch->goForwardOnEnergy();
    arch->goBackwardOnForce();
    real scale[2] = {ONE, ONE};
    // The double backward pass is still called under the energy-only scheme, so the force loss
    // checked next must be exactly zero even though forces have been computed.
    arch->goDoubleBackwardOnForce(scale);
    EXPECT_EQ(arch->getForceLoss(), ZERO);
    arch->clearGeometries();
}

TEST(NNArchBatch, LayoutRowsAndPicking)
{
    Fixture fx(2, 1, 3, ACTIVATION_TANH, 0, 0);
    testing::internal::CaptureStdout();
    std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false));
    // The whole set is registered, described, and normalised with its own statistics in this
    // order. Picking by index later stops if the stored descriptors have not been normalised.
    arch->setAllGeometries(fx.set.get());
    arch->calculateSymmFuncs(false, true);
    arch->statisticsSymmFuncs(fx.set.get());
    arch->renormalizeSymmFuncs(true);
    const std::string out = testing::internal::GetCapturedStdout();
    // The two searches pin down the printed progress bar: the heading with the opening edge, and
    // the finished bar of exactly 95 marks with its line breaks.
    EXPECT_NE(out.find("  * Calculate symmetry functions.\n\n    |"), std::string::npos) << out;
    EXPECT_NE(out.find("|\n    |" + std::string(95, '=') + "|\n\n"), std::string::npos) << out;

    // rows per element in geometry order, atom order
    int idx[3] = {1, 0, 1};
    // Geometry 1 is picked twice on purpose, so that repeated entries in one batch are covered as
    // well as an order that differs from the set.
    arch->setGeometries(3, idx);
    const Geometry* g1 = fx.set->getGeometry(1);
    const Geometry* g0 = fx.set->getGeometry(0);
    std::vector<int> next(2, 0);
    const Geometry* seq[3] = {g1, g0, g1};
    for (int ig = 0; ig < 3; ++ig)
    {
        for (int a = 0; a < seq[ig]->getNumAtoms(); ++a)
        {
            // Each element has its own row counter that runs on across geometries. If the element
            // sequence of the batch were 0, 1, 0, the expected rows would be 0, 0, 1. The
            // post-increment hands out the current row and advances the counter.
            EXPECT_EQ(NNArchTestAccess::ibatch(arch.get(), ig, a), next[seq[ig]->getElement(a)]++);
        }
    }
    EXPECT_EQ(NNArchTestAccess::nbatch(arch.get(), 0) + NNArchTestAccess::nbatch(arch.get(), 1), arch->getNumAtoms());
    // These compare pointers, not values: a picked geometry refers to the stored descriptors of
    // the set, and a repeated one refers to the same storage twice. That is also why nothing may
    // alter the picked rows in place.
    EXPECT_EQ(NNArchTestAccess::symmData(arch.get())[0], NNArchTestAccess::symmData(arch.get())[2]);
    EXPECT_EQ(NNArchTestAccess::symmData(arch.get())[1], NNArchTestAccess::symmDataAll(arch.get())[0]);

    // the picked rows are normalised already; same energies for the repeated geometry
    arch->goForwardOnEnergy();
    std::vector<std::vector<real>> e(3);
    real* ep[3];
    for (int ig = 0; ig < 3; ++ig)
    {
        e[ig].resize(seq[ig]->getNumAtoms());
        ep[ig] = e[ig].data();
    }
    arch->obtainEnergies(ep);
    EXPECT_EQ(e[0], e[2]);
    arch->clearGeometries();

    // a second pick sees the same rows, unchanged
    int one[1] = {0};
    arch->setGeometries(1, one);
    arch->goForwardOnEnergy();
    std::vector<real> again(g0->getNumAtoms());
    real* ap[1] = {again.data()};
    arch->obtainEnergies(ap);
    // Geometry 0 was entry 1 of the first batch. Evaluated alone it must give exactly the same
    // energies, so the result depends neither on the rest of the batch nor on an earlier pick.
    EXPECT_EQ(again, e[1]);
    arch->clearGeometries();
}

// Two threads run the four networks of the fixture side by side, eight run
// them one after the other with all threads inside each.
TEST(NNArchThreads, DescriptorsAndOutputsAgreeAtOneTwoAndEightThreads)
{
    Fixture fx(2, 2, 5, ACTIVATION_TANH, 0, 0, 9);
    const int saved = omp_get_max_threads();

    for (bool factory : {false, true})
    {
        std::vector<std::vector<real>> data[3];
        std::vector<std::vector<real>> forces[3];
        std::unique_ptr<NNArch> first;
        for (int run = 0; run < 3; ++run)
        {
            // The runs use 1, 8 and 2 threads. Run 0 is the reference, so the single-threaded
            // network is the one whose weights and results the others are compared with.
            omp_set_num_threads(run == 0 ? 1 : run == 1 ? 8 : 2);
            testing::internal::CaptureStdout();
            std::unique_ptr<NNArch> arch(new NNArch(NNARCH_MODE_ENERGY, 2, &fx.property, false, false));
            if (!factory)
            {
                // The test calculator is put in before initLayers, so that the layers are made for
                // its descriptors.
                NNArchTestAccess::setSymmFunc(arch.get(), new TestSymmFunc(2, NUM_RADIUS, NUM_ANGLE, RCUT));
            }
            arch->initLayers(fx.set.get());
            if (run > 0)
            {
                // Initial weights are random, so later runs take over those of run 0. Without this
                // the forces would differ for reasons unrelated to threads.
                arch->copyLayers(first.get());
            }
            arch->setAllGeometries(fx.set.get());
            arch->calculateSymmFuncs(true, true, true);
            testing::internal::GetCapturedStdout();

            // With two elements, the test calculator has two radial blocks and three angular
            // blocks; 4 radial and 2 angular functions would give 4 * 2 + 2 * 3 = 14 values. For
            // the factory calculator the length is left open with -1, and only the first value of
            // each atom is compared.
            const int nb = factory ? -1 : NUM_RADIUS * 2 + NUM_ANGLE * 3;
            real*** all = NNArchTestAccess::symmDataAll(arch.get());
            for (int ig = 0; ig < fx.set->getNumGeometries(); ++ig)
            {
                const Geometry* g = fx.set->getGeometry(ig);
                for (int a = 0; a < g->getNumAtoms(); ++a)
                {
                    const int n = nb > 0 ? nb : 1;
                    // The values are copied because the networks of runs 1 and 2 are destroyed at
                    // the end of their pass, before the comparison.
                    data[run].emplace_back(all[ig][a], all[ig][a] + n);
                }
            }

            // Forces are collected for the test calculator only. For the factory calculator the
            // lists stay empty in all runs, so the size check below compares 0 with 0 and the
            // force loop does nothing.
            if (!factory)
            {
                arch->statisticsSymmFuncs(fx.set.get());
                arch->renormalizeSymmFuncs(true);
                std::vector<int> idx(fx.set->getNumGeometries());
                for (size_t i = 0; i < idx.size(); ++i)
                {
                    idx[i] = (int) i;
                }
                arch->setGeometries((int) idx.size(), idx.data());
                arch->goForwardOnEnergy();
                arch->goBackwardOnForce();
                std::vector<real*> fp;
                for (int ig = 0; ig < fx.set->getNumGeometries(); ++ig)
                {
                    forces[run].emplace_back(3 * fx.set->getGeometry(ig)->getNumAtoms());
                }
                for (auto& f : forces[run])
                {
                    fp.push_back(f.data());
                }
                arch->obtainForces(fp.data());
                arch->clearGeometries();
            }
            if (run == 0)
            {
                // The reference network has to stay alive for copyLayers in the later runs, so its
                // ownership moves out of the loop scope.
                first = std::move(arch);
            }
        }
        omp_set_num_threads(saved);

        for (int run = 1; run < 3; ++run)
        {
            // Descriptors must be identical at any of these thread counts, while forces get a
            // small tolerance, since sums split between threads may be added in another order.
            EXPECT_EQ(data[0], data[run]) << (factory ? "factory calculator" : "test calculator") << ", run " << run;
            ASSERT_EQ(forces[0].size(), forces[run].size());
            for (size_t ig = 0; ig < forces[0].size(); ++ig)
            {
                for (size_t k = 0; k < forces[0][ig].size(); ++k)
                {
                    EXPECT_NEAR(forces[0][ig][k], forces[run][ig][k], nntest::tol(1.0e-12, 1.0e-5)) << "run " << run;
                }
            }
        }
    }
}

TEST(NNArchScheme, StepsByEpochAndSettings)
{
    struct SchemeCase
    {
        // The first four are settings, onlyE and approxF are the epochs at which the energy-only
        // and the approximate phase end. schemes[i] is the scheme expected after the update with
        // epochs[i].
        int restart, coefE, coefF, approx, onlyE, approxF;
        std::vector<int> epochs;
        std::vector<int> schemes;
        const char* lines;
    };
    const char* L1 = "  >>> Only energy-gradient is used.\n";
    const char* L2 = "  >>> Energy-gradient and APPROXIMATE force-gradient are used.\n";
    const char* L3 = "  >>> Energy-gradient and EXACT force-gradient are used.\n";
    const std::string s1 = L1, s2 = L2, s3 = L3;

    // In the first case the scheme is 1 up to epoch 249, 2 from 250 to 499 and 3 from 500. With
    // coefE = 0 the energy-only phase is skipped, with coefF = 0 scheme 1 is kept, approx = 1 ends
    // at scheme 2, and a restart goes straight to the final scheme. When approxF is below onlyE,
    // as with 3 and 10, the step is from 1 directly to 3.
    const SchemeCase cases[] = {
        {0, 1, 1, 0, 250, 500, {0, 249, 250, 499, 500, 900}, {1, 1, 2, 2, 3, 3}, ""},
        {0, 1, 1, 0, 0, 0, {0}, {3}, ""},
        {0, 1, 1, 0, 0, 5, {0, 5}, {2, 3}, ""},
        {0, 1, 1, 0, 10, 3, {0, 10}, {1, 3}, ""},
        {0, 1, 1, 1, 1, 1, {0, 1, 100}, {1, 2, 2}, ""},
        {0, 0, 1, 0, 10, 20, {0, 20}, {2, 3}, ""},
        {0, 1, 0, 0, 1, 1, {0, 100}, {1, 1}, ""},
        {1, 1, 1, 0, 250, 500, {0, 1}, {3, 3}, ""},
        {1, 1, 1, 1, 250, 500, {0}, {2}, ""},
        {1, 1, 0, 0, 250, 500, {0}, {1}, ""},
    };
    // Entry k belongs to cases[k], so a case added to the table needs its text at the same
    // position here.
    const std::string expectLines[] = {s1 + s2 + s3, s3, s2 + s3, s1 + s3, s1 + s2, s2 + s3, s1, s3, s2, s1};

    Fixture fx(1, 1, 2, ACTIVATION_TANH, 0, 0);
    int k = 0;
    for (const SchemeCase& sc : cases)
    {
        PropertyTestAccess::setSchemeSettings(&fx.property, sc.restart, sc.coefE, sc.coefF, sc.approx, sc.onlyE, sc.approxF);
        testing::internal::CaptureStdout();
        std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false));
        for (size_t i = 0; i < sc.epochs.size(); ++i)
        {
            arch->updateEnergyModeScheme(sc.epochs[i]);
            EXPECT_EQ(arch->getEnergyModeScheme(), sc.schemes[i]) << "case " << k << " epoch " << sc.epochs[i];
        }
        // Setting the scheme that is already active must print nothing. The comparison below
        // covers the full captured text, so each scheme change has to be announced exactly once,
        // with no line repeated for epochs that change nothing.
        arch->setEnergyModeScheme(arch->getEnergyModeScheme());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expectLines[k]) << "case " << k;
        ++k;
    }

    // a charge-only model has no scheme
    PropertyTestAccess::setSchemeSettings(&fx.property, 0, 1, 1, 0, 0, 0);
    std::unique_ptr<NNArch> charge(makeArch(NNARCH_MODE_CHARGE, fx.set.get(), &fx.property, false));
    testing::internal::CaptureStdout();
    charge->updateEnergyModeScheme(10);
    // The value 4 makes an energy network stop, as the scheme-bad case shows. On a charge network
    // the call must be ignored instead, leaving scheme 0 and no output.
    charge->setEnergyModeScheme(4);
    EXPECT_EQ(charge->getEnergyModeScheme(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(NNArchOutputs, ErrorSumsAddUpAndEnsembleMeans)
{
    Fixture fx(3, 1, 4, ACTIVATION_TANH, 0, 0);
    testing::internal::CaptureStdout();
    std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false));
    arch->statisticsSymmFuncs(fx.set.get());
    testing::internal::GetCapturedStdout();
    std::vector<const Geometry*> geoms = geometriesOf(fx.set.get());
    arch->setGeometries((int) geoms.size(), geoms.data());
    arch->calculateSymmFuncs(true);
    arch->renormalizeSymmFuncs();
    arch->goForwardOnEnergy();
    arch->goBackwardOnForce();

    // The expected sums are rebuilt from the raw outputs of the single members, without using
    // squareErrorsOfEnergy. dE collects the squared error per atom of each total energy, dA the
    // squared error of each atomic energy.
    double dE = 0, dA = 0;
    for (size_t ig = 0; ig < geoms.size(); ++ig)
    {
        const Geometry* g = geoms[ig];
        double s = 0;
        for (int a = 0; a < g->getNumAtoms(); ++a)
        {
            const int e = g->getElement(a);
            double mean = 0;
            // The bound 3 and the division below must match the number of models given to the
            // Fixture. The outputs are stored per element and member, and ibatch gives the row of
            // the atom.
            for (int m = 0; m < 3; ++m)
            {
                mean += NNArchTestAccess::energyData(arch.get(), e, m)[NNArchTestAccess::ibatch(arch.get(), (int) ig, a)];
            }
            mean /= 3;
            s += mean;
            dA += (mean - g->getEnergy(a)) * (mean - g->getEnergy(a));
        }
        // A geometry of 2 atoms whose summed energy is off by 0.2 contributes (0.2 / 2) squared,
        // that is 0.01. Dividing before squaring keeps large cells from dominating.
        dE += std::pow((s - g->getTotEnergy()) / g->getNumAtoms(), 2);
    }

    // The start values are not zero, so the checks can tell adding to the arguments from
    // overwriting them. After the second call etot must therefore hold 1 + 2 * dE.
    real etot = (real) 1, eatom = (real) 2, ferr = (real) 3;
    arch->squareErrorsOfEnergy(&etot, &eatom, nullptr);
    EXPECT_NEAR(etot - 1, dE, nntest::tol(1e-10, 1e-4) * (1 + dE));
    EXPECT_NEAR(eatom - 2, dA, nntest::tol(1e-10, 1e-4) * (1 + dA));
    // Passing ferr instead of null also asks for the force errors, which rely on the backward pass
    // done above.
    arch->squareErrorsOfEnergy(&etot, &eatom, &ferr);
    EXPECT_NEAR(etot - 1, 2 * dE, nntest::tol(1e-10, 1e-4) * (1 + dE));
    EXPECT_GT(ferr, (real) 3);
    arch->clearGeometries();
}

// ---- failure path ----------------------------------------------------

struct ArchStopCase
{
    // name selects the case through an environment variable, so it must be unique in the list.
    // message is the text expected after the [STOP] prefix, and run is expected never to return.
    const char* name;
    const char* message;
    std::function<void()> run;
};

// Building the list runs none of the cases, so the parent process can walk through it for names
// and messages only; the bodies execute in the child.
std::vector<ArchStopCase> archStopCases()
{
    // Reads arch.train from the current directory, so the parent test must have written it before
    // starting the child. The network and the set are not freed, because the process ends with the
    // case.
    auto fixtureArch = [](Property* property, int mode, bool learnable, bool adam) {
        setupProperty(property, 1, 1, 3, ACTIVATION_TANH, 0, 0);
        GeometrySet* set = readSet("arch.train", property);
        NNArch* arch = new NNArch(mode, set->getNumElements(), property, learnable, adam);
        NNArchTestAccess::setSymmFunc(arch, new TestSymmFunc(set->getNumElements(), NUM_RADIUS, NUM_ANGLE, RCUT));
        arch->initLayers(set);
        return std::make_pair(arch, set);
    };
    // Being static, it is not captured by the [=] lambdas but used directly, so its address stays
    // valid when a case runs after this function has returned.
    static Property property;
    return {
        {"elems", "#elements is not positive.", [] { NNArch a(1, 0, nullptr, false, false); }},
        {"property", "property is null.", [] { NNArch a(1, 1, nullptr, false, false); }},
        {"set-twice", "geometries have been set, already.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             const Geometry* g[1] = {p.second->getGeometry(0)};
             p.first->setGeometries(1, g);
             p.first->setGeometries(1, g);
         }},
        {"clear-none", "geometries have not been set.", [=] {
             fixtureArch(&property, 1, false, false).first->clearGeometries();
         }},
        {"pick-range", "idxGeoms is out of range.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             p.first->setAllGeometries(p.second);
             p.first->calculateSymmFuncs(false, true, true);
             p.first->statisticsSymmFuncs(p.second);
             p.first->renormalizeSymmFuncs(true);
             // The number of geometries is the first index past the end, so this tests the upper
             // limit of the range exactly.
             int idx[1] = {p.second->getNumGeometries()};
             p.first->setGeometries(1, idx);
         }},
        {"pick-raw", "symmDataAll have not been prepared.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             p.first->setAllGeometries(p.second);
             p.first->calculateSymmFuncs(false, true, true);
             int idx[1] = {0};
             p.first->setGeometries(1, idx);
         }},
        {"clear-all-picked", "geometries have been picked from geometriesAll.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             p.first->setAllGeometries(p.second);
             p.first->calculateSymmFuncs(false, true, true);
             p.first->statisticsSymmFuncs(p.second);
             p.first->renormalizeSymmFuncs(true);
             int idx[1] = {0};
             p.first->setGeometries(1, idx);
             p.first->clearAllGeometries();
         }},
        {"renorm-unknown", "symmDev have not been prepared.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             const Geometry* g[1] = {p.second->getGeometry(0)};
             p.first->setGeometries(1, g);
             p.first->calculateSymmFuncs(false);
             p.first->renormalizeSymmFuncs();
         }},
        {"renorm-twice", "symmData have been renormalized, already.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             p.first->statisticsSymmFuncs(p.second);
             const Geometry* g[1] = {p.second->getGeometry(0)};
             p.first->setGeometries(1, g);
             p.first->calculateSymmFuncs(false);
             p.first->renormalizeSymmFuncs();
             p.first->renormalizeSymmFuncs();
         }},
        {"renorm-picked", "symmData have been renormalized, already.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             p.first->setAllGeometries(p.second);
             p.first->calculateSymmFuncs(false, true, true);
             p.first->statisticsSymmFuncs(p.second);
             p.first->renormalizeSymmFuncs(true);
             int idx[1] = {0};
             p.first->setGeometries(1, idx);
             p.first->renormalizeSymmFuncs();
         }},
        {"dist-normalised", "symmDataAll have been renormalized, already.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             p.first->setAllGeometries(p.second);
             p.first->calculateSymmFuncs(false, true, true);
             p.first->statisticsSymmFuncs(p.second);
             p.first->renormalizeSymmFuncs(true);
             p.first->writeSymmFuncsDist("kirun.gdist", p.second);
         }},
        {"adam", "cannot use Adam, to update layers.", [=] {
             fixtureArch(&property, 1, true, false).first->updateLayersByAdam(ZERO);
         }},
        {"adam-scale", "learning scale is not positive.", [=] {
             // The scale is zero here as in the adam case above; only the last argument of
             // fixtureArch differs. This shows that the check for Adam comes before the check of
             // the scale.
             fixtureArch(&property, 1, true, true).first->updateLayersByAdam(ZERO);
         }},
        {"total-both", "total-data does not support energy-mode and charge-mode, simultaneously.", [=] {
             fixtureArch(&property, 0, false, false).first->sizeOfTotalData();
         }},
        {"total-mode", "incorrect mode for total-data.", [=] {
             // Mode 5 passes construction and initLayers and is rejected only when the packed size
             // is asked for, which is why the case goes that far.
             fixtureArch(&property, 5, false, false).first->sizeOfTotalData();
         }},
        {"copy-both", "total-data does not support energy-mode and charge-mode, simultaneously.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             auto q = fixtureArch(&property, 0, false, false);
             p.first->copyLayers(q.first);
         }},
        {"scheme-unset", "energyModeScheme is not set.", [=] {
             // Everything up to the double backward pass is done properly, and only the call that
             // sets the scheme is left out, so that this is the check that fires.
             auto p = fixtureArch(&property, 1, true, false);
             p.first->statisticsSymmFuncs(p.second);
             const Geometry* g[1] = {p.second->getGeometry(0)};
             p.first->setGeometries(1, g);
             p.first->calculateSymmFuncs(true);
             p.first->renormalizeSymmFuncs();
             p.first->goForwardOnEnergy();
             p.first->goBackwardOnForce();
             static real scale[2] = {ONE, ONE};
             p.first->goDoubleBackwardOnForce(scale);
         }},
        {"scheme-bad", "incorrect energyModeScheme.", [=] {
             fixtureArch(&property, 1, false, false).first->setEnergyModeScheme(4);
         }},
        {"charge-on-energy", "this is not charge-mode.", [=] {
             fixtureArch(&property, 1, false, false).first->goForwardOnCharge();
         }},
        {"energy-on-charge", "this is not energy-mode.", [=] {
             static real scale[2] = {ONE, ONE};
             fixtureArch(&property, 2, false, false).first->goBackwardOnEnergy(scale);
         }},
        {"scale-null", "energyScale is null.", [=] {
             fixtureArch(&property, 1, false, false).first->goBackwardOnEnergy(nullptr);
         }},
        {"empty-batch-on-one-rank", "#geometries is not positive.", [=] {
             auto p = fixtureArch(&property, 1, false, false);
             const Geometry* g[1] = {p.second->getGeometry(0)};
             // Rank 1 passes an empty batch while the other ranks pass one geometry. The case
             // needs at least two processes; with one process it would set a valid batch and
             // return.
             p.first->setGeometries(mympi_get_this_rank() == 1 ? 0 : 1, g);
         }},
        {"stats-small", "deviation of symmetry functions is too small.", [=] {
             // a single isolated atom per element gives all-zero descriptors
             setupProperty(&property, 1, 1, 3, ACTIVATION_TANH, 0, 0);
             testutil::writeFile("lone.train",
                 "1 1 -7.9\n30 0 0\n0 30 0\n0 0 30\nSi 1 1 1 -7.9 0 0 0 0 0 0 0 0\n");
             GeometrySet* set = readSet("lone.train", &property);
             NNArch* arch = new NNArch(1, 1, &property, false, false);
             NNArchTestAccess::setSymmFunc(arch, new TestSymmFunc(1, NUM_RADIUS, NUM_ANGLE, RCUT));
             arch->initLayers(set);
             // Descriptors that are all zero have no spread, and normalising would divide by that
             // spread, so the statistics must stop here.
             arch->statisticsSymmFuncs(set);
         }},
    };
}

int runArchStopCaseIfAsked()
{
    // Reports whether this process has the case variable set. The parent test requires that it is
    // not, so it does not start children from an environment that already selects a case.
    const char* name = getenv("KIRUN_ARCH_STOP_CASE");
    if (name == nullptr)
    {
        return 0;
    }
    return 1;
}

}  // namespace

// Not a test of its own: the failure-path test runs it in a child process.
TEST(NNArchChild, DISABLED_Run)
{
    // The DISABLED_ prefix keeps googletest from running this in a normal pass. If it is requested
    // without the variable, it fails here instead of running a case.
    const char* name = getenv("KIRUN_ARCH_STOP_CASE");
    ASSERT_NE(name, nullptr);
    for (const ArchStopCase& c : archStopCases())
    {
        // Converting one side to std::string compares the characters; comparing the two pointers
        // would never match, as one of them points into the environment.
        if (c.name == std::string(name))
        {
            // Text still in the stdio buffer could be lost or mixed with the stop message if the
            // case ends the process abruptly, so it is written out first.
            fflush(stdout);
            c.run();
            printf("returned without a stop\n");
            fflush(stdout);
            // _exit skips destructors and exit handlers, so nothing can change the code. The
            // parent expects 1 from a stop, so both 99 for a case that returned and 98 for an
            // unknown name are seen as failures.
            _exit(99);
        }
    }
    printf("unknown case %s\n", name);
    fflush(stdout);
    _exit(98);
}

TEST(NNArchStops, EveryCheckStopsWithItsMessage)
{
    ASSERT_EQ(runArchStopCaseIfAsked(), 0);
    testutil::ScopedTempDir dir;
    testutil::writeFile("arch.train", dataText(fixtureGeometries(2)));
    for (const ArchStopCase& c : archStopCases())
    {
        const bool collective = std::string(c.name) == "empty-batch-on-one-rank";
        // The last argument is 2 for the case that needs ranks with different input and 0 for the
        // rest, which run as an ordinary child process.
        auto r = runSelf("NNArchChild.DISABLED_Run", "KIRUN_ARCH_STOP_CASE", c.name, collective ? 2 : 0);
        EXPECT_EQ(r.first, 1) << c.name;
        EXPECT_EQ(r.second, "[STOP] " + std::string(c.message)) << c.name;
    }
}

TEST(NNArchHistograms, WrittenReadAndAskedForUnknownEnvironments)
{
    Fixture fx(1, 1, 3, ACTIVATION_TANH, 0, 0, 4);
    testing::internal::CaptureStdout();
    std::unique_ptr<NNArch> train(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false));
    train->setAllGeometries(fx.set.get());
    train->calculateSymmFuncs(false, true, true);
    train->statisticsSymmFuncs(fx.set.get());
    // The distributions have to be written before the stored descriptors are normalised; in the
    // opposite order writeSymmFuncsDist stops, as the dist-normalised case shows.
    train->writeSymmFuncsDist("kirun.gdist", fx.set.get());
    train->renormalizeSymmFuncs(true);

    std::unique_ptr<NNArch> sampler(makeArch(NNARCH_MODE_ENERGY, fx.set.get(), &fx.property, false));
    // The sampler takes its statistics from the training network rather than from data, so both
    // normalise alike and the bins read next fit the sampler's descriptors.
    sampler->statisticsSymmFuncs(train.get());
    sampler->readSymmFuncsDist("kirun.gdist", fx.set.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("  * Write distributions of symmetry functions.\n\n"), std::string::npos);
    EXPECT_NE(out.find("  * Read distributions of symmetry functions.\n\n"), std::string::npos);
    EXPECT_TRUE(testutil::fileExists("kirun.gdist"));

    EXPECT_FALSE(sampler->hasUnknownSymmFuncs(1)) << "no batch";

    // every training geometry lies in counted bins
    for (int ig = 0; ig < fx.set->getNumGeometries(); ++ig)
    {
        const Geometry* g[1] = {fx.set->getGeometry(ig)};
        sampler->setGeometries(1, g);
        sampler->calculateSymmFuncs(false);
        sampler->renormalizeSymmFuncs();
        // The argument 1 is the same in all calls of this test, so the different answers come from
        // the geometry alone.
        EXPECT_FALSE(sampler->hasUnknownSymmFuncs(1)) << "geometry " << ig;
        sampler->clearGeometries();
    }

    // the Si-C pair of the geometry with a lone atom, pushed much closer together, is new
    const Geometry* lone = nullptr;
    for (int ig = 0; ig < fx.set->getNumGeometries(); ++ig)
    {
        const Geometry* geometry = fx.set->getGeometry(ig);
        // The geometry is found by its shape, three atoms with the last one isolated, and not by a
        // fixed index, so the order of the fixture may change. The assertion after the loop
        // catches the case that none matches.
        if (geometry->getNumAtoms() == 3 && geometry->getNumNeighbors(2) == 0)
        {
            lone = geometry;
        }
    }
    ASSERT_NE(lone, nullptr);
    // Atom 1 moves by -1.0 along x, which brings it closer to its partner than in the training
    // data. Its descriptors then fall outside the counted bins, so the sampler must report an
    // unknown environment.
    std::unique_ptr<Geometry> moved(displaced(lone, 1, 0, (real) -1.0));
    const Geometry* g[1] = {moved.get()};
    sampler->setGeometries(1, g);
    sampler->calculateSymmFuncs(false);
    sampler->renormalizeSymmFuncs();
    EXPECT_TRUE(sampler->hasUnknownSymmFuncs(1));
    sampler->clearGeometries();
}
