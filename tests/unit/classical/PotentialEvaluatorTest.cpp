// Tests of the potential evaluator on three small trained potentials, one
// without a reference potential (SiC), one trained with the pair potential
// removed (GaN) and one with ReaxFF removed (SiC): forces and virial against
// finite differences of the energy, the atoms' shares of energy and virial
// against finite differences of the atom energies, the same numbers at any
// thread count, atom order and periodic images, calls that allocate
// nothing, and the refusals.

#include <gtest/gtest.h>

#include "ArchTestUtil.h"
#include "NNTestUtil.h"
#include "PotentialEvaluator.h"
#include "PotentialTestUtil.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "CountedNew.h"

namespace
{

const std::string POTENTIAL_DIR = std::string(TEST_DATA_DIR) + "/potential/sic";

using namespace potentialtest;

// The exported potential of the stored files: header and energy networks.
std::string potentialText()
{
    return SIC.text();
}

struct Result
{
    double energy = 0.0;
    std::vector<double> forces;
    std::vector<double> virial = std::vector<double>(6, 0.0);

    bool operator==(const Result& o) const
    {
        return energy == o.energy && forces == o.forces && virial == o.virial;
    }
};

Result evaluate(PotentialEvaluator& evaluator, const Config& c)
{
    Result r;
    r.forces.resize(3 * (size_t) c.size());
    evaluator.evaluate(c.lattice, c.size(), c.elements.data(), c.pos.data(), &r.energy, r.forces.data(),
                       r.virial.data());
    return r;
}

double energyOf(PotentialEvaluator& evaluator, const Config& c)
{
    double energy = 0.0;
    evaluator.evaluate(c.lattice, c.size(), c.elements.data(), c.pos.data(), &energy, nullptr, nullptr);
    return energy;
}

// The evaluator of a test potential in a temporary directory.
struct Fixture
{
    testutil::ScopedTempDir dir;
    const Potential& potential;
    std::unique_ptr<PotentialEvaluator> evaluator;

    explicit Fixture(const Potential& p = SIC) : potential(p)
    {
        testutil::writeFile("ffield.kirun", p.text());
        testing::internal::CaptureStdout();
        evaluator.reset(new PotentialEvaluator("ffield.kirun"));
        testing::internal::GetCapturedStdout();
    }

    // zinc-blende of the potential's two elements
    Config crystal(int nx, int ny, int nz, double amp, unsigned seed, bool tilted = true) const
    {
        return zincBlende(nx, ny, nz, amp, seed, tilted, potential.a);
    }

    PotentialEvaluator* fresh() const
    {
        testing::internal::CaptureStdout();
        PotentialEvaluator* e = new PotentialEvaluator("ffield.kirun");
        testing::internal::GetCapturedStdout();
        return e;
    }
};

}  // namespace

