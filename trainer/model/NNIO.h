#ifndef NNIO_H_
#define NNIO_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"
#include "NNLayer.h"

#include <string>
#include <vector>

// Largest centre or half-range of a stored descriptor normalisation: far
// above any descriptor value a configuration can give, so that a larger one
// can only be damage.
#define NNIO_MAX_NORMALIZATION ((real) 1.0e12)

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

    // Finishes or discards a store that was interrupted (rank 0, before the
    // stored files are read).
    static void recoverStoredFiles(const char* fileName);

    // Reads and checks the header and the weight files (the energy file, and
    // the charge file when withCharge) as restoring does, without a data
    // set: every count exact, every value finite and within its domain.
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

    int* createInputMap(const NNStoredHeader& header, const int* mapElem) const;

    // Reads one weight file; stored elements that map to -1 are read and
    // dropped (geometrySet may then be null).
    static void restoreNetworks(const char* fileName, bool isEnergy, int nelemOld, const int* mapElem,
                                const int* mapSymmFunc, int numInpOld,
                                int nmodel, int nlayer, int nnode, int activ,
                                const GeometrySet* geometrySet,
                                NNLayer**** interLayers, NNLayer*** lastLayers);
};

#endif
