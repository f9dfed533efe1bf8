#ifndef CLASSICALPOT_H_
#define CLASSICALPOT_H_

#include "Common.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "MyTimer.h"
#include "Property.h"

#include <lbfgs.h>

#include <memory>
#include <vector>

// Names of elements in the parameter file are single words of at most this
// many characters.
#define CLASSICAL_NAME_MAX 31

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
    void removePotentialFrom(Geometry* geometry) const;
    real totalEnergyOfPotential(const Geometry* geometry) const;
    real energyAndForceOfPotential(const Geometry* geometry, real* energy, real* force) const;

    // The parameter file and its table of pair energies (collective), and
    // the listing on standard output (rank 0; accepted may be null, else one
    // flag per pair index, unaccepted pairs are marked).
    void storeParameters();
    void restoreParameters(bool restoreIfPossible);
    void printPotential();
    void showParameters(const bool* accepted) const;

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
    lbfgsfloatval_t* lbfgsData;

    const char* fileNameClass;  // borrowed
    const char* fileNameExit;   // borrowed

    int numElements;
    int numPairs;

    // Pair energy V(r) of one pair index, 0 at and beyond the cut-off.
    real pairEnergy(int ipair, real r) const;

    void readParameters(FILE* fp);

    friend struct ClassicalPotTestAccess;
};

#endif
