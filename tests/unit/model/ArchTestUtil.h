// Helpers of the network-model tests: access to the model's state, a small
// smooth descriptor calculator with exact derivatives, and a data-set
// fixture of two elements written as a data file.
#ifndef ARCHTESTUTIL_H_
#define ARCHTESTUTIL_H_

#include "DataTestUtil.h"
#include "NNArch.h"
#include "SymmFunc.h"
#include "TestUtil.h"

#include <unistd.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

// The accessors hand out the model's own pointers and not copies, so a write through a returned
// array changes the model under test. Indices go straight to the arrays unchecked; e, m and l must
// be valid for the model.
struct NNArchTestAccess
{
    // Hands the model a calculator (owned by the model from then on).
    static void setSymmFunc(NNArch* arch, SymmFunc* func) { arch->symmFunc = func; }
    static real* symmAve(NNArch* arch) { return arch->symmAve; }
    static real* symmDev(NNArch* arch) { return arch->symmDev; }
    static real*** symmData(NNArch* arch) { return arch->symmData; }
    static real*** symmDiff(NNArch* arch) { return arch->symmDiff; }
    static real*** symmDataAll(NNArch* arch) { return arch->symmDataAll; }
    static int nbatch(NNArch* arch, int ielem) { return arch->nbatch[ielem]; }
    static int ibatch(NNArch* arch, int igeom, int iatom) { return arch->ibatch[igeom][iatom]; }
    static NNLayer* interEnergy(NNArch* arch, int e, int m, int l) { return arch->interLayersEnergy[e][m][l]; }
    static NNLayer* lastEnergy(NNArch* arch, int e, int m) { return arch->lastLayersEnergy[e][m]; }
    static NNLayer* interCharge(NNArch* arch, int e, int m, int l) { return arch->interLayersCharge[e][m][l]; }
    static NNLayer* lastCharge(NNArch* arch, int e, int m) { return arch->lastLayersCharge[e][m]; }
    static NNLayer**** interEnergyTable(NNArch* arch) { return arch->interLayersEnergy; }
    static NNLayer*** lastEnergyTable(NNArch* arch) { return arch->lastLayersEnergy; }
    static NNLayer**** interChargeTable(NNArch* arch) { return arch->interLayersCharge; }
    static NNLayer*** lastChargeTable(NNArch* arch) { return arch->lastLayersCharge; }
    static NNSecondDeriver* deriver(NNArch* arch, int e, int m)
    {
        // The outer table may be absent, so null is returned here before anything is indexed.
        return arch->secondDerivers == nullptr ? nullptr : arch->secondDerivers[e][m];
    }
    static real* energyData(NNArch* arch, int e, int m) { return arch->energyData[e][m]; }
};

namespace archtest
{

// Descriptors in the element-resolved layout of the radial/angular kinds:
// per element R radial values sum_j g_k(r_ij), then per unordered element
// pair {a, b} (a >= b, index a(a+1)/2 + b) A values sum_{j<l} h_k(r_ij) h_k(r_il),
// with Gaussians damped by the cosine cut-off.
class TestSymmFunc : public SymmFunc
{
public:
    TestSymmFunc(int numElems, int sizeRad, int sizeAng, real rcut)
        : SymmFunc(numElems, false, false), R(sizeRad), A(sizeAng), rc(rcut)
    {
        // With 2 elements, 3 radial and 2 angular functions this gives 3*2 + 2*2*3/2 = 12
        // descriptors: 0 to 5 radial, 6 to 11 for the pairs.
        this->numBasis = R * numElems + A * numElems * (numElems + 1) / 2;
    }

