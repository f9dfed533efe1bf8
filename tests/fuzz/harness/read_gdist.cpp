// Reads a trained potential as the sampling mode does: the settings from the
// stored header "kirun.data", the configurations of "kirun.train", the
// stored networks, the descriptor histograms "kirun.gdist", and asks of
// every configuration whether it holds an unknown environment.
#include "GeometrySet.h"
#include "MyMPI.h"
#include "NNArch.h"
#include "Property.h"

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    Property property;
    if (mympi_is_root())
    {
        property.peekProperty("kirun.data", false);
    }
    mympi_wait();
    property.shareProperty();

    const bool withCharge = property.getWithCharge() != 0;
    GeometrySet set;
    set.setRegularElements(true);
    set.readGeometrySet("kirun.train", withCharge);
    set.haveReadGeometrySet(&property, withCharge, nullptr, 0);

    NNArch arch(NNARCH_MODE_ENERGY, set.getNumElements(), &property, false, false);
    arch.initLayers(&set);
    arch.restore("kirun.data", &set);
    arch.readSymmFuncsDist("kirun.gdist", &set);

    int unknown = 0;
    for (int igeom = 0; igeom < set.getNumGeometries(); ++igeom)
    {
        const Geometry* geometries[1] = {set.getGeometry(igeom)};
        arch.setGeometries(1, geometries);
        arch.calculateSymmFuncs(false, false, true);
        arch.renormalizeSymmFuncs(false);
        unknown += arch.hasUnknownSymmFuncs(1) ? 1 : 0;
        arch.clearGeometries();
    }
    if (mympi_is_root())
    {
        printf("  unknown environments in %d of %d configurations\n", unknown, set.getNumGeometries());
    }

    mympi_end();
    return 0;
}
