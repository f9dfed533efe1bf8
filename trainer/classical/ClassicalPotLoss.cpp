// The Lennard-Jones-like pair potential: the objective of its fit, a loss
// over the training configurations of all ranks plus a penalty on the pair
// energies, with the gradient by the parameters.
//
// With G configurations of M atoms in all (every rank), E_g the model's
// total energy of configuration g (pairs and B of every atom) and n_g its
// number of atoms:
//   lossEnergy = sum_g ((E_g - E_g^ref) / n_g)^2 / G
//   lossForce  = sum_g sum_atoms |F - F^ref|^2 / (3 M)
//   loss       = cE lossEnergy + cF lossForce
// (with sqrtLoss the two terms are replaced by their square roots, the
// root-mean-square errors). The penalty adds (V(r) - L)^2 / 1000 for every
// pair and every point r of a grid of 1000 distances at which the pair
// energy V lies below the lower bound L = classicalLower.

#include "ClassicalPot.h"
#include "ClassicalPotTerms.h"
#include "MyMPI.h"
#include "NNBlas.h"
#include "Random.h"

#include <omp.h>

#include <algorithm>

using classical::CutoffPowers;
using classical::PairTerms;

// The penalty grid: i x 0.01 Angstrom, i = 1 .. 1000.
#define PENALTY_POINTS 1000
#define PENALTY_STEP ((real) 0.01)

// With the square-root loss, an error at or below this passes no gradient.
#define SQRT_LOSS_FLOOR 1.0e-6

void ClassicalPot::LossWork::clear(int npair, int nelem)
{
    this->lossEnergy = 0.0;
    this->lossForce = 0.0;
    for (int m = 0; m < 4; ++m)
    {
        this->dEdA[m].resize((size_t) npair);
        this->gradEnergyA[m].assign((size_t) npair, 0.0);
        this->gradForceA[m].assign((size_t) npair, 0.0);
    }
    this->dEdB.resize((size_t) nelem);
    this->gradEnergyB.assign((size_t) nelem, 0.0);
    this->contracted.resize((size_t) npair);
}

void ClassicalPot::arrangeGeometries()
{
    if (this->numElements <= 0)
    {
        stop_by_error("number of elements is not positive.");
    }

    // decided together, so that rank 0 reports a rank without configurations
    const int ngeom = this->geometrySet->getNumGeometries();
    int fewest = ngeom;
    mympi_min(&fewest, 1);
    if (fewest <= 0)
    {
        stop_by_error("number of geometries is not positive.");
    }

    // random order (it changes only the order of summation)
    std::vector<int> order((size_t) ngeom);
    for (int i = 0; i < ngeom; ++i)
    {
        order[i] = i;
    }
    for (int j = ngeom; j >= 2; --j)
    {
        int t = (int) (((real) j) * random_real());
        t = std::max(0, std::min(ngeom - 1, t));
        if (t != j - 1)
        {
            std::swap(order[t], order[j - 1]);
        }
    }

    this->geometries.assign((size_t) ngeom, nullptr);
    int counts[2] = {ngeom, 0};
    for (int i = 0; i < ngeom; ++i)
    {
        this->geometries[i] = this->geometrySet->getGeometry(order[i]);
        counts[1] += this->geometries[i]->getNumAtoms();
    }

    mympi_sum(counts, 2);
    this->numGeomsMerged = counts[0];
    this->numAtomsMerged = counts[1];
}