    // Fills data with numBasis values and, unless diff is null, diff with their derivatives. diff
    // is stored as rows of numBasis values, one row per coordinate: rows 0 to 2 belong to the atom
    // itself, rows 3(1+s) to 3(1+s)+2 to neighbour slot s. The caller must provide room for
    // 3*nneigh+3 rows.
    void calculate(const Geometry* geometry, int iatom, real* data, real* diff) override
    {
        const int nb = this->numBasis;
        const int nneigh = geometry->getNumNeighbors(iatom);
        const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

        // Both outputs are built up by addition below, so old contents must be cleared first. An
        // atom without neighbours keeps all zeros.
        for (int b = 0; b < nb; ++b)
        {
            data[b] = ZERO;
        }
        if (diff != nullptr)
        {
            for (long k = 0; k < (long) nb * (3 * nneigh + 3); ++k)
            {
                diff[k] = ZERO;
            }
        }

        const real* lattice = geometry->getLattice();
        const real* pos0 = geometry->getCoord(iatom);

        // Geometry is worked out once per slot: the distance, the unit vector from the atom to the
        // neighbour, and the neighbour's element. Both sums below reuse these values.
        std::vector<real> r(nneigh), u(3 * nneigh);
        std::vector<int> el(nneigh);
        for (int s = 0; s < nneigh; ++s)
        {
            const NeighborEntry& e = neighbors[s];
            const real* p = geometry->getCoord(e[0]);
            real d[3];
            for (int c = 0; c < 3; ++c)
            {
                // e[0] is the neighbour's atom index and e[1] to e[3] count whole lattice vectors,
                // so images of one atom in different cells are separate slots with their own
                // distances.
                d[c] = p[c] + e[1] * lattice[c] + e[2] * lattice[3 + c] + e[3] * lattice[6 + c] - pos0[c];
            }
            r[s] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (int c = 0; c < 3; ++c)
            {
                u[3 * s + c] = d[c] / r[s];
            }
            el[s] = geometry->getElement(e[0]);
        }

        for (int s = 0; s < nneigh; ++s)
        {
            for (int k = 0; k < R; ++k)
            {
                real g, dg;
                radial(k, r[s], &g, &dg);
                // The neighbour's element selects the block: element 1 with k = 2 and R = 3 lands
                // on descriptor 5.
                const int b = el[s] * R + k;
                data[b] += g;
                addDiff(diff, nb, b, s, u, dg);
            }
        }

        const int n = this->numElems;
        for (int s = 0; s < nneigh; ++s)
        {
            // Starting at s + 1 takes each pair of slots once and never pairs a slot with itself.
            for (int t = s + 1; t < nneigh; ++t)
            {
                // Ordering the two elements makes Si-C and C-Si share a block. With R = 3, A = 2
                // and two elements, the mixed pair has h = 1, l = 0 and base 6 + 1*2 = 8; the pair
                // {1, 1} starts at 10.
                const int h = el[s] > el[t] ? el[s] : el[t];
                const int l = el[s] > el[t] ? el[t] : el[s];
                const int base = R * n + (h * (h + 1) / 2 + l) * A;
                for (int k = 0; k < A; ++k)
                {
                    real hs, dhs, ht, dht;
                    angular(k, r[s], &hs, &dhs);
                    angular(k, r[t], &ht, &dht);
                    data[base + k] += hs * ht;
                    // Product rule: moving neighbour s changes only its own factor, so the other
                    // factor stays as a constant, and likewise for t in the next call.
                    addDiff(diff, nb, base + k, s, u, dhs * ht);
                    addDiff(diff, nb, base + k, t, u, hs * dht);
                }
            }
        }
    }

private:
    int R;
    int A;
    real rc;

    void cutoff(real r, real* fc, real* dfc) const
    {
        // Value and slope both fall to zero at rc, so a neighbour crossing the cut-off causes no
        // jump in a descriptor or its first derivative. Halfway, at r = rc/2, the value is 0.5.
        const real pi = (real) 3.14159265358979323846;
        if (r >= rc)
        {
            *fc = ZERO;
            *dfc = ZERO;
            return;
        }
        *fc = (real) 0.5 * (std::cos(pi * r / rc) + ONE);
        *dfc = (real) -0.5 * (pi / rc) * std::sin(pi * r / rc);
    }

