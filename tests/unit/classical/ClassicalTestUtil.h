// Helpers of the pair-potential tests: parameter access, small data sets
// built in memory and the settings that choose the cut-off.
#ifndef CLASSICALTESTUTIL_H_
#define CLASSICALTESTUTIL_H_

#include "ClassicalPot.h"
#include "DataTestUtil.h"

#include <array>
#include <string>
#include <vector>

struct ClassicalPotTestAccess
{
    static void setPair(ClassicalPot& pot, int a, int b, const std::array<double, 4>& values)
    {
        const int k = ClassicalPot::pairIndex(a, b);
        pot.paramA1[k] = (real) values[0];
        pot.paramA2[k] = (real) values[1];
        pot.paramA3[k] = (real) values[2];
        pot.paramA4[k] = (real) values[3];
    }
    static void setB(ClassicalPot& pot, int e, double value) { pot.paramB[e] = (real) value; }
    static std::array<real, 4> pair(const ClassicalPot& pot, int a, int b)
    {
        const int k = ClassicalPot::pairIndex(a, b);
        return {pot.paramA1[k], pot.paramA2[k], pot.paramA3[k], pot.paramA4[k]};
    }
    static real b(const ClassicalPot& pot, int e) { return pot.paramB[e]; }
    static void setFileName(ClassicalPot& pot, const char* name) { pot.fileNameClass = name; }

    // The fit's vector of the current parameters, and the objective with its
    // gradient at a vector (which becomes the parameters), as L-BFGS sees it.
    static std::vector<double> vector(const ClassicalPot& pot)
    {
        std::vector<double> x((size_t) (4 * pot.numPairs + pot.numElements));
        pot.packParameters(x.data());
        return x;
    }
    static double objective(ClassicalPot& pot, const std::vector<double>& x, std::vector<double>* grad)
    {
        pot.lbfgsLength = (int) x.size();
        grad->assign(x.size(), 0.0);
        return pot.evaluateLBFGS(x.data(), grad->data());
    }
    static int terminalMode(const ClassicalPot& pot) { return pot.terminalMode; }
    static std::vector<real> gradB(const ClassicalPot& pot) { return pot.gradB; }
    static std::array<real, 4> gradA(const ClassicalPot& pot, int a, int b)
    {
        const int k = ClassicalPot::pairIndex(a, b);
        return {pot.gradA1[k], pot.gradA2[k], pot.gradA3[k], pot.gradA4[k]};
    }
};

namespace classtest
{

// Settings whose descriptor cut-off is rc (Chebyshev radial functions only);
// rc = 0 gives the setting without radial and angular functions.
inline Property cutoffProperty(real rc)
{
    Property property;
    PropertyTestAccess::setDataSetCutoffs(&property, SYMM_FUNC_CHEBYSHEV, (real) 6, rc > 0 ? 8 : 0, 0,
                                          rc > 0 ? rc : (real) 6, (real) 3);
    return property;
}

// A set with the given element names holding one geometry of one atom of
// each of them (the geometries do not matter to the parameter files).
inline void namedSet(GeometrySet& set, const std::vector<std::string>& labels)
{
    std::vector<Geometry*> geometries;
    std::vector<int> mults(labels.size(), 1);
    if (!labels.empty())
    {
        const real lattice[9] = {20, 0, 0, 0, 20, 0, 0, 0, 20};
        Geometry* geometry = new Geometry(lattice, (int) labels.size(), true);
        for (size_t i = 0; i < labels.size(); ++i)
        {
            geometry->setAtom((int) i, (int) i, 1, (real) (3.0 * i), 0, 0, 0, 0, 0, 0.0, 0);
        }
        geometries.push_back(geometry);
    }
    GeometrySetTestAccess::adopt(set, geometries, labels, mults);
}

}

#endif
