// The Lennard-Jones-like pair potential: the fit of its parameters to the
// training set by L-BFGS, retried from repaired or random parameters until
// the signs of the coefficients are acceptable.
//
// The L-BFGS vector runs element by element: for element i the pairs (k, i),
// k = 0 .. i, each as [sqrt(A1), A2, A3, A4], then B(i). The coefficient of
// r^-12 is carried by its square root, so it never turns negative.
//
// Every rank runs the same L-BFGS: the objective is summed over the ranks
// and rank 0's vector and gradient are broadcast at every evaluation.

#include "ClassicalPot.h"
#include "LBFGSSettings.h"
#include "MyMPI.h"
#include "Random.h"

#include <algorithm>
#include <memory>

// Start values of the coefficient of r^-12 (fixed, and the upper end of the
// random ones).
#define START_A1 ((real) 10000)

#define DEFAULT_LBFGS_MEMORY 32
#define LBFGS_EPSILON 1.0e-6

// A fit meets its targets only with a penalty at most this.
#define PENALTY_TARGET ((real) 1.0e-6)

// Coefficients below this (in magnitude) form no repulsive core.
#define NO_CORE_LIMIT ((real) 1.0e-6)

// The smallest coefficient of r^-12 that a repair leaves.
#define REPAIR_A1 ((real) 0.01)

namespace
{

void printLine(const char* text)
{
    if (mympi_is_root())
    {
        printf("%s\n", text);
        fflush(stdout);
    }
}

// liblbfgs's name of a return status.
const char* lbfgsStatusName(int status)
{
    switch (status)
    {
    case LBFGSERR_OUTOFMEMORY:               return "insufficient memory";
    case LBFGSERR_INVALID_N:                 return "invalid number of variables";
    case LBFGSERR_INVALID_N_SSE:             return "invalid number of variables for SSE";
    case LBFGSERR_INVALID_X_SSE:             return "variables not aligned for SSE";
    case LBFGSERR_INVALID_EPSILON:           return "invalid epsilon";
    case LBFGSERR_INVALID_TESTPERIOD:        return "invalid past";
    case LBFGSERR_INVALID_DELTA:             return "invalid delta";
    case LBFGSERR_INVALID_LINESEARCH:        return "invalid linesearch";
    case LBFGSERR_INVALID_MINSTEP:           return "invalid min_step";
    case LBFGSERR_INVALID_MAXSTEP:           return "invalid max_step";
    case LBFGSERR_INVALID_FTOL:              return "invalid ftol";
    case LBFGSERR_INVALID_WOLFE:             return "invalid wolfe";
    case LBFGSERR_INVALID_GTOL:              return "invalid gtol";
    case LBFGSERR_INVALID_XTOL:              return "invalid xtol";
    case LBFGSERR_INVALID_MAXLINESEARCH:     return "invalid max_linesearch";
    case LBFGSERR_INVALID_ORTHANTWISE:       return "invalid orthantwise_c";
    case LBFGSERR_INVALID_ORTHANTWISE_START: return "invalid orthantwise_start";
    case LBFGSERR_INVALID_ORTHANTWISE_END:   return "invalid orthantwise_end";
    default:                                 return "error";
    }
}

bool isFinite(real value)
{
    return std::isfinite(value);
}

}

bool ClassicalPot::isAcceptedPair(real A1, real A2, real A3)
{
    return (A1 >= ZERO && A2 >= ZERO)
        || (A1 >= ZERO && A2 <= ZERO && A3 <= ZERO)
        || (A1 <= ZERO && A2 <= ZERO && A3 <= ZERO);
}

bool ClassicalPot::hasNoCore(real A1, real A2, real A3)
{
    return fabs(A1) < NO_CORE_LIMIT && fabs(A2) < NO_CORE_LIMIT && fabs(A3) < NO_CORE_LIMIT;
}

