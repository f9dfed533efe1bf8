/*
 * Keeps the trainer's settings as plain fields behind const getters, so numerical code can use a
 * value without knowing which input supplied it. A static table of rows ties keys to int and real
 * members, and the same rows drive defaults, parsing, checks, template output, stored headers and
 * the exchange between processes. Words with a fixed set of meanings are held as the integer codes
 * defined first. Rank 0 has to finish reading before shareProperty runs, and the other ranks can
 * rely on the getters only after it.
 */
#ifndef PROPERTY_H_
#define PROPERTY_H_

#include "Common.h"

#include <vector>

namespace settings
{
// Declarations are enough here because the class only names these templates in a reference and in
// a function's return type. Code that defines or calls tableRows() needs the full SettingsTable.h.
template <class R> struct Row;
template <class R> class Table;
}

#define SYMM_FUNC_NULL      0
#define SYMM_FUNC_MANYBODY  1
#define SYMM_FUNC_BEHLER    2
#define SYMM_FUNC_CHEBYSHEV 3

// A choice row with a place in a stored header is matched there by number, not by word: a 4 is
// compared with the row's codes and kept as ACTIVATION_ELU. Renumbering such codes would therefore
// change the meaning of headers already written, so new values belong at the end.
#define ACTIVATION_NULL     0
#define ACTIVATION_ASIS     1
#define ACTIVATION_SIGMOID  2
#define ACTIVATION_TANH     3
#define ACTIVATION_ELU      4
#define ACTIVATION_TWTANH   5
#define ACTIVATION_GELU     6

#define LINE_SEARCH_MORE_THUENTE 0
#define LINE_SEARCH_ARMIJO       1
#define LINE_SEARCH_WOLFE        2
#define LINE_SEARCH_STRONG_WOLFE 3

// Upper bound of every size that the settings file, the definition file or
// a stored header gives (descriptor counts and rows, network shapes, the
// L-BFGS memory, GPU blocks). Products of these sizes are checked where they
// meet (descriptor calculators, network model, optimiser).
#define PROPERTY_MAX_SIZE 1000000

// The trainer's settings record: filled on rank 0 from the stored-network
// header, the settings file and the definition file, then broadcast.
class Property
{
public:
    Property();
    Property(bool avoidAdam);
    virtual ~Property();

    // Table::read stores each value as soon as its line passes the checks, so when a later line
    // fails, the keys before it have already changed the record.
    void readProperty(const char* fileNameProp, const char* fileNameBehler, bool chargeMode);
    void templateProperty(const char* fileNameProp, bool chargeMode, bool replace);

    // Table::takeHeader checks all fields of one header line before storing any. A refused line
    // leaves its own fields as they were, but lines accepted earlier stay in effect.
    void peekProperty(const char* fileNameData, bool peekIfPossible);
    // The same header lines from a stream at the header's first line (a file
    // or an in-memory text), silently: false when they are not all there.
    bool peekProperty(FILE* fp);
    void showProperty(bool testing, bool chargeMode);

    void readBehler(const char* fileNameBehler);
    void templateBehler(const char* fileNameBehler, bool replace);
    void templateBehler(const char* fileNameBehler, int numRadius, int numAngle,
                        real rcutRadius, real rcutAngle, bool replace);

    // Table::forEachShared visits int, float and double members in row order, and that order must
    // be the same on every process or values would land in the wrong fields. It cannot carry the
    // contents of the Behler arrays, since a pointer value means nothing in another process.
    void shareProperty();

    // No member holds this cutoff directly, so it is derived from other settings rather than
    // simply returned like the values below.
    real getRcutoff() const;