TEST(PotentialEvaluator, ForcesAndVirialAreMinusDerivativesOfTheEnergy)
{
    for (const Potential& potential : POTENTIALS)
    {
        SCOPED_TRACE(potential.name);
        Fixture fx(potential);
        PotentialEvaluator& ev = *fx.evaluator;
        ASSERT_EQ(ev.getNumElements(), 2);
        ASSERT_EQ(ev.elementIndex(potential.labels[0]), 0);
        ASSERT_EQ(ev.elementIndex(potential.labels[1]), 1);

        // eight atoms in a tilted cell smaller than the cut-off: every atom sees
        // images of itself and of the others
        const Config c = fx.crystal(1, 1, 1, 0.15, 11);
        const Result r = evaluate(ev, c);

        // ReaxFF curves more under strain: its single-precision differences
        // take a smaller step (its internals are double)
        const double h = nntest::tol(1.0e-5, potential.reference == 2 ? 1.0e-3 : 1.0e-2);
        const double rel = nntest::tol(1.0e-7, 2.0e-2);

        const double fmax = maxAbs(r.forces);
        ASSERT_GT(fmax, 0.1);
        for (int i = 0; i < 3 * c.size(); ++i)
        {
            Config p = c, m = c;
            p.pos[i] += h;
            m.pos[i] -= h;
            const double fd = -(energyOf(ev, p) - energyOf(ev, m)) / (2.0 * h);
            EXPECT_NEAR(r.forces[i], fd, rel * fmax) << "coordinate " << i;
        }

        static const int COMPONENTS[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
        const double wmax = maxAbs(r.virial);
        ASSERT_GT(wmax, 0.1);
        for (int k = 0; k < 6; ++k)
        {
            const int a = COMPONENTS[k][0], b = COMPONENTS[k][1];
            const double fd = -(energyOf(ev, strained(c, a, b, h)) - energyOf(ev, strained(c, a, b, -h))) / (2.0 * h);
            EXPECT_NEAR(r.virial[k], fd, rel * wmax) << "component " << k;
        }

        // energy alone, or with forces only, gives the same energy
        Result forcesOnly;
        forcesOnly.forces.resize(3 * (size_t) c.size());
        ev.evaluate(c.lattice, c.size(), c.elements.data(), c.pos.data(), &forcesOnly.energy, forcesOnly.forces.data(),
                    nullptr);
        EXPECT_EQ(forcesOnly.energy, r.energy);
        EXPECT_EQ(forcesOnly.forces, r.forces);
        // (the pair potential's total alone is summed in another order)
        EXPECT_NEAR(energyOf(ev, c), r.energy, nntest::tol(1e-14, 1e-6) * std::fabs(r.energy));
    }
}

// One atom of a perfect crystal of 64 atoms moved by eps = 1e-7 ... 1e-2
// Angstrom from its site, where collinear triplets of the angular functions
// give the energy a cusp: along the move the energy is smooth from the site
// on, and the force along it is minus its slope, to 1e-6 of the force plus
// the rounding of the energy (a few units of 1e-12 eV here) over the step.
TEST(PotentialEvaluator, ForceNextToAPerfectCrystalSiteIsMinusTheEnergySlope)
{
    if (!nntest::IS_DOUBLE)
    {
        GTEST_SKIP() << "the single-precision energy of this cell rounds at 1e-3 eV, more than it changes over these "
                        "moves; the descriptor tests check that build next to collinear triplets";
    }
    Fixture fx;
    PotentialEvaluator& ev = *fx.evaluator;
    const Config perfect = zincBlende(2, 2, 2, 0.0, 1, false);
    const double dirs[2][3] = {{0.6, 0.48, 0.64}, {-0.36, 0.8, 0.48}};
    const int moved[2] = {9, 60};  // a Si atom and a C atom

    int checked = 0;
    for (int atom : moved)
    {
        for (const double* dir : dirs)
        {
            for (double eps = 1e-7; eps < 2e-2; eps *= 10)
            {
                Config c = perfect;
                for (int k = 0; k < 3; ++k)
                {
                    c.pos[3 * atom + k] += eps * dir[k];
                }
                const Result r = evaluate(ev, c);
                double along = 0.0;
                for (int k = 0; k < 3; ++k)
                {
                    along += r.forces[3 * atom + k] * dir[k];
                }

                const double h = std::min(0.5 * eps, 1e-4);
                Config p = c, m = c;
                for (int k = 0; k < 3; ++k)
                {
                    p.pos[3 * atom + k] += h * dir[k];
                    m.pos[3 * atom + k] -= h * dir[k];
                }
                const double fd = -(energyOf(ev, p) - energyOf(ev, m)) / (2.0 * h);
                const double rounding = 8.0 * 2.2e-16 * std::fabs(r.energy) / (2.0 * h);
                EXPECT_NEAR(along, fd, 1e-6 * std::fabs(fd) + rounding)
                    << "atom " << atom << " moved by " << eps << " along (" << dir[0] << ", " << dir[1] << ", "
                    << dir[2] << ")";
                EXPECT_GT(std::fabs(fd), 100.0 * rounding) << eps;
                checked++;
            }
        }
    }
    EXPECT_EQ(checked, 24);
}

// Atom i's share of the virial is half the strain derivative of its own
// energy, -dE_i/de = -sum_j d_ij (x) dE_i/dr_j, plus half the terms by which
// the other atoms' energies depend on it, -sum_k d_ki (x) dE_k/dr_i, made
// symmetric. In a cell more than twice the cut-off across, every pair within
// the cut-off has one image, so the second half follows from displacing
// atom i alone.
TEST(PotentialEvaluator, AtomSharesAreHalvesOfTheAtomEnergiesDerivatives)
{
    for (const Potential& potential : POTENTIALS)
    {
        SCOPED_TRACE(potential.name);
        Fixture fx(potential);
        PotentialEvaluator& ev = *fx.evaluator;
        const Config c = fx.crystal(3, 3, 3, 0.1, 29);
        const int n = c.size();
        const double rc = ev.getCutoff();

        Result total = evaluate(ev, c);
        Result shared;
        shared.forces.resize(3 * (size_t) n);
        std::vector<double> atomEnergies(n), atomVirials(6 * (size_t) n);
        ev.evaluate(c.lattice, n, c.elements.data(), c.pos.data(), &shared.energy, shared.forces.data(),
                    shared.virial.data(), atomEnergies.data(), atomVirials.data());

        // the totals are the same with the shares, and the shares sum to them
        EXPECT_TRUE(shared == total);
        double energySum = 0.0;
        std::vector<double> virialSum(6, 0.0);
        for (int i = 0; i < n; ++i)
        {
            energySum += atomEnergies[i];
            for (int k = 0; k < 6; ++k)
            {
                virialSum[k] += atomVirials[6 * i + k];
            }
        }
        EXPECT_NEAR(energySum, total.energy, nntest::tol(1e-12, 1e-6) * std::fabs(total.energy));
        const double wmax = maxAbs(total.virial);
        for (int k = 0; k < 6; ++k)
        {
            EXPECT_NEAR(virialSum[k], total.virial[k], nntest::tol(1e-11, 1e-4) * wmax) << "component " << k;
        }

        // ReaxFF shares its pair terms, not its atoms' energies: the reference
        // tests check its shares
        if (potential.reference == 2)
        {
            continue;
        }

        auto energiesOf = [&ev, n](const Config& x) {
            double e = 0.0;
            std::vector<double> atoms(n);
            ev.evaluate(x.lattice, n, x.elements.data(), x.pos.data(), &e, nullptr, nullptr, atoms.data(), nullptr);
            return atoms;
        };
        const double h = nntest::tol(1.0e-5, 1.0e-2);

        // own[i][a][b] = -dE_i/de_ab
        std::vector<double> own(9 * (size_t) n);
        for (int a = 0; a < 3; ++a)
        {
            for (int b = 0; b < 3; ++b)
            {
                const std::vector<double> p = energiesOf(strained(c, a, b, h));
                const std::vector<double> m = energiesOf(strained(c, a, b, -h));
                for (int i = 0; i < n; ++i)
                {
                    own[9 * i + 3 * a + b] = -(p[i] - m[i]) / (2.0 * h);
                }
            }
        }

        static const int COMPONENTS[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
        const double vmax = maxAbs(atomVirials);
        ASSERT_GT(vmax, 0.01);
        for (int i : {0, 5, 77, 150})
        {
            // others[a][b] = -sum_k d_ki,a dE_k/dr_i,b
            double others[9] = {0.0};
            for (int b = 0; b < 3; ++b)
            {
                Config p = c, m = c;
                p.pos[3 * i + b] += h;
                m.pos[3 * i + b] -= h;
                const std::vector<double> ep = energiesOf(p), em = energiesOf(m);
                for (int k = 0; k < n; ++k)
                {
                    // the one image of atom i within the cut-off of atom k
                    for (int n0 = -1; n0 <= 1 && k != i; ++n0)
                        for (int n1 = -1; n1 <= 1; ++n1)
                            for (int n2 = -1; n2 <= 1; ++n2)
                            {
                                double d[3];
                                for (int x = 0; x < 3; ++x)
                                {
                                    d[x] = c.pos[3 * i + x] + n0 * c.lattice[x] + n1 * c.lattice[3 + x] +
                                           n2 * c.lattice[6 + x] - c.pos[3 * k + x];
                                }
                                if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < rc * rc)
                                {
                                    const double g = (ep[k] - em[k]) / (2.0 * h);
                                    for (int a = 0; a < 3; ++a)
                                    {
                                        others[3 * a + b] -= d[a] * g;
                                    }
                                }
                            }
                }
            }

            for (int k = 0; k < 6; ++k)
            {
                const int a = COMPONENTS[k][0], b = COMPONENTS[k][1];
                const double expected = 0.25 * (own[9 * i + 3 * a + b] + own[9 * i + 3 * b + a] + others[3 * a + b] +
                                                 others[3 * b + a]);
                EXPECT_NEAR(atomVirials[6 * i + k], expected, nntest::tol(1e-7, 3e-2) * vmax)
                    << "atom " << i << ", component " << k;
            }
        }
    }
}

TEST(PotentialEvaluator, SameAtOneAndFourteenThreads)
{
    for (const Potential& potential : POTENTIALS)
    {
        SCOPED_TRACE(potential.name);
        Fixture fx(potential);
        const Config c = fx.crystal(2, 2, 2, 0.1, 5);
        ASSERT_EQ(c.size(), 64);

        auto shares = [&c](PotentialEvaluator& ev) {
            double energy = 0.0;
            std::vector<double> values(7 * (size_t) c.size());
            ev.evaluate(c.lattice, c.size(), c.elements.data(), c.pos.data(), &energy, nullptr, nullptr, values.data(),
                        values.data() + c.size());
            return values;
        };

        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        const Result one = evaluate(*fx.evaluator, c);
        const std::vector<double> sharesOne = shares(*fx.evaluator);
        omp_set_num_threads(14);
        const Result many = evaluate(*fx.evaluator, c);
        std::unique_ptr<PotentialEvaluator> other(fx.fresh());
        const Result manyFresh = evaluate(*other, c);
        const std::vector<double> sharesMany = shares(*other);
        // the caller's own loops keep their threads
        EXPECT_EQ(omp_get_max_threads(), 14);
        omp_set_num_threads(saved);

        EXPECT_TRUE(one == many);
        EXPECT_TRUE(one == manyFresh);
        EXPECT_TRUE(sharesOne == sharesMany);
        EXPECT_GT(maxAbs(one.virial), 0.0);
    }
}

TEST(PotentialEvaluator, AtomOrderAndLatticeImagesChangeNothing)
{
    for (const Potential& potential : POTENTIALS)
    {
        SCOPED_TRACE(potential.name);
        Fixture fx(potential);
        const Config c = fx.crystal(2, 1, 1, 0.1, 3);
        const Result r = evaluate(*fx.evaluator, c);

        // the atoms in another order, each moved by a few cell vectors
        std::vector<int> order(c.size());
        for (int i = 0; i < c.size(); ++i)
        {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(17));

        Config moved = c;
        for (int i = 0; i < c.size(); ++i)
        {
            const int j = order[i];
            const int n[3] = {j % 3 - 1, (j / 3) % 5 - 2, 2 - j % 4};
            moved.elements[i] = c.elements[j];
            for (int k = 0; k < 3; ++k)
            {
                moved.pos[3 * i + k] = c.pos[3 * j + k] + n[0] * c.lattice[k] + n[1] * c.lattice[3 + k] +
                                       n[2] * c.lattice[6 + k];
            }
        }
        const Result m = evaluate(*fx.evaluator, moved);

        EXPECT_NEAR(m.energy, r.energy, nntest::tol(1.0e-12, 1.0e-6) * std::fabs(r.energy));
        const double fmax = maxAbs(r.forces);
        for (int i = 0; i < c.size(); ++i)
        {
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_NEAR(m.forces[3 * i + k], r.forces[3 * order[i] + k], nntest::tol(1.0e-10, 1.0e-4) * fmax)
                    << "atom " << i;
            }
        }
        const double wmax = maxAbs(r.virial);
        for (int k = 0; k < 6; ++k)
        {
            EXPECT_NEAR(m.virial[k], r.virial[k], nntest::tol(1.0e-10, 1.0e-4) * wmax) << "component " << k;
        }
    }
}