void ClassicalPot::repairPair(real* A1, real* A2, real* A3, real* A4)
{
    if (*A4 > ZERO)
    {
        *A1 = std::max(REPAIR_A1, *A1);
        *A2 = std::max(ZERO, *A2);
        *A3 = std::max(ZERO, *A3);
    }
    else if (*A3 > ZERO)
    {
        *A1 = std::max(REPAIR_A1, *A1);
        *A2 = std::max(ZERO, *A2);
    }
    else if (*A2 > ZERO)
    {
        *A1 = std::max(REPAIR_A1, *A1);
    }
    else
    {
        *A1 = REPAIR_A1;
    }
}

void ClassicalPot::packParameters(lbfgsfloatval_t* data) const
{
    int at = 0;
    for (int ielem = 0; ielem < this->numElements; ++ielem)
    {
        for (int kelem = 0; kelem <= ielem; ++kelem)
        {
            const int k = pairIndex(kelem, ielem);
            data[at++] = sqrt(std::max(0.0, (double) this->paramA1[k]));
            data[at++] = (double) this->paramA2[k];
            data[at++] = (double) this->paramA3[k];
            data[at++] = (double) this->paramA4[k];
        }
        data[at++] = (double) this->paramB[ielem];
    }
}

void ClassicalPot::unpackParameters(const lbfgsfloatval_t* data)
{
    int at = 0;
    for (int ielem = 0; ielem < this->numElements; ++ielem)
    {
        for (int kelem = 0; kelem <= ielem; ++kelem)
        {
            const int k = pairIndex(kelem, ielem);
            this->paramA1[k] = (real) (data[at] * data[at]);
            this->paramA2[k] = (real) data[at + 1];
            this->paramA3[k] = (real) data[at + 2];
            this->paramA4[k] = (real) data[at + 3];
            at += 4;
        }
        this->paramB[ielem] = (real) data[at++];
    }
}

void ClassicalPot::packGradient(const lbfgsfloatval_t* data, lbfgsfloatval_t* grad) const
{
    int at = 0;
    for (int ielem = 0; ielem < this->numElements; ++ielem)
    {
        for (int kelem = 0; kelem <= ielem; ++kelem)
        {
            const int k = pairIndex(kelem, ielem);
            grad[at] = 2.0 * data[at] * (double) this->gradA1[k];
            grad[at + 1] = (double) this->gradA2[k];
            grad[at + 2] = (double) this->gradA3[k];
            grad[at + 3] = (double) this->gradA4[k];
            at += 4;
        }
        grad[at] = (double) this->gradB[ielem];
        at++;
    }
}

bool ClassicalPot::evaluateParameters()
{
    this->deriveParametersForLossFunc();
    this->deriveParametersForPenalty();

    return this->penalty <= PENALTY_TARGET
        && (!this->property->hasCoefEnergy() || this->rmseEnergy <= this->property->getRmseEnergy())
        && (!this->property->hasCoefForce() || this->rmseForce <= this->property->getRmseForce());
}

lbfgsfloatval_t ClassicalPot::evaluateLBFGS(const lbfgsfloatval_t* data, lbfgsfloatval_t* grad)
{
    this->lbfgsEvaluations++;

    // Every rank goes on with rank 0's vector (data is the optimiser's own
    // array, so each rank's optimiser continues from it).
    mympi_share(const_cast<lbfgsfloatval_t*>(data), this->lbfgsLength);
    this->unpackParameters(data);

    // The verdict belongs to the parameters of this evaluation only: a trial
    // point of a line search that met the targets and was then left behind
    // does not end the fit.
    this->terminalMode = this->evaluateParameters() ? CLASSICAL_CONVERGED : CLASSICAL_NOT_CONVERGED;

    this->packGradient(data, grad);
    mympi_share(grad, this->lbfgsLength);

    return (lbfgsfloatval_t) this->lossFunc + (lbfgsfloatval_t) this->penalty;
}

