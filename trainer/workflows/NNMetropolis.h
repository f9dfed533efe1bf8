#ifndef NNMETROPOLIS_H_
#define NNMETROPOLIS_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"

#include <array>
#include <memory>
#include <vector>

// The starting geometry handed from rank 0 to every rank: one configuration
// in the layout of the data files, lengths in bohr.
#define FILE_NAME_METRO_GEOM ".metropolis.geom"

// Label of the vacancy sites in the GEOMETRY and SWAPPING cards.
#define VACANCY_LABEL "X"

// Metropolis Monte Carlo with a trained potential, on the settings file
// kirun.metro: keys, then a GEOMETRY card (the starting geometry, with fixed
// atoms and vacancy sites) and an optional SWAPPING card (pairs of labels
// whose atoms may exchange places). Rank 0 reads the file and writes the
// starting geometry to FILE_NAME_METRO_GEOM; shareMetropolis makes every
// rank equal.
class NNMetropolis
{
public:
    // An element label of the cards: at most ELEMENT_NAME_MAX characters.
    typedef std::array<char, ELEMENT_NAME_SIZE> Label;

    NNMetropolis(const Property* property);
    virtual ~NNMetropolis();

    NNMetropolis(const NNMetropolis&) = delete;
    NNMetropolis& operator=(const NNMetropolis&) = delete;

    // Rank 0: the settings file (written from the template first when it does
    // not exist), its labels resolved against the network's elements of the
    // histogram file, the starting geometry written, the settings reported.
    void readMetropolis(const char* fileNameMetro, const char* fileNameTrain, const char* fileNameGdist);

    // Writes the template, with a GEOMETRY card from the first configuration
    // of the training file; with replace false an existing file is kept.
    void templateMetropolis(const char* fileNameMetro, const char* fileNameTrain, bool replace);

    // Collective: every rank takes rank 0's settings.
    void shareMetropolis();

    // Rank 0 prints the settings.
    void showMetropolis() const;

    // Per swapping pair, the label index of each side, or -1 for the vacancy
    // sites; natomList gives the number of mobile atoms of every label.
    std::vector<std::array<int, 2>> resolveSwappingElems(const int* natomList) const;

    int getNumAtoms() const { return numAtoms; }
    const std::vector<int>& getAtomFixeds() const { return atomFixeds; }
    const std::vector<int>& getAtomSubElems() const { return atomSubElems; }
    int getNumSubElems() const { return numSubElems; }
    const std::vector<Label>& getSubElemNames() const { return subElemNames; }
    int getNumVoidAtoms() const { return numVoidAtoms; }
    const std::vector<real>& getVoidAtoms() const { return voidAtoms; }
    int getNumSwapElems() const { return numSwapElems; }
    const std::vector<std::array<Label, 2>>& getSwapElemNames() const { return swapElemNames; }
    const std::vector<real>& getSwapElemTemps() const { return swapElemTemps; }

    int  getMaxSteps()       const { return maxSteps; }
    int  getNumGeoms()       const { return numGeoms; }
    int  getUnknownGeoms()   const { return unknownGeoms; }
    int  getWithShift()      const { return withShift; }
    int  getShiftInit()      const { return shiftInit; }
    real getShiftCoord()     const { return shiftCoord; }
    real getShiftCoordInit() const { return shiftCoordInit; }
    real getTemperature()    const { return temperature; }
    real getUpperEnergy()    const { return upperEnergy; }
    real getLowerEnergy()    const { return lowerEnergy; }

private:
    const Property* property;  // borrowed

    // The data set of this rank's starting geometry, made by the sampler.
    std::unique_ptr<GeometrySet> geometrySet;

    // The real atoms of the GEOMETRY card, in card order.
    int numAtoms;
    std::vector<int> atomFixeds;    // 1: fixed, 0: mobile
    std::vector<int> atomSubElems;  // index into subElemNames

    // The distinct labels of the real atoms, in order of first appearance.
    int numSubElems;
    std::vector<Label> subElemNames;

    // The vacancy sites, x y z in Angstrom.
    int numVoidAtoms;
    std::vector<real> voidAtoms;

    // The swapping pairs with their temperatures (K; 0 or below: none).
    int numSwapElems;
    std::vector<std::array<Label, 2>> swapElemNames;
    std::vector<real> swapElemTemps;

    int  maxSteps;
    int  numGeoms;
    int  unknownGeoms;
    int  withShift;
    int  shiftInit;
    real shiftCoord;
    real shiftCoordInit;
    real temperature;
    real upperEnergy;
    real lowerEnergy;

    void readKeyMetropolis(char** tokens, int numTokens, const char* fileNameMetro);
    void readGeometryMetropolis(FILE* fp, const char* fileNameMetro, const char* fileNameGdist);
    void readSwappingMetropolis(FILE* fp, const char* fileNameMetro);
    std::vector<Label> readElementNamesOfGdist(const char* fileNameGdist) const;

    void writeGeometryMetropolis(FILE* fp, const GeometrySet* trainingSet) const;
    void writeInitialGeometry(const real* lattice, const std::vector<real>& coords,
                              const std::vector<Label>& elemNames) const;
};

#endif
