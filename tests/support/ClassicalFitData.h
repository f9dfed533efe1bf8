// Training data of a known pair potential for the fit's tests: random
// periodic configurations of 8 to 16 atoms with varied compositions, their
// energies and forces summed by brute force (PairSum.h), and the data file
// in the trainer's layout (Rydberg and bohr).
#ifndef CLASSICALFITDATA_H_
#define CLASSICALFITDATA_H_

#include "PairSum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fitdata
{

const double BOHR = 0.52917720859;          // Angstrom per bohr
const double RYDBERG = 13.605691930242388;  // eV per Ry

// Pair index of two kinds: min + max (max + 1) / 2.
inline int pairOf(int a, int b)
{
    const int lo = std::min(a, b), hi = std::max(a, b);
    return lo + hi * (hi + 1) / 2;
}

// A known potential of up to three kinds, whose signs the fit accepts for
// every pair, and other parameters at which to take the objective.
inline const pairsum::Coefs& knownCoefs(int a, int b)
{
    static const pairsum::Coefs table[6] = {
        {2.0, -0.8, -0.5, -0.3}, {1.5, 0.6, -0.9, -0.4}, {0.8, 0.3, -0.2, -0.6},
        {1.2, -0.2, 0.3, -0.5},  {0.9, 0.4, -0.6, -0.2}, {1.1, 0.1, -0.4, -0.7}};
    return table[pairOf(a, b)];
}

inline const pairsum::Coefs& trialCoefs(int a, int b)
{
    static const pairsum::Coefs table[6] = {
        {2.4, -0.5, -0.7, -0.2}, {1.1, 0.9, -1.2, -0.1}, {0.6, 0.1, -0.4, -0.9},
        {1.5, -0.4, 0.1, -0.3},  {0.7, 0.6, -0.9, -0.4}, {1.4, 0.3, -0.1, -0.5}};
    return table[pairOf(a, b)];
}

const std::vector<double> KNOWN_B = {-1.5, -0.75, -2.25};
const std::vector<double> TRIAL_B = {-1.2, -0.5, -2.5};

struct Config
{
    std::array<double, 9> lattice;  // rows a, b, c (Angstrom)
    std::vector<int> kinds;
    std::vector<double> x;          // x y z per atom (Angstrom)
};

// The value a reader of "%.17g" text gets back from v / unit, times unit:
// the configurations hold the coordinates the data file gives.
inline double roundTrip(double v, double unit)
{
    char text[64];
    snprintf(text, sizeof(text), "%.17g", v / unit);
    return strtod(text, nullptr) * unit;
}

// count configurations of 8 + (g mod 9) atoms of nkinds kinds (every kind
// at least once when nkinds > 1, in random shares), placed at random in
// slightly tilted cells of volumeLow to volumeHigh per atom, no two images
// closer than dmin.
inline std::vector<Config> configurations(int count, int nkinds, unsigned seed, double dmin, double volumeLow,
                                          double volumeHigh)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Config> list;
    for (int g = 0; g < count; ++g)
    {
        Config c;
        const int natom = 8 + g % 9;
        const double edge = std::cbrt(natom * (volumeLow + (volumeHigh - volumeLow) * unit(gen)));
        c.lattice = {edge, 0.0, 0.0, 0.3 * (unit(gen) - 0.5), edge, 0.0,
                     0.3 * (unit(gen) - 0.5), 0.3 * (unit(gen) - 0.5), edge};
        for (double& v : c.lattice) v = roundTrip(v, BOHR);

        // kinds: one of each, the rest at random
        for (int i = 0; i < natom; ++i)
        {
            c.kinds.push_back(i < nkinds ? i : (int) (unit(gen) * nkinds) % nkinds);
        }
        std::shuffle(c.kinds.begin(), c.kinds.end(), gen);

        const double* l = c.lattice.data();
        while ((int) c.x.size() < 3 * natom)
        {
            const double u = unit(gen), v = unit(gen), w = unit(gen);
            double p[3];
            for (int k = 0; k < 3; ++k) p[k] = roundTrip(u * l[k] + v * l[3 + k] + w * l[6 + k], BOHR);

            bool clear = true;
            for (size_t j = 0; clear && j < c.x.size(); j += 3)
                for (int na = -1; na <= 1; ++na)
                    for (int nb = -1; nb <= 1; ++nb)
                        for (int nc = -1; nc <= 1; ++nc)
                        {
                            double r2 = 0.0;
                            for (int k = 0; k < 3; ++k)
                            {
                                const double d = p[k] - (c.x[j + k] + na * l[k] + nb * l[3 + k] + nc * l[6 + k]);
                                r2 += d * d;
                            }
                            clear = clear && r2 > dmin * dmin;
                        }
            if (clear)
            {
                c.x.insert(c.x.end(), p, p + 3);
            }
        }
        list.push_back(c);
    }
    return list;
}

// The model's total energy (pairs within rc plus B of every atom, eV) and
// forces (eV/A) of a configuration.
inline double modelOf(const Config& c, const std::function<const pairsum::Coefs&(int, int)>& coefs,
                      const std::vector<double>& B, double rc, std::vector<double>* forces)
{
    double energy = pairsum::bruteForce(c.lattice.data(), c.x, c.kinds, coefs, rc, nullptr, forces);
    for (int kind : c.kinds) energy += B[kind];
    return energy;
}

// The data file of the configurations with the energies and forces of the
// model: header "N 0 Etot", lattice rows and atom lines (Etot/N as each
// atom's energy), in Rydberg and bohr.
inline std::string dataFile(const std::vector<Config>& configs, const std::vector<std::string>& labels,
                            const std::function<const pairsum::Coefs&(int, int)>& coefs,
                            const std::vector<double>& B, double rc)
{
    std::string text;
    char line[512];
    for (const Config& c : configs)
    {
        std::vector<double> forces;
        const double energy = modelOf(c, coefs, B, rc, &forces);
        const int natom = (int) c.kinds.size();
        snprintf(line, sizeof(line), "%d 0 %.17g\n", natom, energy / RYDBERG);
        text += line;
        for (int k = 0; k < 3; ++k)
        {
            snprintf(line, sizeof(line), "%.17g %.17g %.17g\n", c.lattice[3 * k] / BOHR, c.lattice[3 * k + 1] / BOHR,
                     c.lattice[3 * k + 2] / BOHR);
            text += line;
        }
        for (int i = 0; i < natom; ++i)
        {
            const double f = BOHR / RYDBERG;
            snprintf(line, sizeof(line), "%s %.17g %.17g %.17g %.17g %.17g %.17g %.17g 0 0 0 0 0\n",
                     labels[c.kinds[i]].c_str(), c.x[3 * i] / BOHR, c.x[3 * i + 1] / BOHR, c.x[3 * i + 2] / BOHR,
                     energy / natom / RYDBERG, forces[3 * i] * f, forces[3 * i + 1] * f, forces[3 * i + 2] * f);
            text += line;
        }
    }
    return text;
}

}

#endif