void ClassicalPot::deriveParametersForLossFunc()
{
    const int npair = this->numPairs;
    const int nelem = this->numElements;
    const int ngeom = (int) this->geometries.size();
    const double numGeoms = (double) std::max(1, this->numGeomsMerged);
    const double fscale = 1.0 / (3.0 * (double) std::max(1, this->numAtomsMerged));

    // Each thread sums into its own entry; the entries are added up in
    // thread order afterwards, so that an evaluation repeats bit for bit.
    const int nthread = std::max(1, omp_get_max_threads());
    if ((int) this->lossWork.size() < nthread)
    {
        this->lossWork.resize((size_t) nthread);
    }
    for (LossWork& work : this->lossWork)
    {
        work.clear(npair, nelem);
    }

#pragma omp parallel
    {
        LossWork& work = this->lossWork[(size_t) omp_get_thread_num()];

#pragma omp for schedule(static)
        for (int igeom = 0; igeom < ngeom; ++igeom)
        {
            const Geometry* geometry = this->geometries[igeom];
            const int natom = geometry->getNumAtoms();
            const int nrow = 3 * natom;

            if (work.force.size() < (size_t) nrow)
            {
                work.force.resize((size_t) nrow);
                work.residual.resize((size_t) nrow);
                for (int m = 0; m < 4; ++m)
                {
                    work.dFdA[m].resize((size_t) nrow * (size_t) npair);
                }
            }

            real energy = ZERO;
            this->calculatePotential(geometry, true, false, true, true, &energy,
                                     work.dEdA[0].data(), work.dEdA[1].data(), work.dEdA[2].data(),
                                     work.dEdA[3].data(), work.dEdB.data(), work.force.data(),
                                     work.dFdA[0].data(), work.dFdA[1].data(), work.dFdA[2].data(),
                                     work.dFdA[3].data());

            // energy per atom
            const double escale = 1.0 / ((double) natom * (double) natom) / numGeoms;
            const double delta = (double) energy - (double) geometry->getTotEnergy();
            work.lossEnergy += escale * delta * delta;

            const double coef = 2.0 * escale * delta;
            for (int m = 0; m < 4; ++m)
            {
                for (int k = 0; k < npair; ++k)
                {
                    work.gradEnergyA[m][k] += coef * (double) work.dEdA[m][k];
                }
            }
            for (int e = 0; e < nelem; ++e)
            {
                work.gradEnergyB[e] += coef * (double) work.dEdB[e];
            }

            // forces: the residuals, contracted with the force derivatives
            for (int iatom = 0; iatom < natom; ++iatom)
            {
                const real* fref = geometry->getForce(iatom);
                for (int c = 0; c < 3; ++c)
                {
                    const double diff = (double) work.force[3 * iatom + c] - (double) fref[c];
                    work.lossForce += fscale * diff * diff;
                    work.residual[3 * iatom + c] = (real) (2.0 * fscale * diff);
                }
            }

            for (int m = 0; m < 4; ++m)
            {
                nnblas_gemv('N', npair, nrow, ONE, work.dFdA[m].data(), npair, work.residual.data(), 1,
                            ZERO, work.contracted.data(), 1);
                for (int k = 0; k < npair; ++k)
                {
                    work.gradForceA[m][k] += (double) work.contracted[k];
                }
            }
        }
    }

    // this rank's sums, then over the ranks
    double losses[2] = {0.0, 0.0};
    std::vector<double> gradEnergy(4 * (size_t) npair + nelem, 0.0);
    std::vector<double> gradForce(4 * (size_t) npair, 0.0);
    for (const LossWork& work : this->lossWork)
    {
        losses[0] += work.lossEnergy;
        losses[1] += work.lossForce;
        for (int m = 0; m < 4; ++m)
        {
            for (int k = 0; k < npair; ++k)
            {
                gradEnergy[m * npair + k] += work.gradEnergyA[m][k];
                gradForce[m * npair + k] += work.gradForceA[m][k];
            }
        }
        for (int e = 0; e < nelem; ++e)
        {
            gradEnergy[4 * npair + e] += work.gradEnergyB[e];
        }
    }

    mympi_sum(losses, 2);

    const double rmseE = sqrt(std::max(0.0, losses[0]));
    const double rmseF = sqrt(std::max(0.0, losses[1]));
    this->rmseEnergy = (real) rmseE;
    this->rmseForce = (real) rmseF;

    double termEnergy = losses[0];
    double termForce = losses[1];
    double scaleEnergy = 1.0;
    double scaleForce = 1.0;
    if (this->property->getSqrtLoss() != 0)
    {
        termEnergy = rmseE;
        termForce = rmseF;
        scaleEnergy = rmseE > SQRT_LOSS_FLOOR ? 0.5 / rmseE : 0.0;
        scaleForce = rmseF > SQRT_LOSS_FLOOR ? 0.5 / rmseF : 0.0;
    }

    const double coefEnergy = this->property->hasCoefEnergy() ? (double) this->property->getCoefEnergy() : 0.0;
    const double coefForce = this->property->hasCoefForce() ? (double) this->property->getCoefForce() : 0.0;
    this->lossFunc = (real) (coefEnergy * termEnergy + coefForce * termForce);

    // the gradient of the loss, summed over the ranks
    const double cE = coefEnergy * scaleEnergy;
    const double cF = coefForce * scaleForce;
    std::vector<double> grad(4 * (size_t) npair + nelem);
    for (int i = 0; i < 4 * npair; ++i)
    {
        grad[i] = cE * gradEnergy[i] + cF * gradForce[i];
    }
    for (int e = 0; e < nelem; ++e)
    {
        grad[4 * npair + e] = cE * gradEnergy[4 * npair + e];
    }

    mympi_sum(grad.data(), (int) grad.size());

    std::vector<real>* gradA[4] = {&this->gradA1, &this->gradA2, &this->gradA3, &this->gradA4};
    for (int m = 0; m < 4; ++m)
    {
        for (int k = 0; k < npair; ++k)
        {
            (*gradA[m])[k] = (real) grad[m * npair + k];
        }
    }
    for (int e = 0; e < nelem; ++e)
    {
        this->gradB[e] = (real) grad[4 * npair + e];
    }
}

