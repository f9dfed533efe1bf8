// Helpers of the ReaxFF evaluator tests: configurations as plain data,
// random clusters and cells, and the finite-difference oracle.
#ifndef REAXPOTTESTUTIL_H_
#define REAXPOTTESTUTIL_H_

#include "Geometry.h"
#include "ReaxPot.h"
#include "ReaxTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace reaxtest
{

const std::string FE_O_C_H = POTENTIALS + "/ffield.reax.Fe_O_C_H";
const std::string CI_CH = POTENTIALS + "/ffield.ci-reax.CH";

// Atomic numbers.
const int H = 1;
const int C = 6;
const int O = 8;
const int SI = 14;
const int FE = 26;

#ifdef KIRUN_DOUBLE
const bool DOUBLE_BUILD = true;
#else
const bool DOUBLE_BUILD = false;
#endif

// Edits of ffield.reax.cho that switch shielding and inner wall; the
// switches come from the first element (C) and hold for every pair.
inline std::string choWithSwitches(bool shielding, bool innerWall)
{
    Lines lines = readLines(CHO);
    if (!shielding)
    {
        lines.at(atomLine(1, 2)) = withToken(lines.at(atomLine(1, 2)), 1, "0.4000");
    }
    if (innerWall)
    {
        // radius, energy and steepness of each element's wall
        const char* walls[3][3] = {{"1.8737", "0.9340", "10.7610"},
                                   {"1.4730", "0.2395", "9.1813"},
                                   {"1.6000", "0.5000", "10.0000"}};
        for (int iatom = 1; iatom <= 3; ++iatom)
        {
            std::string& line = lines.at(atomLine(iatom, 4));
            for (int k = 0; k < 3; ++k)
            {
                line = withToken(line, 5 + k, walls[iatom - 1][k]);
            }
        }
    }
    return joinLines(lines);
}

// A configuration: cell rows, atomic numbers and positions (x, y, z per atom).
struct Config
{
    double lattice[9];
    std::vector<int> atomNums;
    std::vector<double> coords;

    int size() const { return (int) atomNums.size(); }

    void add(int atomNum, double x, double y, double z)
    {
        atomNums.push_back(atomNum);
        coords.insert(coords.end(), {x, y, z});
    }
};

inline Config cubicBox(double edge)
{
    Config config;
    for (int k = 0; k < 9; ++k)
    {
        config.lattice[k] = (k % 4 == 0) ? edge : 0.0;
    }
    return config;
}

// A geometry of the configuration; the element index is not used by the
// evaluator and is set to the atom's position in the list.
inline std::unique_ptr<Geometry> makeGeometry(const Config& config)
{
    real lattice[9];
    for (int k = 0; k < 9; ++k)
    {
        lattice[k] = (real) config.lattice[k];
    }
    std::unique_ptr<Geometry> geometry(new Geometry(lattice, config.size(), true));
    for (int i = 0; i < config.size(); ++i)
    {
        const double* x = &config.coords[3 * i];
        geometry->setAtom(i, i, config.atomNums[i], (real) x[0], (real) x[1], (real) x[2], ZERO, ZERO, ZERO, 0.0,
                          ZERO);
    }
    return geometry;
}

// Uniform numbers in [0, 1) from a fixed generator, the same on every system.
class Draw
{
public:
    explicit Draw(unsigned seed) : engine(seed) {}
    double operator()() { return (double) engine() / 4294967296.0; }

private:
    std::mt19937 engine;
};

// A cluster around the origin of a cubic box of 40 A (near the origin single
// precision holds positions best): every atom after the first lies between
// `near` and `far` from some atom placed before it and at least `near` from
// all of them.
inline Config randomCluster(const std::vector<int>& atomNums, double near, double far, unsigned seed)
{
    Draw draw(seed);
    Config config = cubicBox(40.0);
    config.add(atomNums[0], 0.0, 0.0, 0.0);
    for (size_t a = 1; a < atomNums.size(); ++a)
    {
        for (;;)
        {
            const int anchor = (int) (draw() * config.size());
            const double u = 2.0 * draw() - 1.0;
            const double phi = 2.0 * M_PI * draw();
            const double s = std::sqrt(1.0 - u * u);
            const double r = near + (far - near) * draw();
            const double x = config.coords[3 * anchor + 0] + r * s * std::cos(phi);
            const double y = config.coords[3 * anchor + 1] + r * s * std::sin(phi);
            const double z = config.coords[3 * anchor + 2] + r * u;
            bool ok = true;
            for (int b = 0; b < config.size() && ok; ++b)
            {
                const double dx = x - config.coords[3 * b + 0];
                const double dy = y - config.coords[3 * b + 1];
                const double dz = z - config.coords[3 * b + 2];
                ok = dx * dx + dy * dy + dz * dz >= near * near;
            }
            if (ok)
            {
                config.add(atomNums[a], x, y, z);
                break;
            }
        }
    }
    return config;
}

// Atoms at random in the given cell, at least `near` apart (periodic images
// included).
inline Config randomCell(const double* lattice, const std::vector<int>& atomNums, double near, unsigned seed)
{
    Draw draw(seed);
    Config config;
    std::copy(lattice, lattice + 9, config.lattice);
    const double* l = lattice;
    for (int atomNum : atomNums)
    {
        for (;;)
        {
            const double u = draw(), v = draw(), w = draw();
            const double x = u * l[0] + v * l[3] + w * l[6];
            const double y = u * l[1] + v * l[4] + w * l[7];
            const double z = u * l[2] + v * l[5] + w * l[8];
            bool ok = true;
            for (int b = 0; b < config.size() && ok; ++b)
            {
                for (int ia = -1; ia <= 1 && ok; ++ia)
                {
                    for (int ib = -1; ib <= 1 && ok; ++ib)
                    {
                        for (int ic = -1; ic <= 1 && ok; ++ic)
                        {
                            const double dx = x - config.coords[3 * b + 0] - ia * l[0] - ib * l[3] - ic * l[6];
                            const double dy = y - config.coords[3 * b + 1] - ia * l[1] - ib * l[4] - ic * l[7];
                            const double dz = z - config.coords[3 * b + 2] - ia * l[2] - ib * l[5] - ic * l[8];
                            ok = dx * dx + dy * dy + dz * dz >= near * near;
                        }
                    }
                }
            }
            if (ok)
            {
                config.add(atomNum, x, y, z);
                break;
            }
        }
    }
    return config;
}

// The energy in double precision in every build: the removal subtracts it
// from a total energy of zero.
inline double energyOf(ReaxPot& pot, const Config& config)
{
    std::unique_ptr<Geometry> geometry = makeGeometry(config);
    pot.removePotentialFrom(geometry.get());
    return -geometry->doubleTotEnergy();
}

struct Evaluation
{
    real total;
    std::vector<real> energies;
    std::vector<real> forces;
};

inline Evaluation evaluate(ReaxPot& pot, const Config& config)
{
    std::unique_ptr<Geometry> geometry = makeGeometry(config);
    Evaluation e;
    e.energies.assign(config.size(), ZERO);
    e.forces.assign(3 * config.size(), ZERO);
    e.total = pot.energyAndForceOfPotential(geometry.get(), e.energies.data(), e.forces.data());
    return e;
}

inline double maxAbs(const std::vector<real>& values)
{
    double m = 0.0;
    for (real v : values)
    {
        m = std::max(m, std::fabs((double) v));
    }
    return m;
}

// Largest difference between the forces and central differences of the
// energy with step h (the step actually taken after rounding to real), and
// the largest force component.
struct ForceCheck
{
    double maxError;
    double maxForce;
    double netForce;  // largest component of the sum of all forces
};

inline ForceCheck checkForces(ReaxPot& pot, const Config& original, double h)
{
    // the positions that the evaluator sees
    Config config = original;
    for (double& x : config.coords)
    {
        x = (double) (real) x;
    }

    const Evaluation e = evaluate(pot, config);
    ForceCheck check{0.0, maxAbs(e.forces), 0.0};
    for (int k = 0; k < 3; ++k)
    {
        double sum = 0.0;
        for (int i = 0; i < config.size(); ++i)
        {
            sum += (double) e.forces[3 * i + k];
        }
        check.netForce = std::max(check.netForce, std::fabs(sum));
    }

    for (size_t c = 0; c < config.coords.size(); ++c)
    {
        Config plus = config;
        Config minus = config;
        plus.coords[c] += h;
        minus.coords[c] -= h;
        const double step = (double) (real) plus.coords[c] - (double) (real) minus.coords[c];
        const double fd = -(energyOf(pot, plus) - energyOf(pot, minus)) / step;
        check.maxError = std::max(check.maxError, std::fabs(fd - (double) e.forces[c]));
    }
    return check;
}

}

#endif
