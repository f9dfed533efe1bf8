// The Lennard-Jones-like pair potential summed by brute force over every
// pair of atoms and every periodic image, without neighbour lists: the
// independent reference of the pair-potential tests.
#ifndef PAIRSUM_H_
#define PAIRSUM_H_

#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace pairsum
{

// Coefficients of r^-12, r^-10, r^-8 and r^-6.
using Coefs = std::array<double, 4>;

const int POWERS[4] = {12, 10, 8, 6};

// V(r) written out from its definition: 0 at and beyond rc.
inline double pairEnergy(const Coefs& A, double r, double rc)
{
    if (!(r < rc))
    {
        return 0.0;
    }
    double v = 0.0;
    for (int n = 0; n < 4; ++n)
    {
        const double N = POWERS[n];
        v += A[n] * (std::pow(r, -N) - std::pow(rc, -N) + N * std::pow(rc, -N - 1.0) * (r - rc));
    }
    return v;
}

// -dV/dr.
inline double pairForce(const Coefs& A, double r, double rc)
{
    if (!(r < rc))
    {
        return 0.0;
    }
    double g = 0.0;
    for (int n = 0; n < 4; ++n)
    {
        const double N = POWERS[n];
        g += A[n] * (N * std::pow(r, -N - 1.0) - N * std::pow(rc, -N - 1.0));
    }
    return g;
}

// Total pair energy of the atoms (coords x y z per atom, lattice rows a, b,
// c, all in Angstrom) over all pairs and images closer than rc; perAtom
// receives each atom's half of its pairs, forces the negative gradient of
// the total (x y z per atom), virials each atom's half of the virial terms
// -V'(r) d (x) d / r of its pairs (xx yy zz xy xz yz per atom). Two images at
// 0.1 A or closer are one atom.
inline double bruteForce(const double* l, const std::vector<double>& x, const std::vector<int>& kinds,
                         const std::function<const Coefs&(int, int)>& coefs, double rc,
                         std::vector<double>* perAtom = nullptr, std::vector<double>* forces = nullptr,
                         std::vector<double>* virials = nullptr)
{
    // images enough to reach rc from anywhere in the cell
    auto cross = [](const double* u, const double* v, double* w) {
        w[0] = u[1] * v[2] - u[2] * v[1];
        w[1] = u[2] * v[0] - u[0] * v[2];
        w[2] = u[0] * v[1] - u[1] * v[0];
    };
    double n[3];
    cross(l + 3, l + 6, n);
    const double volume = std::fabs(l[0] * n[0] + l[1] * n[1] + l[2] * n[2]);
    double minSpacing = 1e30;
    for (int k = 0; k < 3; ++k)
    {
        double w[3];
        cross(l + 3 * ((k + 1) % 3), l + 3 * ((k + 2) % 3), w);
        minSpacing = std::min(minSpacing, volume / std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
    }
    const int M = (int) std::ceil(rc / minSpacing) + 1;

    const int natom = (int) kinds.size();
    if (perAtom != nullptr) perAtom->assign(natom, 0.0);
    if (forces != nullptr) forces->assign(3 * natom, 0.0);
    if (virials != nullptr) virials->assign(6 * natom, 0.0);
    const int COMPONENTS[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};

    double total = 0.0;
    for (int i = 0; i < natom; ++i)
        for (int j = 0; j < natom; ++j)
            for (int na = -M; na <= M; ++na)
                for (int nb = -M; nb <= M; ++nb)
                    for (int nc = -M; nc <= M; ++nc)
                    {
                        double d[3];
                        double r2 = 0.0;
                        for (int k = 0; k < 3; ++k)
                        {
                            d[k] = x[3 * i + k] - (x[3 * j + k] + na * l[k] + nb * l[3 + k] + nc * l[6 + k]);
                            r2 += d[k] * d[k];
                        }
                        if (r2 <= 0.01)
                        {
                            continue;
                        }
                        const double r = std::sqrt(r2);
                        const Coefs& A = coefs(kinds[i], kinds[j]);
                        const double v = 0.5 * pairEnergy(A, r, rc);
                        total += v;
                        if (perAtom != nullptr) (*perAtom)[i] += v;
                        if (forces != nullptr)
                        {
                            const double g = pairForce(A, r, rc);
                            for (int k = 0; k < 3; ++k) (*forces)[3 * i + k] += g * d[k] / r;
                        }
                        if (virials != nullptr)
                        {
                            const double g = pairForce(A, r, rc);
                            for (int k = 0; k < 6; ++k)
                            {
                                (*virials)[6 * i + k] += 0.5 * g * d[COMPONENTS[k][0]] * d[COMPONENTS[k][1]] / r;
                            }
                        }
                    }
    return total;
}

}

#endif