void ClassicalPot::deriveParametersForPenalty()
{
    const int npair = this->numPairs;
    const int nelem = this->numElements;

    // penalty, then its gradient by A1 .. A4 (pair index within each)
    std::vector<double> values(1 + 4 * (size_t) npair, 0.0);

    if (mympi_is_root())
    {
        const CutoffPowers cut(this->property->getRcutoff());
        const double lower = (double) this->property->getClassicalLower();
        double* grad = &values[1];

        for (int i = 1; i <= PENALTY_POINTS; ++i)
        {
            const real r = ((real) i) * PENALTY_STEP;
            const real r2 = r * r;
            const bool inside = cut.active && r2 < cut.rc2;
            const PairTerms t(cut, inside ? r2 : ONE, inside ? r : ONE, false);
            const double phi[4] = {(double) t.phi12, (double) t.phi10, (double) t.phi8, (double) t.phi6};

            for (int jelem = 0; jelem < nelem; ++jelem)
            {
                for (int kelem = 0; kelem <= jelem; ++kelem)
                {
                    const int k = pairIndex(kelem, jelem);
                    if (!inside)
                    {
                        // the pair energy is 0 here, whatever the coefficients
                        if (lower > 0.0)
                        {
                            values[0] += lower * lower;
                        }
                        continue;
                    }

                    const real energy = this->paramA1[k] * t.phi12 + this->paramA2[k] * t.phi10
                                      + this->paramA3[k] * t.phi8 + this->paramA4[k] * t.phi6;
                    const double d = (double) energy - lower;
                    if (d < 0.0)
                    {
                        values[0] += d * d;
                        for (int m = 0; m < 4; ++m)
                        {
                            grad[m * npair + k] += 2.0 * d * phi[m];
                        }
                    }
                }
            }
        }

        for (double& value : values)
        {
            value /= (double) PENALTY_POINTS;
        }
    }

    mympi_wait();
    mympi_share(values.data(), (int) values.size());

    this->penalty = (real) values[0];
    std::vector<real>* gradA[4] = {&this->gradA1, &this->gradA2, &this->gradA3, &this->gradA4};
    for (int m = 0; m < 4; ++m)
    {
        for (int k = 0; k < npair; ++k)
        {
            (*gradA[m])[k] += (real) values[1 + m * npair + k];
        }
    }
}
