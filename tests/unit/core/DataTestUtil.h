// Helpers of the data-set tests: settings and set internals, output capture,
// and child runs of the test program for the failure path.
#ifndef DATATESTUTIL_H_
#define DATATESTUTIL_H_

#include "Geometry.h"
#include "GeometrySet.h"
#include "Property.h"

#include <string>
#include <vector>

// Sets the settings that choose the neighbour cutoff (defined in one source
// file of each test program).
struct PropertyTestAccess
{
    static void setDataSetCutoffs(Property* property, int symmFunc, real router,
                                  int numRadius, int numAngle, real rcutRadius, real rcutAngle);

    // Shape of the energy and the charge networks, and the element weighting.
    static void setNetworks(Property* property, int elemWeight, int models, int layers, int nodes, int activ);

    // Form of the losses and the kinds of networks stored.
    static void setLossForm(Property* property, int sqrtLoss, int withHDNNP, int withCharge);

    // Settings that step the energy-mode scheme.
    static void setSchemeSettings(Property* property, int restart, int withCoefEnergy, int withCoefForce,
                                  int approxForce, int epochsOnlyE, int epochsApproxF);

    // The remaining descriptor settings.
    static void setDescriptorOptions(Property* property, int elemWeight, int tanhCutoff,
                                     int m2, int m3, real rinner, int behlerG4);

    // Cut-off and mixing rate of the ReaxFF reference.
    static void setReaxFF(Property* property, real rcut, real rate);

    // Settings of the pair-potential fit (energy and force weights of 0
    // switch the term off).
    static void setFitSettings(Property* property, real coefEnergy, real coefForce, int sqrtLoss,
                               real classicalLower, int lineSteps);

    // Behler-type parameter arrays of numRadius and numAngle sets (copied).
    static void setBehlerArrays(Property* property, const real* eta1, const real* rs1,
                                const real* eta2, const real* zeta, const real* rs2);
};

struct GeometrySetTestAccess
{
    static int rejected(const GeometrySet& set) { return set.rejGeometries; }
    static bool presumed(const GeometrySet& set) { return set.presumedEnergies; }
    static double eMax(const GeometrySet& set, int k) { return set.elementEMaxs[k]; }
    static double eMin(const GeometrySet& set, int k) { return set.elementEMins[k]; }
    static real fMax(const GeometrySet& set, int k) { return set.elementFMaxs[k]; }
    static real fMin(const GeometrySet& set, int k) { return set.elementFMins[k]; }
    static real qMax(const GeometrySet& set, int k) { return set.elementQMaxs[k]; }
    static real qMin(const GeometrySet& set, int k) { return set.elementQMins[k]; }
    static void readFile(GeometrySet& set, const char* fileName, bool withCharge)
    {
        set.readGeometrySet__(fileName, withCharge, false);
    }
    // Hands geometries built in memory to a set with the given element kinds.
    static void adopt(GeometrySet& set, const std::vector<Geometry*>& geometries,
                      const std::vector<std::string>& labels, const std::vector<int>& mults)
    {
        set.releaseGeometries();
        set.numElements = (int) labels.size();
        set.elementNames.clear();
        set.elementANums.clear();
        set.elementMults = mults;
        for (const std::string& label : labels)
        {
            std::array<char, ELEMENT_NAME_SIZE> name;
            name.fill('\0');
            label.copy(name.data(), ELEMENT_NAME_MAX);
            set.elementNames.push_back(name);
            set.elementANums.push_back(GeometrySet::elementToAtomNum(label.c_str()));
        }
        set.geometries = geometries;
        set.numGeometries = (int) geometries.size();
        set.resetStatistics();
    }
};

namespace datatest
{

// Standard output written while the object lives (all of it, this process).
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string finish();

private:
    int saved;
    std::string path;
    bool done;
};

// Runs this test program again, alone or under mpirun with nprocs ranks,
// executing the child action given by the environment (see DataChild).
struct ChildResult
{
    int status;
    std::string out;
    std::string err;
};

ChildResult runChild(const std::string& action, const std::string& file,
                     const std::string& options, int nprocs = 0);

// The last non-empty line of a text.
std::string lastLine(const std::string& text);

// The text between the report markers printed by the child.
std::string reportOf(const std::string& out);

// One line per geometry of the set on this rank: the atom count and the
// positions, then "|", the total energy and per atom its energy and force,
// all at full precision.
std::string dumpGeometries(const GeometrySet& set);

// The first `count` configurations of a data file, as its text.
std::string firstBlocks(const std::string& path, int count);

std::string dataPath(const std::string& name);
std::string sharedPath(const std::string& name);

}

#endif