TEST(PotentialEvaluator, RepeatedCallsAllocateNothingAndChangesStartAfresh)
{
    for (const Potential& potential : POTENTIALS)
    {
        SCOPED_TRACE(potential.name);
        Fixture fx(potential);
        PotentialEvaluator& ev = *fx.evaluator;

        // steps of a trajectory: the atoms and the cell move a little each time
        std::vector<Config> steps;
        std::mt19937 gen(23);
        std::uniform_real_distribution<double> uni(-0.03, 0.03);
        Config c = fx.crystal(2, 1, 1, 0.1, 7);
        for (int step = 0; step < 8; ++step)
        {
            for (double& x : c.pos)
            {
                x += uni(gen);
            }
            for (int k = 0; k < 9; k += 4)
            {
                c.lattice[k] *= 1.0 + 0.3 * uni(gen);
            }
            steps.push_back(c);
        }
        std::vector<const char*> labels;
        for (int e : c.elements)
        {
            labels.push_back(potential.labels[e]);
        }

        std::vector<Result> first;
        for (const Config& s : steps)
        {
            first.push_back(evaluate(ev, s));
        }
        Result byLabel = first[0];
        ev.evaluate(c.lattice, c.size(), labels.data(), c.pos.data(), &byLabel.energy, byLabel.forces.data(),
                    byLabel.virial.data());

        // with the atoms' shares, as the lammps layer asks for them
        Result withAtoms = first[0];
        std::vector<double> atomEnergies((size_t) c.size());
        std::vector<double> atomVirials(6 * (size_t) c.size());
        ev.evaluate(c.lattice, c.size(), c.elements.data(), c.pos.data(), &withAtoms.energy, withAtoms.forces.data(),
                    withAtoms.virial.data(), atomEnergies.data(), atomVirials.data());

        // the same steps again, by indices, by labels and with the atoms'
        // shares: nothing is allocated
        std::vector<Result> again(steps.size());
        for (Result& r : again)
        {
            r.forces.resize(3 * (size_t) c.size());
        }
        const long before = counted_allocations();
        for (size_t k = 0; k < steps.size(); ++k)
        {
            const Config& s = steps[k];
            ev.evaluate(s.lattice, s.size(), s.elements.data(), s.pos.data(), &again[k].energy, again[k].forces.data(),
                        again[k].virial.data());
            ev.evaluate(s.lattice, s.size(), labels.data(), s.pos.data(), &byLabel.energy, byLabel.forces.data(),
                        byLabel.virial.data());
            ev.evaluate(s.lattice, s.size(), s.elements.data(), s.pos.data(), &withAtoms.energy,
                        withAtoms.forces.data(), withAtoms.virial.data(), atomEnergies.data(), atomVirials.data());
        }
        EXPECT_EQ(counted_allocations() - before, 0);
        for (size_t k = 0; k < steps.size(); ++k)
        {
            EXPECT_TRUE(again[k] == first[k]) << "step " << k;
        }
        EXPECT_TRUE(byLabel == first.back());

        // another atom count, then two atoms that trade their elements, then the
        // first configuration: each as a new evaluator gives it
        Config swapped = steps[0];
        std::swap(swapped.elements[0], swapped.elements[5]);
        ASSERT_NE(swapped.elements[0], swapped.elements[5]);
        const Config others[3] = {fx.crystal(1, 1, 1, 0.1, 9), swapped, steps[0]};
        for (const Config& o : others)
        {
            std::unique_ptr<PotentialEvaluator> fresh(fx.fresh());
            EXPECT_TRUE(evaluate(ev, o) == evaluate(*fresh, o)) << o.size() << " atoms";
        }
    }
}

