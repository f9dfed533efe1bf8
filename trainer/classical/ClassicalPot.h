#ifndef CLASSICALPOT_H_
#define CLASSICALPOT_H_

#include "Common.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "MyTimer.h"
#include "Property.h"

#include <lbfgs.h>

#include <memory>
#include <string>
#include <vector>

// Names of elements in the parameter file are single words of at most this
// many characters.
#define CLASSICAL_NAME_MAX 31

// End states of the fit (terminalMode).
enum ClassicalTerminalMode
{
    CLASSICAL_NOT_CONVERGED = 0,
    CLASSICAL_CONVERGED = 1,
    CLASSICAL_ALL_EPOCHS = 2,
    CLASSICAL_ILLEGAL_VALUES = 3,
    CLASSICAL_EXITED = 4
};

// The Lennard-Jones-like pair potential used as a classical reference. For
// each unordered pair of element kinds (a, b) the pair energy at distance
// r < rc is
//   V(r) = A1 phi12(r) + A2 phi10(r) + A3 phi8(r) + A4 phi6(r),
//   phiN(r) = r^-N - rc^-N + N rc^-(N+1) (r - rc),
// a shifted-force form that vanishes with its slope at rc, and 0 beyond; rc
// is the descriptor cut-off. Each element kind also has a constant B, which
// only the fit's model of the total energy includes.
//
// Pair (a, b) is stored at index min(a, b) + m (m + 1) / 2, m = max(a, b).
//
// The evaluation reads the parameters, the settings and the configuration
// only, so one object serves several threads at once on different
// configurations.
class ClassicalPot
{
public:
    ClassicalPot(const GeometrySet* geometrySet, const Property* property);
    virtual ~ClassicalPot();

    ClassicalPot(const ClassicalPot&) = delete;
    ClassicalPot& operator=(const ClassicalPot&) = delete;

    // Collective: every parameter set to 0, then read from the file on
    // rank 0 and broadcast. A missing file is an error.
    void initializePotential(const char* fileNameClass);

    // The general evaluator. withAtomEne: energy holds one entry per atom
    // (each atom receives half of the energy of each of its pairs), else a
    // single value. withSelfEne: B of its element is added per atom.
    // withForce: force (x y z per atom) receives the forces. withDerived:
    // dEdA1..4 (one entry per pair index) and, with withSelfEne, dEdB (one
    // per element) receive the derivatives of the energy by the parameters;
    // with withForce also dFdA1..4, row 3 i + c of atom i and component c,
    // one column per pair index (entry row * numPairs + pair). Every selected
    // output is cleared first; unselected ones may be null.
    void calculatePotential(const Geometry* geometry, bool withSelfEne, bool withAtomEne, bool withForce,
                            bool withDerived, real* energy, real* dEdA1, real* dEdA2, real* dEdA3,
                            real* dEdA4, real* dEdB, real* force, real* dFdA1, real* dFdA2,
                            real* dFdA3, real* dFdA4) const;

    // The three reference operations (pair energies only, never B). A null
    // configuration is accepted: nothing is done, and 0 is returned.
    // Results that are not numbers: the removal removes nothing and returns
    // the name of what is not finite (ENERGY_NAME or FORCE_NAME; null when
    // all is finite), the total energy is returned as it is for the caller
    // to judge, and energyAndForceOfPotential stops naming it.
    const char* removePotentialFrom(Geometry* geometry) const;
    real totalEnergyOfPotential(const Geometry* geometry) const;
    real energyAndForceOfPotential(const Geometry* geometry, real* energy, real* force) const;

    // The same with each atom's share of the virial W = -dE/de (a strain e
    // of cell and positions, r -> r (1 + e)) in atomVirial, 6 per atom in the
    // order xx yy zz xy xz yz: half of the term g d (x) d / r of each of its
    // pairs; the shares sum to the virial.
    real energyForceAndVirialOfPotential(const Geometry* geometry, real* energy, real* force,
                                         real* atomVirial) const;

    // The pair lines of a potential file ("A B A1 A2 A3 A4", the names of the
    // data set's element table) as the parameters, on this process alone;
    // every pair that no line names is 0, B is 0. sourceName: what messages
    // call the lines.
    void initializePotential(const std::vector<std::string>& pairLines, const char* sourceName);

    static constexpr const char* ENERGY_NAME = "energy of Lennard-Jones-like potential";
    static constexpr const char* FORCE_NAME = "force of Lennard-Jones-like potential";

    // The parameter file and its table of pair energies (collective), and
    // the listing on standard output (rank 0; accepted may be null, else one
    // flag per pair index, unaccepted pairs are marked).
    void storeParameters();
    void restoreParameters(bool restoreIfPossible);
    void printPotential();
    void showParameters(const bool* accepted) const;

    // The fit of the parameters to the training set (collective): L-BFGS
    // on the objective below, retried from repaired or random parameters
    // until the signs of the coefficients are acceptable, for at most
    // classicalTry tries; polls the stop file fileNameExit and writes the
    // parameter file fileNameClass with its table. Both names are borrowed.
    void optimizePotential(const char* fileNameClass, const char* fileNameExit);

    // The configurations the objective visits: the rank's ones in random
    // order, with their numbers and atoms summed over the ranks
    // (collective). optimizePotential calls it first.
    void arrangeGeometries();