    // These getters are const so that code given a const Property*, such as
    // ReferencePotential::removeFrom, can consult the settings but not alter them.
    int  getRestart()        const { return restart; }
    int  getInsituTest()     const { return insituTest; }
    int  getDirectSF()       const { return directSF; }
    int  getRegularElem()    const { return regularElem; }
    real getMaxForce()       const { return maxForce; }
    real getMinEDev()        const { return minEDev; }
    real getMaxEDev()        const { return maxEDev; }
    real getMinQDev()        const { return minQDev; }
    real getMaxQDev()        const { return maxQDev; }
    int  getSymmFunc()       const { return symmFunc; }
    int  getElemWeight()     const { return elemWeight; }
    int  getTanhCutoff()     const { return tanhCutoff; }
    int  getM2()             const { return m2; }
    int  getM3()             const { return m3; }
    real getRinner()         const { return rinner; }
    real getRouter()         const { return router; }
    int  getNumRadius()      const { return numRadius; }
    int  getNumAngle()       const { return numAngle; }
    real getRcutRadius()     const { return rcutRadius; }
    real getRcutAngle()      const { return rcutAngle; }
    int  getBehlerG4()       const { return behlerG4; }
    // The Behler getters hand out the stored pointers, not copies, so callers must not keep them
    // beyond the life of the arrays.
    const real* getBehlerEta1() const { return behlerEta1; }
    const real* getBehlerEta2() const { return behlerEta2; }
    const real* getBehlerRs1()  const { return behlerRs1; }
    const real* getBehlerRs2()  const { return behlerRs2; }
    const real* getBehlerZeta() const { return behlerZeta; }
    int  getModelsEnergy()   const { return modelsEnergy; }
    int  getLayersEnergy()   const { return layersEnergy; }
    int  getNodesEnergy()    const { return nodesEnergy; }
    int  getActivEnergy()    const { return activEnergy; }
    int  getModelsCharge()   const { return modelsCharge; }
    int  getLayersCharge()   const { return layersCharge; }
    int  getNodesCharge()    const { return nodesCharge; }
    int  getActivCharge()    const { return activCharge; }
    int  getLBFGS()          const { return lbfgs; }
    int  getLineSearch()     const { return lineSearch; }
    int  getLineSteps()      const { return lineSteps; }
    int  getBatchs()         const { return batchs; }
    int  getEpochs()         const { return epochs; }
    int  getEpochsStore()    const { return epochsStore; }
    int  getEpochsOnlyE()    const { return epochsOnlyE; }
    int  getEpochsApproxF()  const { return epochsApproxF; }
    int  getSuperEpochs()    const { return superEpochs; }
    int  getGeomsEpoch()     const { return geomsEpoch; }
    int  getSqrtLoss()       const { return sqrtLoss; }
    int  getRenormLoss()     const { return renormLoss; }
    int  getWithCharge()     const { return withCharge; }
    int  getWithHDNNP()      const { return withHDNNP; }
    int  getWithClassical()  const { return withClassical; }
    int  getWithReaxFF()     const { return withReaxFF; }
    real getRcutReaxFF()     const { return rcutReaxFF; }
    real getRateReaxFF()     const { return rateReaxFF; }
    // Tells whether the coefficient is in force, separately from its value: with withCoefEnergy 0
    // and coefEnergy 1.0 this is false, yet getCoefEnergy() still returns 1.0. Ask this before
    // using the value.
    bool hasCoefEnergy()     const { return withCoefEnergy != 0; }
    bool hasCoefForce()      const { return withCoefForce != 0; }
    bool hasCoefCharge()     const { return withCoefCharge != 0; }
    int  getApproxForce()    const { return approxForce; }
    real getRmseEnergy()     const { return rmseEnergy; }
    real getRmseForce()      const { return rmseForce; }
    real getRmseCharge()     const { return rmseCharge; }
    real getCoefEnergy()     const { return coefEnergy; }
    real getCoefForce()      const { return coefForce; }
    real getCoefCharge()     const { return coefCharge; }
    real getLearnRate()      const { return learnRate; }
    real getLearnRateFinal() const { return learnRateFinal; }
    real getLearnRateDecay() const { return learnRateDecay; }
    real getAdamBeta1()      const { return adamBeta1; }
    real getAdamBeta2()      const { return adamBeta2; }
    int  getClassicalTry()   const { return classicalTry; }
    real getClassicalLower() const { return classicalLower; }
    int  getGpuThreads()     const { return gpuThreads; }
    int  getGpuAtomBlock()   const { return gpuAtomBlock; }

private:
    // On/off settings are int rather than bool because a table row can point only to int, float,
    // double or string members.
    int  restart;
    int  insituTest;
    int  directSF;
    int  regularElem;
    // The overloads of settings::number accept real as either float or double. For a float field,
    // the text 1e39 is refused because it becomes infinite in that precision, and 0.1 is rounded
    // to float before the row's checks see it.
    real maxForce;
    real minEDev;
    real maxEDev;
    real minQDev;
    real maxQDev;

    int  symmFunc;
    int  elemWeight;
    int  tanhCutoff;
    int  m2;
    int  m3;
    real rinner;
    real router;
    int  numRadius;
    int  numAngle;
    real rcutRadius;
    real rcutAngle;
    int  behlerG4;
    // Arrays have no matching row type, so the table neither defaults nor reads these five
    // pointers.
    real* behlerEta1;
    real* behlerEta2;
    real* behlerRs1;
    real* behlerRs2;
    real* behlerZeta;

    int  modelsEnergy;
    int  layersEnergy;
    int  nodesEnergy;
    int  activEnergy;
    int  modelsCharge;
    int  layersCharge;
    int  nodesCharge;
    int  activCharge;

    // A bool has no row type either, so this stays outside the table's defaults and its exchange
    // between processes.
    bool avoidAdam;
    int  lbfgs;
    int  lineSearch;
    int  lineSteps;
    int  batchs;
    int  epochs;
    int  epochsStore;
    int  epochsOnlyE;
    int  epochsApproxF;
    int  superEpochs;
    int  geomsEpoch;
    int  sqrtLoss;
    int  renormLoss;

    int  withCharge;
    int  withHDNNP;
    int  withClassical;
    int  withReaxFF;
    real rcutReaxFF;
    real rateReaxFF;
    int  withCoefEnergy;
    int  withCoefForce;
    int  withCoefCharge;
    int  approxForce;

    real rmseEnergy;
    real rmseForce;
    real rmseCharge;
    real coefEnergy;
    real coefForce;
    real coefCharge;
    real learnRate;
    real learnRateFinal;
    real learnRateDecay;
    real adamBeta1;
    real adamBeta2;

    int  classicalTry;
    real classicalLower;

    int  gpuThreads;
    int  gpuAtomBlock;

    // The parameter hides the member of the same name, so the body must write this->avoidAdam to
    // reach the field.
    void initialize(bool avoidAdam);
    void releaseBehler();

    // The keys of the settings file, with their defaults, checks, template
    // lines and places in a stored header; the fields that are shared.
    static const settings::Table<Property>& table();
    // Row order matters: it sets the order of template lines and of shared values, and a key
    // lookup takes the first row that matches in the current mode. Two rows may thus use one key
    // if their modes do not overlap.
    static std::vector<settings::Row<Property>> tableRows();

    // Tests set members directly through this.
    friend struct PropertyTestAccess;

public:
    // The code is passed in so that one function serves both activEnergy and activCharge. No
    // buffer length is passed here or in the next two, so str must have room for the longest name
    // and its terminator.
    void activToString(char* str, int activ, bool forInput) const;
    void lineSearchToString(char* str, int lineSearch, bool capital) const;
    void symmFuncToString(char* str, int symmFunc) const;
    // Being noreturn, it must end the program or throw on every path; callers may omit any code
    // after it.
    [[noreturn]] void errorOnPeeking(const char* fileName) const;
};

#endif
