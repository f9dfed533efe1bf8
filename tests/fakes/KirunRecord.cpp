/*
 * Loads a data file by looping over datarecord::readRecord and copying each record, field by
 * field, into a KirunBlock appended to the caller's vector.
 */
#include "KirunRecord.h"

#include "Common.h"
#include "DataRecord.h"

#include <memory>

namespace
{

struct FileCloser
{
    // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
    void operator()(FILE* fp) const { fclose(fp); }
};

}

bool readKirunBlocks(const std::string& path, std::vector<KirunBlock>* blocks, std::string* error)
{
    blocks->clear();
    std::unique_ptr<FILE, FileCloser> fp(fopen(path.c_str(), "r"));
    if (!fp)
    {
        *error = "cannot open file: " + path;
        return false;
    }

    datarecord::Record record;
    std::string why;
    while (datarecord::readRecord(fp.get(), &record, PW_MAX_ATOMS, &why))
    {
        KirunBlock block;
        block.flag = record.flag;
        block.result.energy = record.energy;
        for (int k = 0; k < 3; ++k)
        {
            for (int l = 0; l < 3; ++l)
            {
                block.result.cell[k][l] = record.cell[k][l];
            }
        }
        block.result.labels = record.labels;
        block.result.positions = record.positions;
        block.result.forces = record.forces;
        block.atomEnergies = record.atomEnergies;
        block.extras = record.extras;
        blocks->push_back(block);
    }
    // The loop also ends on a bad block, and only a non-empty message tells that from the normal
    // end. Blocks read before it stay in the vector, so after two good ones the message names
    // block 3.
    if (!why.empty())
    {
        *error = path + ", block " + std::to_string(blocks->size() + 1) + ": " + why;
        return false;
    }
    return true;
}
