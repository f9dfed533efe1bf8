#ifndef GEOMETRYSET_H_
#define GEOMETRYSET_H_

#include "Common.h"
#include "Geometry.h"
#include "Property.h"
#include "ReferencePotential.h"

#include <array>
#include <vector>

// Characters of an element label, and its buffer with the terminator.
#define ELEMENT_NAME_MAX 8
#define ELEMENT_NAME_SIZE 9

// Element kinds a data set may hold.
#define MAX_ELEMENT_KINDS 127

// A line of a data file holds at most this many characters with its line end.
#define DATA_LINE_MAX 1023

#define NUM_ALL_ELEMENTS 94

// Chemical symbols of the atomic numbers 1 to 94; index = atomic number - 1.
extern const char* const ALL_ELEMENTS[NUM_ALL_ELEMENTS];

// Units of the data files (Rydberg, bohr) into eV and Angstrom. Per build the
// factors are reals; the total energy always takes the double factor.
#define BOHR_TO_ANGSTROM_DOUBLE 0.52917720859
#define RYDBERG_TO_EV_DOUBLE    13.605691930242388

extern const real LENGTH_FACTOR;  // Angstrom per bohr
extern const real ENERGY_FACTOR;  // eV per Ry
extern const real FORCE_FACTOR;   // (eV/Angstrom) per (Ry/bohr), ENERGY_FACTOR / LENGTH_FACTOR

// A data set: the element table with per-element statistics, and the
// geometries held by this MPI rank.
class GeometrySet
{
public:
    GeometrySet();
    virtual ~GeometrySet();

    GeometrySet(const GeometrySet&) = delete;
    GeometrySet& operator=(const GeometrySet&) = delete;

    void setAsHDNNP(bool asHDNNP) { this->asHDNNP = asHDNNP; }
    void setMaxForce(real maxForce) { this->maxForce = maxForce; }
    void setMinEDev(real minEDev) { this->minEDev = minEDev; }
    void setMaxEDev(real maxEDev) { this->maxEDev = maxEDev; }
    void setMinQDev(real minQDev) { this->minQDev = minQDev; }
    void setMaxQDev(real maxQDev) { this->maxQDev = maxQDev; }
    void setRefGeometrySet(GeometrySet* refGeometrySet) { this->refGeometrySet = refGeometrySet; }
    void setRegularElements(bool regularElements) { this->regularElements = regularElements; }

    // The first block of a file, on the calling rank only.
    void readFirstGeometry(const char* fileName, bool withCharge);

    // Collective: rank 0 reads the whole file and deals the geometries.
    void readGeometrySet(const char* fileName, bool withCharge);

    // Collective: neighbour lists, the removal of the reference potential
    // (none when null), statistics, fit, shift and report (showing: 0 none,
    // 1 full, 2 short).
    void haveReadGeometrySet(const Property* property, bool withCharge, const ReferencePotential* reference,
                             int showing);
    void haveReadGeometrySet(const Property* property, bool withCharge, const ReferencePotential* reference,
                             bool showing);

    void showGeometrySet(int showing);

    // An element table without data, for evaluating a potential: the labels
    // (exact, at most ELEMENT_NAME_MAX characters, each once) with their
    // atomic numbers, zero counts and zero means. The set must hold no
    // geometries.
    void setElements(int numElements, const char* const* labels, const int* atomNums);

    static int elementToAtomNum(const char* label);
    static void toRealElementName(char* label);

    int getNumElements() const { return numElements; }
    int getNumGeometries() const { return numGeometries; }

    const Geometry* getGeometry(int igeom) const;
    Geometry* getEditableGeometry(int igeom);

    const char* getElementName(int ielem) const;
    int getElementANum(int ielem) const;
    int getElementMult(int ielem) const;
    real getElementEAve(int ielem) const;
    real getElementEDev(int ielem) const;
    double doubleElementEAve(int ielem) const;
    double doubleElementEDev(int ielem) const;
    real getElementQAve(int ielem) const;
    real getElementQDev(int ielem) const;

    bool isWithKIRUN() const;

private:
    int numElements;
    real maxForce;
    real minEDev;
    real maxEDev;
    real minQDev;
    real maxQDev;
    bool asHDNNP;
    bool regularElements;

    std::vector<int> elementANums;
    std::vector<int> elementMults;
    std::vector<double> elementEAves;
    std::vector<double> elementEDevs;
    std::vector<double> elementEMaxs;
    std::vector<double> elementEMins;
    std::vector<real> elementQAves;
    std::vector<real> elementQDevs;
    std::vector<real> elementQMaxs;
    std::vector<real> elementQMins;
    std::vector<real> elementFMaxs;
    std::vector<real> elementFMins;
    std::vector<std::array<char, ELEMENT_NAME_SIZE>> elementNames;

    int numGeometries;
    int rejGeometries;
    std::vector<Geometry*> geometries;  // owned

    GeometrySet* refGeometrySet;  // borrowed

    // Whether the preparation fitted the mean atomic energies to the totals.
    bool presumedEnergies;

    void readGeometrySet__(const char* fileName, bool withCharge, bool single);
    void splitGeometrySet();
    void presumeAtomicEnergies();

    void releaseGeometries();
    void resetStatistics();

    // Tests reach the private state through this.
    friend struct GeometrySetTestAccess;
};

#endif