lbfgsfloatval_t ClassicalPot::_evaluateLBFGS(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g,
                                             int n, lbfgsfloatval_t step)
{
    (void) n;
    (void) step;
    return ((ClassicalPot*) instance)->evaluateLBFGS(x, g);
}

int ClassicalPot::_progressLBFGS(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g,
                                 lbfgsfloatval_t fx, lbfgsfloatval_t xnorm, lbfgsfloatval_t gnorm,
                                 lbfgsfloatval_t step, int n, int k, int ls)
{
    (void) x;
    (void) g;
    (void) fx;
    (void) xnorm;
    (void) n;
    (void) k;
    return ((ClassicalPot*) instance)->progressLBFGS((real) gnorm, ls, (real) step);
}

int ClassicalPot::progressLBFGS(real gnorm, int numLineSearch, real stepLength)
{
    this->lbfgsEpoch++;
    this->epochTimer->stop();
    this->allTimer->record();
    this->showCurrentEpoch(this->lbfgsEpoch, gnorm, numLineSearch, stepLength);

    if (this->terminalMode == CLASSICAL_CONVERGED)
    {
        return 1;
    }

    if (this->haveExitFile())
    {
        this->terminalMode = CLASSICAL_EXITED;
        return 1;
    }

    if (this->lbfgsEpoch < this->property->getEpochs())
    {
        this->epochTimer->reset();
        this->epochTimer->start();
        return 0;
    }

    this->terminalMode = CLASSICAL_ALL_EPOCHS;
    return 1;
}

void ClassicalPot::showCurrentEpoch(int iepoch, real gnorm, int numLineSearch, real stepLength) const
{
    (void) gnorm;
    (void) numLineSearch;
    (void) stepLength;

    if (!mympi_is_root())
    {
        return;
    }

    char wall[256];
    char epoch[256];
    this->allTimer->toShortString(wall);
    this->epochTimer->toShortString(epoch);
    printf("  #.%6d  RMSE(E):%10.3e  RMSE(F):%10.3e  Loss:%10.3e  Time[ wall=%s epoch=%s ]\n", iepoch,
           (double) this->rmseEnergy, (double) this->rmseForce, (double) this->lossFunc, wall, epoch);
    fflush(stdout);
}

bool ClassicalPot::haveExitFile() const
{
    return mympi_root_take_file(this->fileNameExit);
}

int ClassicalPot::countIllegalValues() const
{
    int count = 0;
    for (int k = 0; k < this->numPairs; ++k)
    {
        if (!isFinite(this->paramA1[k]) || !isFinite(this->paramA2[k]) || !isFinite(this->paramA3[k])
            || !isFinite(this->paramA4[k]))
        {
            count++;
        }
    }
    for (int e = 0; e < this->numElements; ++e)
    {
        if (!isFinite(this->paramB[e]))
        {
            count++;
        }
    }
    if (!isFinite(this->lossFunc) || !isFinite(this->penalty) || !isFinite(this->rmseEnergy)
        || !isFinite(this->rmseForce))
    {
        count++;
    }
    return count;
}

