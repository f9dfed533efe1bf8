// Forces of the bond-order terms: the energy derivatives that the bond,
// lone-pair and coordination energies left behind are carried back through
// the lone-pair sums, the corrected bond orders and deviations and the
// uncorrected bond orders to the distances. Each stage runs over all bonds
// before the next begins.
#include "ReaxPot.h"

void ReaxPot::calculateBondOrderForce()
{
    this->calculateBondOrderForce0();
    this->calculateBondOrderForce1();
    this->calculateBondOrderForce2();
    this->calculateBondOrderForce3();
    this->calculateBondOrderForce4();
}

// Through the lone-pair sums S_i = sum over bonds of (BOpi + BOpipi) T_j.
void ReaxPot::calculateBondOrderForce0()
{
    for (int b = 0; b < this->numBonds; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const int i = pair.i;
        const int j = pair.j;
        const double w = this->BOs_corr[3 * b + 1] + this->BOs_corr[3 * b + 2];

        const double dEdw = this->Tlps[i] * this->dEdSlps[j] + this->Tlps[j] * this->dEdSlps[i];
        this->dEdBOs_corr[3 * b + 1] += dEdw;
        this->dEdBOs_corr[3 * b + 2] += dEdw;

        this->dEdDeltas_corr[i] += this->dTlpdDeltas[i] * w * this->dEdSlps[j];
        this->dEdDeltas_corr[j] += this->dTlpdDeltas[j] * w * this->dEdSlps[i];
    }
}

// Through the corrected deviations, sums of the corrected total bond orders.
void ReaxPot::calculateBondOrderForce1()
{
    for (int b = 0; b < this->numBonds; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        this->dEdBOs_corr[3 * b] += this->dEdDeltas_corr[pair.i] + this->dEdDeltas_corr[pair.j];
    }
}

// From the corrected to the uncorrected bond orders and deviations.
void ReaxPot::calculateBondOrderForce2()
{
    const int nb = this->numBonds;
    this->dEdBOs_raw.resize(3 * (size_t) nb);
    this->dEdDeltas_raw.assign((size_t) this->numAtoms, 0.0);

    for (int b = 0; b < nb; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const double* dE = &this->dEdBOs_corr[3 * b];
        const double* s = &this->dBOdBOs[5 * b];
        const double* gi = &this->dBOdDeltas[6 * b];
        const double* gj = gi + 3;

        // every uncorrected component enters the uncorrected total
        const double x = s[0] * dE[0] + s[3] * dE[1] + s[4] * dE[2];
        double* raw = &this->dEdBOs_raw[3 * b];
        raw[0] = x;
        raw[1] = x + s[1] * dE[1];
        raw[2] = x + s[2] * dE[2];

        this->dEdDeltas_raw[pair.i] += dE[0] * gi[0] + dE[1] * gi[1] + dE[2] * gi[2];
        this->dEdDeltas_raw[pair.j] += dE[0] * gj[0] + dE[1] * gj[1] + dE[2] * gj[2];
    }
}

// Through the uncorrected deviations, in which every component counts fully.
void ReaxPot::calculateBondOrderForce3()
{
    for (int b = 0; b < this->numBonds; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const double dDelta = this->dEdDeltas_raw[pair.i] + this->dEdDeltas_raw[pair.j];
        double* raw = &this->dEdBOs_raw[3 * b];
        raw[0] += dDelta;
        raw[1] += dDelta;
        raw[2] += dDelta;
    }
}

// To the distances: equal and opposite forces on the two atoms of a bond.
void ReaxPot::calculateBondOrderForce4()
{
    double* forces = this->forces.data();

    for (int b = 0; b < this->numBonds; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const double* raw = &this->dEdBOs_raw[3 * b];
        const double* drs = &this->dBOdrs_raw[3 * b];
        const double q = (raw[0] * drs[0] + raw[1] * drs[1] + raw[2] * drs[2]) / this->bondLengths[b];

        double* fi = &forces[3 * pair.i];
        double* fj = &forces[3 * pair.j];
        fi[0] += q * pair.dx;
        fi[1] += q * pair.dy;
        fi[2] += q * pair.dz;
        fj[0] -= q * pair.dx;
        fj[1] -= q * pair.dy;
        fj[2] -= q * pair.dz;

        if (this->withVirial)
        {
            this->addPairVirial(pair, q);
        }
    }
}
