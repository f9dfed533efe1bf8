#ifndef NNIO_H_
#define NNIO_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"
#include "NNLayer.h"

#include <functional>
#include <string>
#include <vector>

// Largest centre or half-range of a stored descriptor normalisation: far
// above any descriptor value a configuration can give, so that a larger one
// can only be damage.
#define NNIO_MAX_NORMALIZATION ((real) 1.0e12)

// Smallest half-range of a stored normalisation: the descriptor statistics
// of the model stop below 0.01, so a smaller one can only be damage (the
// printed digits of 0.01 may read back a little below it).
#define NNIO_MIN_DEVIATION ((real) 0.0099999)

// What restoring and the export take from a stored header.
struct NNStoredHeader
{
    int symmFunc;
    int elemWeight;
    int sizeRadius;  // m2 of many-body descriptors, numRadius otherwise
    int sizeAngle;   // m3 of many-body descriptors, numAngle otherwise
    int withCharge;
    int layersEnergy, nodesEnergy, activEnergy, modelsEnergy;
    int layersCharge, nodesCharge, activCharge, modelsCharge;
    std::vector<std::string> elemNames;
    std::vector<real> symmAve;
    std::vector<real> symmDev;
    std::vector<int> atomNums;  // the atomic number ending an element line, 0 when absent
};

// Stored elements and inputs of the first layers in the current layout.
struct NNRestoreMaps
{
    std::vector<int> mapElem;      // stored element -> element of the data set, or -1
    std::vector<int> mapSymmFunc;  // stored input -> current input; empty: inputs as they are
    int numInpOld = 0;             // inputs of the stored first layers
};

// Storing and restoring of trained networks: the header file (settings that
// shape the model, network sizes and the per-element descriptor
// normalisation), the energy-network file (name + "_e") and the
// charge-network file (name + "_q"). Created for one store or restore.
class NNIO
{
public:
    NNIO(const Property* property, const GeometrySet* geometrySet);
    virtual ~NNIO();

    // dstFileName needs 256 characters; a name that does not fit stops.
    static void toEnergyFileName(const char* srcFileName, char* dstFileName);
    static void toChargeFileName(const char* srcFileName, char* dstFileName);

    // The files of a store, replaced together: the energy and the charge
    // file, then the header file, which marks a complete store.
    static std::vector<std::string> storedFiles(const char* fileName);

    // Every reader of the stored files (rank 0) holds one of these while it
    // reads: it waits for a store in progress, finishes or discards one that
    // was interrupted and keeps the next store out until it is done.
    class Reading
    {
    public:
        explicit Reading(const char* fileName) : reading(storedFiles(fileName)) {}

    private:
        FileGroupReading reading;
    };

    // Reads and checks the header and the weight files (the energy file, and
    // the charge file when withCharge) as restoring does, without a data
    // set: every count exact, every value finite and within its domain.
    // Like restoreNN, it reads as a Reading of the stored files.
    static void checkStoredNN(const char* fileName, const Property* property, bool withCharge);

    void storeNN(const char* fileName, const real* symmAve, const real* symmDev,
                 const NNLayer**** interLayersEnergy, const NNLayer*** lastLayersEnergy,
                 const NNLayer**** interLayersCharge, const NNLayer*** lastLayersCharge);

    // With requireAllElements every element of the data set must be found in
    // the stored header (the modes that evaluate a trained potential).
    void restoreNN(const char* fileName, real* symmAve, real* symmDev,
                   NNLayer**** interLayersEnergy, NNLayer*** lastLayersEnergy,
                   NNLayer**** interLayersCharge, NNLayer*** lastLayersCharge,
                   bool requireAllElements = false);

    // The same from one stream that holds the header, then what readBetween
    // reads, then the energy weights and, when the header says so, the
    // charge weights, and nothing else (the layout of the potential file).
    // fileName names the stream in messages. A kind of network whose arrays
    // are null is read and dropped.
    void restoreNN(FILE* fp, const char* fileName, const std::function<void(FILE*)>& readBetween,
                   real* symmAve, real* symmDev,
                   NNLayer**** interLayersEnergy, NNLayer*** lastLayersEnergy,
                   NNLayer**** interLayersCharge, NNLayer*** lastLayersCharge,
                   bool requireAllElements);

    // Reads the header from a stream at its first line, checking it against
    // the settings as restoring does (the networks of a kind only when
    // restored: hasEnergy, hasCharge); leaves the stream after the element
    // lines. nelemNew is the data set's element count (< 0: no data set).
    static void readHeader(FILE* fp, const char* fileName, const Property* property, bool hasEnergy, bool hasCharge,
                           int nelemNew, NNStoredHeader* header);

private:
    const Property* property;
    const GeometrySet* geometrySet;

    // Reads the header in order, checking it against the settings; the
    // networks of a kind are checked only when restored (hasEnergy,
    // hasCharge). nelemNew < 0 skips the check of the data set's elements.
    static void readHeader(const char* fileName, const Property* property, bool hasEnergy, bool hasCharge,
                           int nelemNew, NNStoredHeader* header);

    // Inputs of the stored first layers, or -1 when that many descriptors
    // cannot be.
    static int storedInputCount(const NNStoredHeader& header);

    void mapStoredElements(const NNStoredHeader& header, const char* fileName, real* symmAve, real* symmDev,
                           bool requireAllElements, NNRestoreMaps* maps) const;

    int* createInputMap(const NNStoredHeader& header, const int* mapElem) const;

    // Reads the networks of one kind from the stream; stored elements that
    // map to -1 are read and dropped (geometrySet may then be null).
    static void restoreNetworks(FILE* fp, bool isEnergy, const NNStoredHeader& header, const NNRestoreMaps& maps,
                                const GeometrySet* geometrySet, NNLayer**** interLayers, NNLayer*** lastLayers);

    // The same for a whole weight file, which must hold nothing more.
    static void restoreNetworkFile(const char* fileName, bool isEnergy, const NNStoredHeader& header,
                                   const NNRestoreMaps& maps, const GeometrySet* geometrySet,
                                   NNLayer**** interLayers, NNLayer*** lastLayers);
};

#endif
