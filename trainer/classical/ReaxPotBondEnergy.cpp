// Bond energy of every bond from its corrected bond orders.
#include "ReaxPot.h"

#include <cmath>

double reax_bond_energy(double BO, double BOpi, double BOpipi,
                        double De_sigma, double De_pi, double De_pipi, double p_be1, double p_be2,
                        double* dEdBO)
{
    // the sigma part can fall below zero (over-correction of an
    // under-coordinated pair, or a total neglected while a pi part remains);
    // its power term is then zero, which keeps the energy and its derivative
    // continuous at zero instead of taking a non-integer power of a negative
    const double sigma = BO - BOpi - BOpipi;
    const double power = sigma > 0.0 ? std::pow(sigma, p_be2) : 0.0;
    const double x = std::exp(p_be1 * (1.0 - power));

    const double dsigma = De_sigma * x * (p_be1 * p_be2 * power - 1.0);
    dEdBO[0] = dsigma;
    dEdBO[1] = -(De_pi + dsigma);
    dEdBO[2] = -(De_pipi + dsigma);

    return -De_sigma * sigma * x - De_pi * BOpi - De_pipi * BOpipi;
}

void ReaxPot::calculateBondEnergy()
{
    const int nb = this->numBonds;
    const bool withBond = (this->terms & REAX_TERM_BOND) != 0;
    this->dEdBOs_corr.assign(3 * (size_t) nb, 0.0);

    if (!withBond)
    {
        return;
    }

    this->bondEnergies.resize((size_t) nb);

#pragma omp parallel for schedule(static) if (this->threaded)
    for (int b = 0; b < nb; ++b)
    {
        const BondType& t = this->bondTypes[this->bondType[b]];
        const double* corr = &this->BOs_corr[3 * b];
        this->bondEnergies[b] = reax_bond_energy(corr[0], corr[1], corr[2], t.De_sigma, t.De_pi, t.De_pipi,
                                                 t.p_be1, t.p_be2, &this->dEdBOs_corr[3 * b]);
    }

    // each atom of the pair takes one half
    for (int b = 0; b < nb; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        this->energies[pair.i] += 0.5 * this->bondEnergies[b];
        this->energies[pair.j] += 0.5 * this->bondEnergies[b];
    }
}