void ClassicalPot::optimizeParameters()
{
    this->lbfgsLength = 4 * this->numPairs + this->numElements;
    if (this->lbfgsLength < 1)
    {
        stop_by_error("data length of L-BFGS is not positive.");
    }

    this->lbfgsData = lbfgs_malloc(this->lbfgsLength);
    if (this->lbfgsData == nullptr)
    {
        stop_by_error("cannot allocate data of L-BFGS.");
    }
    std::vector<lbfgsfloatval_t> scratch((size_t) this->lbfgsLength);

    lbfgs_parameter_t param;
    lbfgs_settings(this->property, this->property->getLBFGS() > 0 ? this->property->getLBFGS() : DEFAULT_LBFGS_MEMORY,
                   LBFGS_EPSILON, &param);

    this->lbfgsEpoch = 0;
    this->terminalMode = CLASSICAL_NOT_CONVERGED;

    while (true)
    {
        const int epochsBefore = this->lbfgsEpoch;

        // each run starts from the current parameters with an empty memory
        this->packParameters(this->lbfgsData);
        const std::vector<real> backup[5] = {this->paramA1, this->paramA2, this->paramA3, this->paramA4,
                                             this->paramB};

        this->lbfgsEvaluations = 0;
        lbfgsfloatval_t value = 0.0;
        const int status = lbfgs(this->lbfgsLength, this->lbfgsData, &value, _evaluateLBFGS, _progressLBFGS,
                                 this, &param);

        if (status < 0 && this->lbfgsEvaluations == 0)
        {
            // refused before the first evaluation: the settings or the memory
            lbfgs_free(this->lbfgsData);
            this->lbfgsData = nullptr;
            stop_by_format("L-BFGS cannot start: %s (status %d).", lbfgsStatusName(status), status);
        }

        if (status == LBFGS_SUCCESS || status == LBFGS_ALREADY_MINIMIZED)
        {
            this->terminalMode = CLASSICAL_CONVERGED;
            break;
        }

        if (this->lbfgsEpoch == epochsBefore)
        {
            // not a single iteration: the parameters this run started from
            // stand, with their own errors
            this->paramA1 = backup[0];
            this->paramA2 = backup[1];
            this->paramA3 = backup[2];
            this->paramA4 = backup[3];
            this->paramB = backup[4];
            this->evaluateParameters();
            this->terminalMode = CLASSICAL_CONVERGED;
            break;
        }

        if (status < 0)
        {
            // liblbfgs stopped on an error and returned its last accepted
            // point: the parameters, errors and verdict are that point's, not
            // those of the trial it rejected
            this->evaluateLBFGS(this->lbfgsData, scratch.data());
        }

        if (this->terminalMode != CLASSICAL_NOT_CONVERGED)
        {
            break;
        }
    }

    int illegal = 0;
    if (mympi_is_root())
    {
        illegal = this->countIllegalValues();
    }
    mympi_share(&illegal, 1);
    if (illegal > 0)
    {
        this->terminalMode = CLASSICAL_ILLEGAL_VALUES;
    }

    if (this->lbfgsEpoch == 0)
    {
        this->epochTimer->stop();
        this->allTimer->record();
        this->showCurrentEpoch(1, ZERO, 0, ZERO);
    }

    lbfgs_free(this->lbfgsData);
    this->lbfgsData = nullptr;
}