    void radial(int k, real r, real* g, real* dg) const
    {
        // The width parameter grows with k, giving 0.2, 0.45 and 0.7 for three functions, so that
        // the descriptors differ. The derivative combines the slope of the cut-off with -eta*r/2
        // from the exponent.
        const real eta = (real) 0.2 + (real) 0.25 * k;
        real fc, dfc;
        cutoff(r, &fc, &dfc);
        const real e = std::exp(-eta * r * r / (real) 4);
        *g = e * fc;
        *dg = e * (dfc - eta * r / (real) 2 * fc);
    }

    void angular(int k, real r, real* h, real* dh) const
    {
        // The exponent is linear in r, unlike the squared one in radial, so its derivative brings
        // down the constant zeta/2. Only distances enter; no angle between the neighbours is used.
        const real zeta = (real) 0.15 + (real) 0.3 * k;
        real fc, dfc;
        cutoff(r, &fc, &dfc);
        const real e = std::exp(-zeta * r / (real) 2);
        *h = e * fc;
        *dh = e * (dfc - zeta / (real) 2 * fc);
    }

    // Adds the derivative of descriptor b along slot s (own position: minus).
    static void addDiff(real* diff, int nb, int b, int s, const std::vector<real>& u, real dv)
    {
        // Callers pass diff on unchecked, so this test is what allows a calculation of values
        // alone.
        if (diff == nullptr)
        {
            return;
        }
        // u points from the atom to the neighbour: moving the neighbour along it lengthens the
        // distance, moving the atom shortens it. The two equal and opposite terms make each
        // descriptor's derivatives sum to zero over all rows, as a shift of the whole system
        // requires.
        for (int c = 0; c < 3; ++c)
        {
            diff[(long) (3 * (1 + s) + c) * nb + b] += dv * u[3 * s + c];
            diff[(long) c * nb + b] -= dv * u[3 * s + c];
        }
    }
};

// One configuration of the fixture: cell (bohr), labels, positions (bohr),
// per-atom energies (Ry), forces (Ry/bohr) and charges.
struct GeomSpec
{
    // Three lattice vectors, one after another. In the lists below, pos and force hold three
    // numbers per atom and the others one; addAtom extends them together, and code that indexes by
    // atom relies on matching lengths.
    double cell[9];
    std::vector<std::string> labels;
    std::vector<double> pos;
    std::vector<double> energy;
    std::vector<double> force;
    std::vector<double> charge;
};

// Draws five numbers from gen: one for the energy, three for the force, one for the charge. Any
// label other than "Si" gets the carbon values, so carbon energies lie between -10.5 and -9.9.
inline void addAtom(GeomSpec& g, const std::string& label, double x, double y, double z, std::mt19937& gen)
{
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    g.labels.push_back(label);
    g.pos.insert(g.pos.end(), {x, y, z});
    g.energy.push_back((label == "Si" ? -7.9 : -10.2) + 0.3 * uni(gen));
    g.force.insert(g.force.end(), {0.05 * uni(gen), 0.05 * uni(gen), 0.05 * uni(gen)});
    g.charge.push_back((label == "Si" ? 0.4 : -0.4) + 0.2 * uni(gen));
}

// Two special geometries (a Si-C cell smaller than the cut-off; a large cell
// with a Si-C pair and a Si atom without neighbours) and random cells.
inline std::vector<GeomSpec> fixtureGeometries(int numRandom, unsigned seed = 7)
{
    // One generator serves all geometries in turn, so an extra draw or a changed order alters
    // everything generated after it. The same seed repeats the same set.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::vector<GeomSpec> geoms;

    GeomSpec small{{5.0, 0, 0, 0, 5.2, 0, 0.3, 0, 5.1}, {}, {}, {}, {}, {}};
    addAtom(small, "Si", 0.3, 0.2, 0.1, gen);
    addAtom(small, "C", 2.6, 2.4, 2.7, gen);
    geoms.push_back(small);

    GeomSpec lone{{30.0, 0, 0, 0, 30.0, 0, 0, 0, 30.0}, {}, {}, {}, {}, {}};
    addAtom(lone, "Si", 1.0, 1.0, 1.0, gen);
    addAtom(lone, "C", 4.4, 1.6, 1.3, gen);
    // The nearest atom is about 23.6 away, far beyond the cut-off, while the other two are about
    // 3.5 apart.
    addAtom(lone, "Si", 16.0, 16.0, 16.0, gen);
    geoms.push_back(lone);

    for (int i = 0; i < numRandom; ++i)
    {
        const double a = 8.5 + uni(gen);
        GeomSpec g{{a, 0, 0, 0.2, a, 0, 0, -0.1, a}, {}, {}, {}, {}, {}};
        // Atom counts cycle through 3, 4 and 5, so the set mixes geometries of different sizes.
        const int natom = 3 + i % 3;
        while ((int) g.labels.size() < natom)
        {
            const double x = a * uni(gen), y = a * uni(gen), z = a * uni(gen);
            bool ok = true;
            for (size_t j = 0; j < g.labels.size(); ++j)
            {
                double d2 = 0.0;
                const double q[3] = {x, y, z};
                for (int c = 0; c < 3; ++c)
                {
                    double d = q[c] - g.pos[3 * j + c];
                    // Wraps the difference to the nearest image along each axis: with a = 9, a
                    // difference of 8 becomes -1. Atoms near opposite faces are thus seen as
                    // close.
                    d -= a * std::round(d / a);
                    d2 += d * d;
                }
                ok = ok && d2 > 3.0 * 3.0;
            }
            // A rejected point adds nothing, and the loop draws again until the count is reached.
            if (ok)
            {
                // Labels alternate, starting with Si for even i and C for odd i: i = 0 gives Si,
                // C, Si and i = 1 gives C, Si, C, Si. Every random cell therefore holds both
                // elements.
                addAtom(g, (g.labels.size() % 2 == 0) == (i % 2 == 0) ? "Si" : "C", x, y, z, gen);
            }
        }
        geoms.push_back(g);
    }
    return geoms;
}

inline std::string dataText(const std::vector<GeomSpec>& geoms)
{
    std::string text;
    char line[512];
    for (const GeomSpec& g : geoms)
    {
        // The total in the header line is the sum of the atomic energies, so the two agree up to
        // the ten printed decimals.
        double etot = 0.0;
        for (double e : g.energy)
        {
            etot += e;
        }
        snprintf(line, sizeof(line), "%d 1 %.10f\n", (int) g.labels.size(), etot);
        text += line;
        for (int k = 0; k < 3; ++k)
        {
            snprintf(line, sizeof(line), "%.10f %.10f %.10f\n", g.cell[3 * k], g.cell[3 * k + 1], g.cell[3 * k + 2]);
            text += line;
        }
        for (size_t i = 0; i < g.labels.size(); ++i)
        {
            snprintf(line, sizeof(line), "%s %.10f %.10f %.10f %.10f %.10f %.10f %.10f %.10f 0.0 0.0 0.0 0.0\n",
                     g.labels[i].c_str(), g.pos[3 * i], g.pos[3 * i + 1], g.pos[3 * i + 2], g.energy[i],
                     g.force[3 * i], g.force[3 * i + 1], g.force[3 * i + 2], g.charge[i]);
            text += line;
        }
    }
    return text;
}

// The same configurations with the element table in the other order: the
// first geometry lists its atoms the other way round, and the table follows
// the order in which labels first appear.
inline std::vector<GeomSpec> reordered(std::vector<GeomSpec> geoms)
{
    // geoms is a copy, so the caller's list keeps its order. Entries are read from g and written
    // to r, because swapping in place would overwrite values still to be read.
    GeomSpec& g = geoms[0];
    const size_t n = g.labels.size();
    GeomSpec r = g;
    for (size_t i = 0; i < n; ++i)
    {
        const size_t j = n - 1 - i;
        r.labels[i] = g.labels[j];
        r.energy[i] = g.energy[j];
        r.charge[i] = g.charge[j];
        for (int c = 0; c < 3; ++c)
        {
            r.pos[3 * i + c] = g.pos[3 * j + c];
            r.force[3 * i + c] = g.force[3 * j + c];
        }
    }
    g = r;
    return geoms;
}

// Runs this test program again in a clean environment (alone, or under
// mpirun with nprocs ranks), selecting one test by the filter and a child
// case by the variable; returns the status and the last line of its output.
inline std::pair<int, std::string> runSelf(const std::string& filter, const std::string& variable,
                                           const std::string& value, int nprocs = 0)
{
    char exe[4096];
    // readlink writes no terminator, so one byte is held back for it; on failure the path becomes
    // an empty string.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = '\0';
    const char* path = getenv("PATH");
    // env -i drops the inherited variables, so PATH has to be passed on for mpirun to be found. A
    // child still running after 120 s is told to terminate, and killed 5 s later if it has not
    // ended.
    std::string command = "timeout -k 5 120 env -i PATH=" + testutil::quote(path != nullptr ? path : "/usr/bin:/bin");
    command += " HOME=/tmp TMPDIR=/tmp OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1";
    command += " OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_btl_vader_single_copy_mechanism=none";
    command += " OMP_NUM_THREADS=2 OPENBLAS_NUM_THREADS=1 " + variable + "=" + testutil::quote(value);
    if (nprocs > 0)
    {
        command += " mpirun --oversubscribe -n " + std::to_string(nprocs);
    }
    // Disabled tests are enabled here, so a child case can carry the DISABLED_ prefix and stay out
    // of ordinary runs.
    command += " " + testutil::quote(exe) + " --gtest_also_run_disabled_tests --gtest_filter=" + filter;
    testutil::RunResult r = testutil::run(command);
    return std::make_pair(r.status, datatest::lastLine(r.out));
}

const int NUM_RADIUS = 3;
const int NUM_ANGLE = 2;
const real RCUT = (real) 4.0;

// Settings of the fixture: Chebyshev-type layout without element weighting.
inline void setupProperty(Property* property, int models, int layers, int nodes, int activ,
                          int sqrtLoss, int withHDNNP)
{
    PropertyTestAccess::setDataSetCutoffs(property, SYMM_FUNC_CHEBYSHEV, RCUT, NUM_RADIUS, NUM_ANGLE, RCUT, RCUT);
    PropertyTestAccess::setNetworks(property, 0, models, layers, nodes, activ);
    PropertyTestAccess::setLossForm(property, sqrtLoss, withHDNNP, 0);
}

// Reads and prepares a data file (collective).
inline GeometrySet* readSet(const std::string& path, const Property* property)
{
    // The set is returned as a raw pointer that the caller must delete. Reading comes first, since
    // the second call prepares what was read.
    GeometrySet* set = new GeometrySet();
    set->readGeometrySet(path.c_str(), false);
    set->haveReadGeometrySet(property, false, nullptr, 0);
    return set;
}

// A model of the fixture with initial weights and the test calculator, or
// the settings' own calculator from the factory.
inline NNArch* makeArch(int mode, const GeometrySet* set, const Property* property, bool learnable = true,
                        bool factory = false)
{
    NNArch* arch = new NNArch(mode, set->getNumElements(), property, learnable, false);
    if (!factory)
    {
        // The calculator takes its element count from the same set as the model, and is in place
        // before initLayers runs. The model owns it from here on, so the caller deletes the model
        // and not the calculator.
        NNArchTestAccess::setSymmFunc(arch, new TestSymmFunc(set->getNumElements(), NUM_RADIUS, NUM_ANGLE, RCUT));
    }
    arch->initLayers(set);
    return arch;
}

inline std::vector<const Geometry*> geometriesOf(const GeometrySet* set)
{
    std::vector<const Geometry*> geoms;
    for (int i = 0; i < set->getNumGeometries(); ++i)
    {
        // Pointers are collected in index order, without copying the geometries.
        geoms.push_back(set->getGeometry(i));
    }
    return geoms;
}

}

#endif