// ---- refusals (child processes) ----------------------------------------

namespace
{

struct Refusal
{
    const char* name;
    const char* message;
};

const Refusal REFUSALS[] = {
    {"missing file", "cannot open file: ffield.kirun"},
    {"charges", "atomic charges cannot be evaluated yet: ffield.kirun"},
    {"pair line", "cannot read a pair of elements: ffield.kirun"},
    {"reaxff", "cannot read #general parameters."},
    {"unknown label", "there is unknown element: Ga: ffield.kirun"},
    {"element index", "index of element is out of range."},
    {"position", "position of the 3 -th atom is not finite."},
    {"flat cell", "volume of lattice is zero."},
};

// The test potential with its header lines changed: line k replaced, lines
// inserted after line k, and text inserted before the energy networks.
std::string changedPotential(const std::vector<std::pair<int, std::string>>& replaced,
                             const std::vector<std::pair<int, std::string>>& inserted, const std::string& between)
{
    std::vector<std::string> header = testutil::splitLines(testutil::readFile(POTENTIAL_DIR + "/kirun.data"));
    for (const auto& r : replaced)
    {
        header[r.first] = r.second;
    }
    for (auto it = inserted.rbegin(); it != inserted.rend(); ++it)
    {
        header.insert(header.begin() + it->first + 1, it->second);
    }
    std::string text;
    for (const std::string& line : header)
    {
        text += line + "\n";
    }
    return text + between + testutil::readFile(POTENTIAL_DIR + "/kirun.data_e");
}

void runRefusal(const std::string& name)
{
    // header: 0 kinds, 1 descriptors, 2 charges, 3 energy networks, 4 elements
    if (name == "charges")
    {
        testutil::writeFile("ffield.kirun", changedPotential({{2, "1"}}, {{3, "1 4 3 1"}}, ""));
    }
    else if (name == "pair line")
    {
        testutil::writeFile("ffield.kirun",
                            changedPotential({{0, "3 1 1 1"}}, {}, "3\nSi Si 1 2 3 4\nSi C 1 2 x 4\nC C 1 2 3 4\n"));
    }
    else if (name == "reaxff")
    {
        testutil::writeFile("ffield.kirun", changedPotential({{0, "3 1 1 2"}}, {{0, "5.0 1.0"}},
                                                             ">>> ReaxFF\nReactive MD-force field\n<<< ReaxFF\n"));
    }
    else if (name != "missing file")
    {
        testutil::writeFile("ffield.kirun", potentialText());
    }

    PotentialEvaluator evaluator("ffield.kirun");
    Config c = zincBlende(1, 1, 1, 0.1, 1);
    double energy = 0.0;
    if (name == "unknown label")
    {
        evaluator.elementIndex("Ga");
    }
    else if (name == "element index")
    {
        c.elements[4] = 2;
    }
    else if (name == "position")
    {
        c.pos[7] = std::nan("");
    }
    else if (name == "flat cell")
    {
        std::fill(c.lattice + 6, c.lattice + 9, 0.0);
    }
    evaluator.evaluate(c.lattice, c.size(), c.elements.data(), c.pos.data(), &energy, nullptr, nullptr);
}

}  // namespace

// Not a test of its own: the refusal test runs it in a child process.
TEST(PotentialEvaluatorChild, DISABLED_Run)
{
    const char* name = getenv("KIRUN_POTENTIAL_CASE");
    ASSERT_NE(name, nullptr);
    runRefusal(name);
    printf("returned without a stop\n");
    fflush(stdout);
    _exit(0);
}

TEST(PotentialEvaluator, RefusalsStopWithTheirMessages)
{
    for (const Refusal& r : REFUSALS)
    {
        testutil::ScopedTempDir dir;
        const auto result = archtest::runSelf("PotentialEvaluatorChild.DISABLED_Run", "KIRUN_POTENTIAL_CASE", r.name);
        EXPECT_EQ(result.first, 1) << r.name;
        EXPECT_EQ(result.second, std::string("[STOP] ") + r.message) << r.name;
    }

    // the intact potential evaluates without a stop
    testutil::ScopedTempDir dir;
    const auto result = archtest::runSelf("PotentialEvaluatorChild.DISABLED_Run", "KIRUN_POTENTIAL_CASE", "intact");
    EXPECT_EQ(result.first, 0);
    EXPECT_EQ(result.second, "returned without a stop");
}