    // The objective at the current parameters (collective, in this order):
    // the loss with its root-mean-square errors and gradient, then the
    // penalty on the pair energies below classicalLower, added to the
    // gradient.
    void deriveParametersForLossFunc();
    void deriveParametersForPenalty();

    real getLossFunc() const { return lossFunc; }
    real getPenalty() const { return penalty; }
    real getRmseEnergy() const { return rmseEnergy; }
    real getRmseForce() const { return rmseForce; }

    // The sign rules of the retries, by the coefficients of r^-12, r^-10,
    // r^-8 (and r^-6): a pair is accepted for the sign patterns (+, +, any),
    // (+, -, -) and (-, -, -) (0 counting as either sign); it has no core
    // when the three are all close to 0; an unaccepted pair is repaired
    // towards an accepted pattern.
    static bool isAcceptedPair(real A1, real A2, real A3);
    static bool hasNoCore(real A1, real A2, real A3);
    static void repairPair(real* A1, real* A2, real* A3, real* A4);

    static int pairIndex(int a, int b)
    {
        const int lo = a < b ? a : b;
        const int hi = a < b ? b : a;
        return lo + hi * (hi + 1) / 2;
    }

    int getNumElements() const { return numElements; }
    int getNumPairs() const { return numPairs; }

private:
    const GeometrySet* geometrySet;  // borrowed
    const Property* property;        // borrowed

    std::vector<real> paramA1;
    std::vector<real> paramA2;
    std::vector<real> paramA3;
    std::vector<real> paramA4;
    std::vector<real> paramB;

    // Gradient of the fit's objective by the parameters.
    std::vector<real> gradA1;
    std::vector<real> gradA2;
    std::vector<real> gradA3;
    std::vector<real> gradA4;
    std::vector<real> gradB;

    // State of the fit; unused by the reference operations.
    std::unique_ptr<MyTimer> allTimer;
    std::unique_ptr<MyTimer> epochTimer;
    std::vector<const Geometry*> geometries;
    int numGeomsMerged;
    int numAtomsMerged;
    int terminalMode;
    real lossFunc;
    real penalty;
    real rmseEnergy;
    real rmseForce;
    int lbfgsLength;
    int lbfgsEpoch;
    lbfgsfloatval_t* lbfgsData;  // allocated by each try

    const char* fileNameClass;  // borrowed
    const char* fileNameExit;   // borrowed

    int numElements;
    int numPairs;

    // Work arrays and partial sums of one thread of the loss loop, kept
    // from one evaluation to the next.
    struct LossWork
    {
        std::vector<real> dEdA[4];
        std::vector<real> dEdB;
        std::vector<real> force;
        std::vector<real> dFdA[4];
        std::vector<real> residual;
        std::vector<real> contracted;
        double lossEnergy;
        double lossForce;
        std::vector<double> gradEnergyA[4];
        std::vector<double> gradEnergyB;
        std::vector<double> gradForceA[4];

        void clear(int npair, int nelem);
    };
    std::vector<LossWork> lossWork;

    int lbfgsEvaluations;  // evaluations made by the running L-BFGS call

    // Pair energy V(r) of one pair index, 0 at and beyond the cut-off.
    real pairEnergy(int ipair, real r) const;

    void optimizeParameters();
    void packParameters(lbfgsfloatval_t* data) const;
    void unpackParameters(const lbfgsfloatval_t* data);
    void packGradient(const lbfgsfloatval_t* data, lbfgsfloatval_t* grad) const;

    // The objective at the current parameters; returns whether it meets
    // the convergence targets.
    bool evaluateParameters();
    lbfgsfloatval_t evaluateLBFGS(const lbfgsfloatval_t* data, lbfgsfloatval_t* grad);
    int progressLBFGS(real gnorm, int numLineSearch, real stepLength);
    void showCurrentEpoch(int iepoch, real gnorm, int numLineSearch, real stepLength) const;
    bool haveExitFile() const;
    int countIllegalValues() const;

    static lbfgsfloatval_t _evaluateLBFGS(void* instance, const lbfgsfloatval_t* x, lbfgsfloatval_t* g,
                                          int n, lbfgsfloatval_t step);
    static int _progressLBFGS(void* instance, const lbfgsfloatval_t* x, const lbfgsfloatval_t* g,
                              lbfgsfloatval_t fx, lbfgsfloatval_t xnorm, lbfgsfloatval_t gnorm,
                              lbfgsfloatval_t step, int n, int k, int ls);

    void readParameters(FILE* fp);

    // A pair line into the parameters when both its names are elements of
    // the set; false for a line that is no pair line.
    bool readPairLine(char* line, const std::vector<std::string>& names, const std::vector<int>& nameToSet);

    // calculatePotential, and with atomVirial (when not null) each atom's
    // share of the virial.
    void evaluatePotential(const Geometry* geometry, bool withSelfEne, bool withAtomEne, bool withForce,
                           bool withDerived, real* energy, real* dEdA1, real* dEdA2, real* dEdA3,
                           real* dEdA4, real* dEdB, real* force, real* dFdA1, real* dFdA2,
                           real* dFdA3, real* dFdA4, real* atomVirial) const;

    friend struct ClassicalPotTestAccess;
};

#endif
