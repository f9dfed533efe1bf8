#ifndef NNIO_H_
#define NNIO_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"
#include "NNLayer.h"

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

    int* createInputMap(int symmFunc, int elemWeight, int nelemOld, const int* mapElem,
                        int* numInpOld) const;

    void restoreNetworks(const char* fileName, bool isEnergy, int nelemOld, const int* mapElem,
                         const int* mapSymmFunc, int numInpOld,
                         int nmodel, int nlayer, int nnode, int activ,
                         NNLayer**** interLayers, NNLayer*** lastLayers) const;
};

#endif
