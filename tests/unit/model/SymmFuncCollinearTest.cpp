// Chebyshev angular derivatives next to collinear neighbours, where the bond
// angle has a cusp (it is |p| in the offset p of an atom from the line of
// the other two): every derivative against central differences whose two
// points stay on one side of the cusp, for a triplet bent by 1e-8 ... 1e-2
// rad from straight and for an atom moved by 1e-7 ... 1e-2 Angstrom from its
// site in a perfect zinc-blende crystal; and exactly on the cusp, where the
// rows take the zero vector, which the symmetric difference across it gives.
#include "SymmFuncTestUtil.h"

#include <gtest/gtest.h>

#include <array>

using namespace sftest;

namespace
{

const double BIG_CELL[9] = {30, 0, 0, 0, 30, 0, 0, 0, 30};

// the two option sets of the angular block, with several orders
std::vector<KindCase> chebyshevCases()
{
    return {
        {"cos", 4.5, [](int n) { return new SymmFuncChebyshev(n, false, false, 6, 8, (real) 4.5, (real) 4.0); }},
        {"tanh-weight", 5.0, [](int n) { return new SymmFuncChebyshev(n, true, true, 5, 10, (real) 5.0, (real) 4.5); }},
    };
}

// Per atom and descriptor, the largest magnitude among the value and the
// derivative rows: what the errors are measured against.
std::vector<std::vector<double>> scalesOf(const AtomDescriptors& d, int nb)
{
    std::vector<std::vector<double>> scale(d.data.size(), std::vector<double>(nb));
    for (size_t i = 0; i < d.data.size(); ++i)
    {
        const size_t rows = d.diff[i].size() / nb;
        for (int b = 0; b < nb; ++b)
        {
            double s = 1.0 + std::fabs((double) d.data[i][b]);
            for (size_t r = 0; r < rows; ++r)
            {
                s = std::max(s, std::fabs((double) d.diff[i][r * nb + b]));
            }
            scale[i][b] = s;
        }
    }
    return scale;
}

struct Worst
{
    double error = 0.0;  // relative to the descriptor's scale
    std::string where;
    int checked = 0;
};

// Moves atom a to p + h dir and p - h dir (as the positions round), and
// compares the difference of every descriptor of every atom with the
// derivative rows (d, at p) times the actual displacement.
void compareAlong(SymmFunc* sf, Geometry* g, const AtomDescriptors& d, const std::vector<std::vector<double>>& scale,
                  int a, const double* dir, double h, const std::string& what, Worst* worst)
{
    const int nb = sf->getNumBasis();
    const real p[3] = {g->getCoord(a)[0], g->getCoord(a)[1], g->getCoord(a)[2]};
    double plusAt[3], minusAt[3];
    for (int c = 0; c < 3; ++c)
    {
        g->setCoord(a, c, (real) ((double) p[c] + h * dir[c]));
        plusAt[c] = g->getCoord(a)[c];
    }
    const AtomDescriptors plus = describe(sf, g, false);
    for (int c = 0; c < 3; ++c)
    {
        g->setCoord(a, c, (real) ((double) p[c] - h * dir[c]));
        minusAt[c] = g->getCoord(a)[c];
    }
    const AtomDescriptors minus = describe(sf, g, false);
    for (int c = 0; c < 3; ++c)
    {
        g->setCoord(a, c, p[c]);
    }

    double step[3], length = 0.0;
    for (int c = 0; c < 3; ++c)
    {
        step[c] = plusAt[c] - minusAt[c];
        length += step[c] * step[c];
    }
    length = std::sqrt(length);
    ASSERT_GT(length, 0.0) << what;

    for (int i = 0; i < g->getNumAtoms(); ++i)
    {
        // the rows of the free positions that are atom a
        std::vector<int> rows;
        if (i == a)
        {
            rows.push_back(0);
        }
        const NeighborEntry* list = g->getNeighbors(i);
        for (int n = 0; n < g->getNumNeighbors(i); ++n)
        {
            if (list[n][0] == a)
            {
                rows.push_back(1 + n);
            }
        }
        for (int b = 0; b < nb; ++b)
        {
            double an = 0.0;
            for (int f : rows)
            {
                for (int c = 0; c < 3; ++c)
                {
                    an += step[c] * (double) d.diff[i][(size_t) (3 * f + c) * nb + b];
                }
            }
            an /= length;
            const double fd = ((double) plus.data[i][b] - (double) minus.data[i][b]) / length;
            const double err = std::fabs(an - fd) / scale[i][b];
            worst->checked += an != 0.0;
            if (err > worst->error)
            {
                worst->error = err;
                worst->where = what + ": d G[" + std::to_string(i) + "][" + std::to_string(b) + "] along the move of atom " +
                               std::to_string(a) + " = " + std::to_string(an) + ", difference quotient " +
                               std::to_string(fd);
            }
        }
    }
}

std::string shortText(double x)
{
    char text[32];
    snprintf(text, sizeof(text), "%.3g", x);
    return text;
}

double distanceToLine(const real* p, const real* q, const real* r)
{
    // |(p - q) x (r - q)| / |r - q|
    const double u[3] = {(double) p[0] - q[0], (double) p[1] - q[1], (double) p[2] - q[2]};
    const double v[3] = {(double) r[0] - q[0], (double) r[1] - q[1], (double) r[2] - q[2]};
    const double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// tolerances: relative to the scale; the largest step; a step across the cusp
const double REL = tol(1e-6, 2e-2);
const double MAX_STEP = tol(1e-5, 2e-3);
const double CROSSING_STEP = tol(1e-7, 1e-3);
// an atom closer than this to the line of the other two is on it
const double ON_LINE = tol(1e-12, 1e-5);

}

// Three atoms in a plane z = const, on a skew line u but for the last one,
// which is turned by delta about the first (the centre): the centre sees the
// other two at pi - delta (opposite sides) or delta (one side), the outer
// ones see theirs at about 0 or pi. In the plane the descriptors are smooth
// on either side of each line of the others, so the in-plane steps stay
// within half the moved atom's distance to that line; out of the
// plane they are even, and their derivative is 0.
TEST(SymmFuncCollinear, BentTripletAgainstFiniteDifferences)
{
    const double u[3] = {0.8, 0.6, 0.0};
    const double v[3] = {-0.6, 0.8, 0.0};
    const double w[3] = {0.0, 0.0, 1.0};
    const double* dirs[3] = {u, v, w};

    struct Shape
    {
        std::string name;
        double ra, rb;  // signed distances of the outer atoms along u
    };
    const Shape shapes[] = {{"opposite", 1.5, -1.9}, {"one side", 1.4, 3.1}};
    std::vector<double> bends = {0.0, 1e-2, 1e-3, 1e-4};
    if (IS_DOUBLE)
    {
        for (double b = 1e-5; b > 0.5e-8; b /= 10)
        {
            bends.push_back(b);
        }
    }

    for (const KindCase& kind : chebyshevCases())
        for (const Shape& shape : shapes)
            for (double delta : bends)
            {
                const std::string what = kind.name + " / " + shape.name + " / bent by " + shortText(delta);
                std::unique_ptr<SymmFunc> sf(kind.make(2));
                const double c0[3] = {5.3, 4.7, 5.1};
                const double cd = std::cos(delta), sd = std::sin(delta);
                std::vector<Atom> atoms = {
                    {0, c0[0], c0[1], c0[2]},
                    {1, c0[0] + shape.ra * u[0], c0[1] + shape.ra * u[1], c0[2]},
                    {0, c0[0] + shape.rb * (cd * u[0] + sd * v[0]), c0[1] + shape.rb * (cd * u[1] + sd * v[1]), c0[2]},
                };
                std::unique_ptr<Geometry> g = makeGeometry(BIG_CELL, atoms, kind.rcut + 0.6);
                ASSERT_EQ(g->getNumNeighbors(0), 2) << what;

                const AtomDescriptors d = describe(sf.get(), g.get(), true);
                const std::vector<std::vector<double>> scale = scalesOf(d, sf->getNumBasis());
                for (const std::vector<real>& rows : d.diff)
                {
                    for (real x : rows)
                    {
                        ASSERT_TRUE(std::isfinite((double) x)) << what;
                    }
                }

                Worst worst;
                for (int a = 0; a < 3; ++a)
                {
                    const double dist = distanceToLine(g->getCoord(a), g->getCoord((a + 1) % 3), g->getCoord((a + 2) % 3));
                    const double inPlane = dist < ON_LINE ? CROSSING_STEP : std::min(MAX_STEP, 0.5 * dist);
                    for (int k = 0; k < 3; ++k)
                    {
                        compareAlong(sf.get(), g.get(), d, scale, a, dirs[k], k < 2 ? inPlane : MAX_STEP, what, &worst);
                    }
                }
                EXPECT_LE(worst.error, REL) << worst.where;
                EXPECT_GT(worst.checked, 0) << what;
            }
}

// The 64 atoms of 2 x 2 x 2 cubic cells of zinc-blende SiC, one atom (Si or
// C) moved by eps along a direction: each of its collinear triplets (second and third
// neighbours on opposite sides, the cell's own images) becomes straight again
// only on a line through its site, so along the move the descriptors are
// smooth from the site on, and a step of eps / 2 stays on one side of every
// cusp. At the site itself (eps = 0) the symmetric difference across the
// cusps gives the zero vectors of the rows.
TEST(SymmFuncCollinear, AtomMovedFromAZincBlendeSiteAgainstFiniteDifferences)
{
    const double a = 4.36;
    const double lattice[9] = {2 * a, 0, 0, 0, 2 * a, 0, 0, 0, 2 * a};
    const double basis[8][3] = {{0, 0, 0},          {0, 0.5, 0.5},       {0.5, 0, 0.5},       {0.5, 0.5, 0},
                                {0.25, 0.25, 0.25}, {0.25, 0.75, 0.75}, {0.75, 0.25, 0.75}, {0.75, 0.75, 0.25}};
    std::vector<Atom> site;
    for (int ix = 0; ix < 2; ++ix)
        for (int iy = 0; iy < 2; ++iy)
            for (int iz = 0; iz < 2; ++iz)
                for (int b = 0; b < 8; ++b)
                {
                    site.push_back({b < 4 ? 0 : 1, (ix + basis[b][0]) * a, (iy + basis[b][1]) * a, (iz + basis[b][2]) * a});
                }

    // two skew directions, and one along the line of a pair of second
    // neighbours (the move keeps that triplet straight)
    const std::array<double, 3> dirs[] = {
        {0.6, 0.48, 0.64}, {-0.36, 0.8, 0.48}, {std::sqrt(0.5), std::sqrt(0.5), 0.0}};
    std::vector<double> moves = {0.0, 1e-2, 1e-3};
    if (IS_DOUBLE)
    {
        for (double e = 1e-4; e > 0.5e-7; e /= 10)
        {
            moves.push_back(e);
        }
    }
    const double maxStep = tol(1e-4, 2e-3);

    // a Si atom at (a, a, a) and a C atom at (a, a, a) / 4
    const int moved[2] = {56, 4};

    for (const KindCase& kind : chebyshevCases())
        for (int m : moved)
            for (const std::array<double, 3>& dir : dirs)
                for (double eps : moves)
                {
                    const std::string what = kind.name + " / atom " + std::to_string(m) + " moved by " +
                                             shortText(eps) + " along (" + std::to_string(dir[0]) + ", " +
                                             std::to_string(dir[1]) + ", " + std::to_string(dir[2]) + ")";
                    std::unique_ptr<SymmFunc> sf(kind.make(2));
                    std::vector<Atom> atoms = site;
                    atoms[m].x += eps * dir[0];
                    atoms[m].y += eps * dir[1];
                    atoms[m].z += eps * dir[2];
                    std::unique_ptr<Geometry> g = makeGeometry(lattice, atoms, kind.rcut + 0.6);

                    const AtomDescriptors d = describe(sf.get(), g.get(), true);
                    const std::vector<std::vector<double>> scale = scalesOf(d, sf->getNumBasis());
                    Worst worst;
                    const double h = eps > 0.0 ? std::min(0.5 * eps, maxStep) : CROSSING_STEP;
                    compareAlong(sf.get(), g.get(), d, scale, m, dir.data(), h, what, &worst);
                    EXPECT_LE(worst.error, REL) << worst.where;
                    EXPECT_GT(worst.checked, 0) << what;
                }
}
