// Reads the sampling settings of the working directory as the sampling mode
// does: rank 0 reads kirun.metro (written from kirun.train when missing) and
// the element names of kirun.gdist, every rank takes the broadcast settings
// and resolves the swapping pairs against the mobile atoms of each label.
// Exits 0, or 1 through the failure path.
#include "Common.h"
#include "MyMPI.h"
#include "Property.h"
#include "NNMetropolis.h"

#include <vector>

int main(int argc, char** argv)
{
    mympi_start(argc, argv);

    Property* property = new Property();
    NNMetropolis* metropolis = new NNMetropolis(property);

    if (mympi_is_root())
    {
        metropolis->readMetropolis("kirun.metro", "kirun.train", "kirun.gdist");
    }
    mympi_wait();
    metropolis->shareMetropolis();

    std::vector<int> natomList(metropolis->getNumSubElems(), 0);
    for (int iatom = 0; iatom < metropolis->getNumAtoms(); ++iatom)
    {
        if (metropolis->getAtomFixeds()[iatom] == 0)
        {
            natomList[metropolis->getAtomSubElems()[iatom]]++;
        }
    }
    metropolis->resolveSwappingElems(natomList.data());

    delete property;
    delete metropolis;

    mympi_wait();
    mympi_end();
    return 0;
}
