// Reads the settings file "kirun.prop" and the training data "kirun.train"
// as the training modes do: the data set is read, dealt to the ranks and
// prepared (neighbour lists, statistics, the reference-energy fit, report).
#include "GeometrySet.h"
#include "MyMPI.h"
#include "Property.h"

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    Property property;
    if (mympi_is_root())
    {
        property.readProperty("kirun.prop", "kirun.behler", false);
    }
    mympi_wait();
    property.shareProperty();

    const bool withCharge = property.getWithCharge() != 0;
    GeometrySet set;
    set.setMaxForce(property.getMaxForce());
    set.setMinEDev(property.getMinEDev());
    set.setMaxEDev(property.getMaxEDev());
    set.setMinQDev(property.getMinQDev());
    set.setMaxQDev(property.getMaxQDev());
    set.setAsHDNNP(property.getWithHDNNP() != 0);
    set.setRegularElements(property.getRegularElem() != 0);
    set.readGeometrySet("kirun.train", withCharge);
    set.haveReadGeometrySet(&property, withCharge, nullptr, 1);

    mympi_end();
    return 0;
}
