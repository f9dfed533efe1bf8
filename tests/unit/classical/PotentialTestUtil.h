// Helpers of the tests of trained potentials with their reference
// potentials: the small potentials of tests/data/potential as exported
// files, zinc-blende crystals of their two elements in tilted cells, and
// strains of a configuration.
#ifndef POTENTIALTESTUTIL_H_
#define POTENTIALTESTUTIL_H_

#include "TestUtil.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace potentialtest
{

// A potential of the tests: its exported file, its two elements (the
// potential's order) and the lattice constant of their zinc-blende crystal.
struct Potential
{
    const char* name;
    const char* dir;
    const char* labels[2];
    double a;
    int reference;  // 0 none, 1 the pair potential, 2 ReaxFF

    // ffield.kirun as the export writes it
    std::string text() const
    {
        const std::string base = std::string(TEST_DATA_DIR) + "/potential/" + dir;
        std::string middle;
        if (reference == 1)
        {
            // the count line, then the pair lines of kirun.class
            const std::vector<std::string> lines = testutil::splitLines(testutil::readFile(base + "/kirun.class"));
            middle = "3\n" + lines.at(3) + "\n" + lines.at(4) + "\n" + lines.at(5) + "\n";
        }
        else if (reference == 2)
        {
            middle = ">>> ReaxFF\n" + testutil::readFile(std::string(TEST_DATA_DIR) + "/ffield.reax.SiC") +
                     "<<< ReaxFF\n";
        }
        return testutil::readFile(base + "/kirun.data") + middle + testutil::readFile(base + "/kirun.data_e");
    }
};

const Potential SIC = {"SiC", "sic", {"Si", "C"}, 4.36, 0};
const Potential POTENTIALS[] = {
    SIC,
    {"GaN with the pair potential", "gan-classical", {"Ga", "N"}, 4.5, 1},
    {"SiC with ReaxFF", "sic-reaxff", {"Si", "C"}, 4.36, 2},
};

struct Config
{
    double lattice[9];
    std::vector<int> elements;  // 0 and 1: the potential's order
    std::vector<double> pos;

    int size() const { return (int) elements.size(); }
};

// Zinc-blende of nx x ny x nz cubic cells of edge a in a tilted cell (or an
// upright one), the atoms displaced at random by up to amp (Angstrom) along
// each axis.
inline Config zincBlende(int nx, int ny, int nz, double amp, unsigned seed, bool tilted = true, double a = 4.36)
{
    const double t = tilted ? 1.0 : 0.0;
    const double rows[9] = {nx * a, 0.0, 0.0, 0.12 * a * t, ny * a, 0.0, -0.08 * a * t, 0.1 * a * t, nz * a};
    const double basis[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> uni(-amp, amp);

    Config c;
    std::copy(rows, rows + 9, c.lattice);
    for (int ix = 0; ix < nx; ++ix)
    {
        for (int iy = 0; iy < ny; ++iy)
        {
            for (int iz = 0; iz < nz; ++iz)
            {
                for (int ib = 0; ib < 8; ++ib)
                {
                    const double shift = ib < 4 ? 0.0 : 0.25;
                    const double f[3] = {(ix + basis[ib % 4][0] + shift) / nx, (iy + basis[ib % 4][1] + shift) / ny,
                                         (iz + basis[ib % 4][2] + shift) / nz};
                    c.elements.push_back(ib < 4 ? 0 : 1);
                    for (int k = 0; k < 3; ++k)
                    {
                        c.pos.push_back(f[0] * rows[k] + f[1] * rows[3 + k] + f[2] * rows[6 + k] + uni(gen));
                    }
                }
            }
        }
    }
    return c;
}

// The configuration strained as r -> r (1 + e), positions and cell vectors
// as rows, e with the single entry e[c][d] = delta.
inline Config strained(const Config& src, int c, int d, double delta)
{
    Config out = src;
    for (int v = 0; v < 3; ++v)
    {
        out.lattice[3 * v + d] += src.lattice[3 * v + c] * delta;
    }
    for (int i = 0; i < src.size(); ++i)
    {
        out.pos[3 * i + d] += src.pos[3 * i + c] * delta;
    }
    return out;
}

inline double maxAbs(const std::vector<double>& v)
{
    double m = 0.0;
    for (double x : v)
    {
        m = std::max(m, std::fabs(x));
    }
    return m;
}

}

#endif
