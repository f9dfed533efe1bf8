// Reads the settings file "kirun.prop" (with "kirun.behler" for Behler-type
// descriptors) as the training modes do, shares it, and builds the
// descriptor calculator for two elements. The word "charge" as argument
// reads it for charge training.
#include "MyMPI.h"
#include "Property.h"
#include "SymmFuncFactory.h"

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    const bool chargeMode = argc > 1 && strcmp(argv[1], "charge") == 0;
    Property property;
    if (mympi_is_root())
    {
        property.readProperty("kirun.prop", "kirun.behler", chargeMode);
    }
    mympi_wait();
    property.shareProperty();

    SymmFuncFactory factory;
    SymmFunc* symmFunc = factory.get(2, &property);
    if (mympi_is_root())
    {
        printf("  descriptors: %d\n", symmFunc != nullptr ? symmFunc->getNumBasis() : 0);
    }
    delete symmFunc;

    mympi_end();
    return 0;
}