void ClassicalPot::optimizePotential(const char* fileNameClass, const char* fileNameExit)
{
    this->allTimer.reset(new MyTimer());
    this->epochTimer.reset(new MyTimer());
    this->allTimer->start();
    this->epochTimer->start();

    this->fileNameClass = fileNameClass;
    this->fileNameExit = fileNameExit;

    printLine("  * L-BFGS optimizer is used.\n");
    printLine("  * Full-batch algorithm is used.\n");

    this->arrangeGeometries();

    const int npair = this->numPairs;
    std::fill(this->paramA1.begin(), this->paramA1.end(), START_A1);
    std::fill(this->paramA2.begin(), this->paramA2.end(), ZERO);
    std::fill(this->paramA3.begin(), this->paramA3.end(), ZERO);
    std::fill(this->paramA4.begin(), this->paramA4.end(), ZERO);
    std::fill(this->paramB.begin(), this->paramB.end(), ZERO);
    for (std::vector<real>* grad : {&this->gradA1, &this->gradA2, &this->gradA3, &this->gradA4, &this->gradB})
    {
        std::fill(grad->begin(), grad->end(), ZERO);
    }

    if (this->property->getRestart() != 0)
    {
        fflush(stdout);
        this->restoreParameters(true);
    }

    // a stop file left from an earlier run does not stop this one
    this->haveExitFile();

    printLine("  Classical Potential's Optimization:\n");

    // Per pair: its signs accepted by the last classification (no marks
    // before the first), and the flags of the last restart.
    std::unique_ptr<bool[]> accepted(new bool[npair]);
    std::unique_ptr<bool[]> remembered(new bool[npair]);
    std::fill(accepted.get(), accepted.get() + npair, true);
    std::fill(remembered.get(), remembered.get() + npair, true);

    bool illegal = false;
    const int ntry = this->property->getClassicalTry();
    this->terminalMode = CLASSICAL_NOT_CONVERGED;

    for (int itry = 0; itry < ntry; ++itry)
    {
        this->optimizeParameters();

        if (this->terminalMode == CLASSICAL_EXITED)
        {
            break;
        }

        bool randomRestart = true;
        if (this->terminalMode == CLASSICAL_CONVERGED)
        {
            int counts[2] = {0, 0};  // accepted, without a core
            for (int k = 0; k < npair; ++k)
            {
                accepted[k] = isAcceptedPair(this->paramA1[k], this->paramA2[k], this->paramA3[k]);
                counts[0] += accepted[k] ? 1 : 0;
                counts[1] += hasNoCore(this->paramA1[k], this->paramA2[k], this->paramA3[k]) ? 1 : 0;
            }
            mympi_share(counts, 2);

            if (counts[1] < npair)
            {
                if (counts[0] >= npair)
                {
                    break;
                }

                // the same pairs failed as before the last repair: keep them
                int unchanged = 0;
                if (itry >= 1 && mympi_is_root())
                {
                    unchanged = std::equal(accepted.get(), accepted.get() + npair, remembered.get()) ? 1 : 0;
                }
                mympi_share(&unchanged, 1);
                if (unchanged != 0)
                {
                    break;
                }

                randomRestart = false;
            }
        }

        if (itry >= ntry - 1)
        {
            illegal = this->terminalMode == CLASSICAL_ILLEGAL_VALUES;
            this->terminalMode = CLASSICAL_NOT_CONVERGED;
            break;
        }

        if (mympi_is_root())
        {
            printf("\n");
            this->showParameters(accepted.get());
        }

        if (randomRestart)
        {
            for (int k = 0; k < npair; ++k)
            {
                this->paramA1[k] = START_A1 * random_real();
                this->paramA2[k] = ZERO;
                this->paramA3[k] = ZERO;
                this->paramA4[k] = ZERO;
                remembered[k] = true;
            }
            std::fill(this->paramB.begin(), this->paramB.end(), ZERO);
        }
        else
        {
            for (int k = 0; k < npair; ++k)
            {
                remembered[k] = accepted[k];
                if (!accepted[k])
                {
                    repairPair(&this->paramA1[k], &this->paramA2[k], &this->paramA3[k], &this->paramA4[k]);
                }
            }
        }

        mympi_share(this->paramA1.data(), npair);
        mympi_share(this->paramA2.data(), npair);
        mympi_share(this->paramA3.data(), npair);
        mympi_share(this->paramA4.data(), npair);

        if (mympi_is_root())
        {
            printf("  * Try to optimize again (%d).\n\n", itry + 1);
            fflush(stdout);
        }
    }

    if (this->terminalMode == CLASSICAL_CONVERGED)
    {
        printLine("\n  Converged.\n");
    }
    else if (this->terminalMode == CLASSICAL_EXITED)
    {
        printLine("\n  Exited by user.\n");
    }
    else
    {
        printLine("\n  NOT converged.\n");
    }

    if (illegal)
    {
        // nothing worth keeping: the files of an earlier fit stay as they are
        stop_by_format("values of the Lennard-Jones-like fit are not finite: %s is not written.",
                       this->fileNameClass);
    }

    if (mympi_is_root())
    {
        this->showParameters(nullptr);
    }
    this->storeParameters();
    this->printPotential();

    this->allTimer->stopAndShowWallTime(mympi_is_root());

    this->geometries.clear();
    this->allTimer.reset();
    this->epochTimer.reset();
}
